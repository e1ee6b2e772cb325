/*
 * Builds display names and JSON persistence for SyncEndpoint. to_dict copies cloud_config key by
 * key, passing each non-empty string under a name in SECRET_KEYS through CredentialStore::encrypt.
 * from_dict passes each string under such a name through CredentialStore::decrypt. All other keys
 * and values are copied as they are. display_name builds a per-type label from path and
 * cloud_config entries, with "?" standing for a missing required entry.
 */
#include "models/sync_endpoint.h"

#include "models/json_fields.h"
#include "credentials/credential_store.h"

namespace tw {
namespace {

// A cloud_config entry shown in a display name: its text, or `absent` when
// the key is missing (a non-text value is shown as its JSON form).
std::string config_text(const ordered_json& config, const char* key, std::string_view absent) {
    // A cloud_config that is not an object, such as null, shows as `absent` rather than failing
    // the lookup.
    if (!config.is_object()) {
        return std::string(absent);
    }
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) {
        return std::string(absent);
    }
    // E.g. a numeric port 21 is shown as 21, by way of dump.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Exact, case-sensitive comparison against each name in SECRET_KEYS.
bool is_secret_key(std::string_view key) {
    for (const std::string_view secret : SyncEndpoint::SECRET_KEYS) {
        if (key == secret) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string SyncEndpoint::display_name() const {
    switch (type) {
        case EndpointType::SSH:
            return "SSH:" + path;
        case EndpointType::S3: {
            std::string text = "S3:" + config_text(cloud_config, "bucket", "?") + "/" +
                               config_text(cloud_config, "prefix", "");
            // Trims trailing slashes. E.g. bucket "b" with no prefix gives "S3:b/" and then
            // "S3:b"; prefix "p/" gives "S3:b/p".
            while (!text.empty() && text.back() == '/') {
                text.pop_back();
            }
            return text;
        }
        case EndpointType::RCLONE:
            // With no remote and no path this reads "Rclone:?:".
            return "Rclone:" + config_text(cloud_config, "remote", "?") + ":" + config_text(cloud_config, "path", "");
        case EndpointType::WEBDAV:
            return "WebDAV:" + config_text(cloud_config, "url", "?");
        case EndpointType::FTP:
            // The host is joined straight to path, e.g. "h" and "/srv" give "FTP:h/srv".
            return "FTP:" + config_text(cloud_config, "host", "?") + path;
        case EndpointType::LOCAL:
            break;
    }
    // LOCAL, and any type value outside the listed cases, shows the bare path.
    return path;
}

ordered_json SyncEndpoint::to_dict() const {
    ordered_json config = ordered_json::object();
    // A cloud_config that is not an object is written as an empty object.
    if (cloud_config.is_object()) {
        for (const auto& [key, value] : cloud_config.items()) {
            // Empty strings and non-string values under secret names are written unchanged, so an
            // unset secret stays "".
            if (is_secret_key(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
                config[key] = CredentialStore::encrypt(value.get_ref<const std::string&>());
            } else {
                config[key] = value;
            }
        }
    }
    ordered_json d = ordered_json::object();
    d["type"] = std::string(to_string(type));
    d["path"] = path;
    d["connection_id"] = text_or_null(connection_id);
    d["cloud_config"] = std::move(config);
    d["enabled"] = enabled;
    return d;
}

SyncEndpoint SyncEndpoint::from_dict(const ordered_json& d, std::string_view context) {
    const JsonFields f(d, std::string(context));
    SyncEndpoint e;
    e.type = f.enumeration("type", e.type);
    e.path = f.text("path", e.path);
    e.connection_id = f.optional_text("connection_id");
    // An absent or null cloud_config leaves e.cloud_config as constructed; any other non-object
    // throws, naming the field.
    if (const ordered_json* config = f.find("cloud_config"); config != nullptr && !config->is_null()) {
        if (!config->is_object()) {
            throw_json_type_error(f.path("cloud_config"), "object", *config);
        }
        for (const auto& [key, value] : config->items()) {
            // Unlike to_dict, this also hands an empty string to decrypt.
            if (is_secret_key(key) && value.is_string()) {
                e.cloud_config[key] = CredentialStore::decrypt(value.get_ref<const std::string&>());
            } else {
                e.cloud_config[key] = value;
            }
        }
    }
    e.enabled = f.boolean("enabled", e.enabled);
    return e;
}

}  // namespace tw
