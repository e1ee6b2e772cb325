/*
 * Reads each remote kind's settings out of an endpoint's JSON `cloud_config`, checking required
 * keys and the FTP port and tls values, and `create` turns those settings into an unconnected
 * transport of the endpoint's kind. SSH endpoints carry only a connection id, so `create` resolves
 * it through a process-wide map guarded by one mutex. That map must be filled through
 * `register_ssh_connection(s)` before an SSH endpoint is created, or `create` throws.
 */
#include "transport/factory.h"

#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "transport/ftp.h"
#include "transport/local.h"
#include "transport/rclone.h"
#include "transport/s3.h"
#include "transport/ssh/ssh_transport.h"
#include "transport/webdav.h"
#include "utils/errors.h"

namespace tw {
namespace {

// Guards every read and write of `g_registry`; no registry access happens outside it.
std::mutex g_registry_mutex;
// The transparent comparator `std::less<>` lets `find` take the `string_view` id directly, without
// building a `std::string` key.
std::map<std::string, SSHConnection, std::less<>> g_registry;

// A required value is missing when its key is absent or its value is empty.
bool has_value(const ordered_json& config, std::string_view key) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) {
        return false;
    }
    if (it->is_string()) {
        return !it->get_ref<const std::string&>().empty();
    }
    // Numbers and booleans count as present whatever their value, so `{"port": 0}` has a value
    // while `{"bucket": ""}` and `{"tls": {}}` do not.
    return !(it->is_object() || it->is_array()) || !it->empty();
}

// Text of a setting: strings as they are, numbers and booleans in JSON form.
std::string text_of(const ordered_json& value) {
    // `dump` renders non-strings as JSON text: 21 becomes "21" and true becomes "true".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Unlike `has_value`, an empty string is returned as it is; the fallback applies only to an absent
// or null key.
std::string text_or(const ordered_json& config, std::string_view key, std::string_view fallback) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) {
        return std::string(fallback);
    }
    return text_of(*it);
}

// Stricter than `text_or`: an empty string also yields nullopt.
std::optional<std::string> text_or_none(const ordered_json& config, std::string_view key) {
    if (!has_value(config, key)) {
        return std::nullopt;
    }
    return text_of(*config.find(key));
}

std::string required(const SyncEndpoint& endpoint, std::string_view key, std::string_view message) {
    if (!has_value(endpoint.cloud_config, key)) {
        throw InvalidArgumentError(std::string(message));
    }
    return text_of(*endpoint.cloud_config.find(key));
}

// An absent or null port falls back to 21. Otherwise it accepts an integer, a whole float (21.0 →
// 21) or a digit string ("2121" → 2121). Anything else, including 21.5, "-1", "0" and "99999",
// ends in the range check's throw.
int port_of(const ordered_json& config) {
    auto it = config.find("port");
    if (it == config.end() || it->is_null()) {
        return 21;
    }
    const ordered_json& value = *it;
    std::optional<long long> port;
    if (value.is_number_integer()) {
        port = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d)) {
            port = static_cast<long long>(d);
        }
    } else if (value.is_string()) {
        // Editors may hand the number over as text.
        const std::string& s = value.get_ref<const std::string&>();
        // With at most five digits, `stoll` can never overflow. Leading zeros pass, so "021" reads
        // as 21.
        if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos) {
            port = std::stoll(s);
        }
    }
    if (!port || *port < 1 || *port > 65535) {
        throw InvalidArgumentError(fmt::format("FTP 'port' 설정은 1~65535 사이의 정수여야 합니다: {}", text_of(value)));
    }
    return static_cast<int>(*port);
}

// Only a JSON boolean is accepted: the string "true" or the number 1 throws.
bool tls_of(const ordered_json& config) {
    auto it = config.find("tls");
    if (it == config.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        throw InvalidArgumentError(fmt::format("FTP 'tls' 설정은 true 또는 false여야 합니다: {}", it->dump()));
    }
    return it->get<bool>();
}

}  // namespace

S3Settings s3_settings(const SyncEndpoint& endpoint) {
    const ordered_json& c = endpoint.cloud_config;
    S3Settings s;
    s.bucket = required(endpoint, "bucket", "S3 엔드포인트에 'bucket' 설정이 필요합니다.");
    s.prefix = text_or(c, "prefix", "");
    // A region key that is present is used as it is, even when empty.
    s.region = text_or(c, "region", "ap-northeast-2");
    s.endpoint_url = text_or_none(c, "endpoint_url");
    s.access_key = text_or_none(c, "access_key");
    s.secret_key = text_or_none(c, "secret_key");
    return s;
}

RcloneSettings rclone_settings(const SyncEndpoint& endpoint) {
    const ordered_json& c = endpoint.cloud_config;
    RcloneSettings s;
    s.remote = required(endpoint, "remote", "Rclone 엔드포인트에 'remote' 설정이 필요합니다.");
    // Defaulting to `endpoint.path` is what lets `create` tell an unset path from a configured
    // one, by comparing the two.
    s.path = text_or(c, "path", endpoint.path);
    s.rclone_exe = text_or(c, "rclone_exe", "rclone");
    return s;
}

WebDavSettings webdav_settings(const SyncEndpoint& endpoint) {
    const ordered_json& c = endpoint.cloud_config;
    WebDavSettings s;
    s.url = required(endpoint, "url", "WebDAV 엔드포인트에 'url' 설정이 필요합니다.");
    s.username = text_or(c, "username", "");
    s.password = text_or(c, "password", "");
    return s;
}

FtpSettings ftp_settings(const SyncEndpoint& endpoint) {
    const ordered_json& c = endpoint.cloud_config;
    FtpSettings s;
    s.host = required(endpoint, "host", "FTP 엔드포인트에 'host' 설정이 필요합니다.");
    s.port = port_of(c);
    s.username = text_or(c, "username", "");
    s.password = text_or(c, "password", "");
    s.tls = tls_of(c);
    return s;
}

void TransportFactory::register_ssh_connection(const SSHConnection& connection) {
    std::lock_guard lock(g_registry_mutex);
    // A second registration with the same id replaces the first.
    g_registry.insert_or_assign(connection.id, connection);
}

void TransportFactory::register_ssh_connections(const std::vector<SSHConnection>& connections) {
    // Each insert takes the lock on its own, so a concurrent lookup can see only part of the
    // batch.
    for (const SSHConnection& connection : connections) {
        register_ssh_connection(connection);
    }
}

// Returns a copy, so the caller keeps a usable value after the lock is released.
std::optional<SSHConnection> TransportFactory::get_ssh_connection(std::string_view id) {
    std::lock_guard lock(g_registry_mutex);
    auto it = g_registry.find(id);
    if (it == g_registry.end()) {
        return std::nullopt;
    }
    return it->second;
}

void TransportFactory::reset() {
    std::lock_guard lock(g_registry_mutex);
    g_registry.clear();
}

std::unique_ptr<BaseTransport> TransportFactory::local(std::string label, std::string root) {
    return std::make_unique<LocalTransport>(std::move(label), std::move(root));
}

// The label applies to every kind except SSH, where it is ignored.
std::unique_ptr<BaseTransport> TransportFactory::create(const SyncEndpoint& endpoint, std::string_view label) {
    switch (endpoint.type) {
    case EndpointType::LOCAL:
        return std::make_unique<LocalTransport>(label.empty() ? "Local:" + endpoint.path : std::string(label),
                                                endpoint.path);
    case EndpointType::SSH: {
        const std::string id = endpoint.connection_id.value_or("");
        std::optional<SSHConnection> connection = get_ssh_connection(id);
        if (!connection) {
            // Thrown for an id that was never registered or was cleared by `reset`.
            throw InvalidArgumentError("SSH 연결을 찾을 수 없습니다: " + id);
        }
        // The SSH transport labels itself after its connection.
        return std::make_unique<SSHTransport>(std::move(*connection));
    }
    case EndpointType::S3:
        return std::make_unique<S3Transport>(s3_settings(endpoint),
                                             label.empty() ? endpoint.display_name() : std::string(label));
    case EndpointType::RCLONE: {
        RcloneSettings s = rclone_settings(endpoint);
        // The engine's paths already begin with the endpoint's path, so a
        // root that is that same path would apply it twice: the transport is
        // then rooted at the remote's top. A configured path of its own stays
        // the root, with the endpoint's paths below it.
        std::string root = s.path == endpoint.path ? "/" : s.path;
        return std::make_unique<RcloneTransport>(std::move(s.remote), std::move(root), std::move(s.rclone_exe),
                                                 label.empty() ? endpoint.display_name() : std::string(label));
    }
    case EndpointType::WEBDAV: {
        WebDavSettings s = webdav_settings(endpoint);
        return std::make_unique<WebDavTransport>(std::move(s.url), std::move(s.username), std::move(s.password),
                                                 label.empty() ? endpoint.display_name() : std::string(label));
    }
    case EndpointType::FTP: {
        // Settings are copied field by field into `FtpOptions`. The port and tls checks in
        // `ftp_settings` have already run, so a bad value throws here, before any transport
        // exists.
        const FtpSettings settings = ftp_settings(endpoint);
        FtpOptions options;
        options.host = settings.host;
        options.port = settings.port;
        options.username = settings.username;
        options.password = settings.password;
        options.use_tls = settings.tls;
        // The root stays at "/": the engine's paths already begin with the
        // endpoint's folder.
        options.label = label.empty() ? endpoint.display_name() : std::string(label);
        return std::make_unique<FTPTransport>(std::move(options));
    }
    }
    // Reached only for a `type` value that matches none of the cases, such as an integer cast
    // outside the enum's named values.
    throw InvalidArgumentError(fmt::format("지원하지 않는 엔드포인트 타입: {}", static_cast<int>(endpoint.type)));
}

}  // namespace tw
