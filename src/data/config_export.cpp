/*
 * Writes and reads the single JSON file that carries a whole configuration between installations.
 * export_config loads settings, profiles and connections from the ConfigStore and trims each
 * connection to the reduced keys, adding the secret keys on request. write_export_file then stores
 * the text through a synced temporary file and a rename. import_config reads the file, refuses it
 * without a matching _meta.app, checks its shape and loads the saved records. Only after that does
 * it save settings, then connections, then profiles, and it writes each list once and only when at
 * least one record was taken for it.
 */
#include "data/config_export.h"

#include <cerrno>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "models/datetime.h"
#include "models/json_fields.h"
#include "platform/platform.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view APP_NAME = "Tarnwick";
// Written into _meta; import_config never reads it back.
constexpr std::string_view CONFIG_EXPORT_VERSION = "1.0.0";

// Beside the destination so that the final rename stays on one file system.
constexpr std::string_view EXPORT_TEMP_SUFFIX = ".tarnwick.tmp";

// The connection fields that travel in a configuration export, in file order.
constexpr const char* REDUCED_CONNECTION_KEYS[] = {
    "id", "name", "hostname", "port", "username", "auth_method", "keepalive_interval", "auto_reconnect",
    "verify_host_key",
};
// Appended after the reduced keys and only on request; the password goes out exactly as to_dict
// gives it.
constexpr const char* SECRET_CONNECTION_KEYS[] = {"password", "private_key_path"};

std::shared_ptr<spdlog::logger> logger() { return log::get("data.config_export"); }

// Copies only the listed keys, in list order, so the exported field order follows
// REDUCED_CONNECTION_KEYS and not to_dict.
ordered_json reduced_connection(const SSHConnection& connection, bool with_secrets) {
    const ordered_json full = connection.to_dict();
    ordered_json out = ordered_json::object();
    for (const char* key : REDUCED_CONNECTION_KEYS) {
        out[key] = full[key];
    }
    if (with_secrets) {
        for (const char* key : SECRET_CONNECTION_KEYS) {
            out[key] = full[key];
        }
    }
    return out;
}

// The dictionary an imported connection is built from: only the fields the
// reduced form carries, so everything else takes the record's defaults. A file
// without an authentication method means password login (older exports).
ordered_json connection_fields(const ordered_json& entry) {
    if (!entry.is_object()) {
        return entry;  // from_dict reports the wrong type
    }
    ordered_json d = ordered_json::object();
    // Set first so that an auth_method from the file overwrites it.
    d["auth_method"] = "password";
    for (const char* key : REDUCED_CONNECTION_KEYS) {
        if (const auto it = entry.find(key); it != entry.end()) {
            d[key] = *it;
        }
    }
    // Secrets are taken whenever an entry has them; _meta.includes_secrets is not consulted.
    for (const char* key : SECRET_CONNECTION_KEYS) {
        if (const auto it = entry.find(key); it != entry.end()) {
            d[key] = *it;
        }
    }
    return d;
}

// The record's name for messages and for the merge check; nullptr when the
// entry has no text name.
const std::string* name_of(const ordered_json& entry) {
    if (!entry.is_object()) {
        return nullptr;
    }
    const auto it = entry.find("name");
    // The pointer points into the parsed document and is valid only while that document lives.
    return it != entry.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string display_name(const ordered_json& entry) {
    const std::string* name = name_of(entry);
    return name ? *name : "?";
}

// The array under `key`; absent or null is empty, anything else refuses the file.
const ordered_json& array_at(const ordered_json& document, const char* key) {
    // A static empty array lets both outcomes be returned by reference.
    static const ordered_json empty = ordered_json::array();
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) {
        return empty;
    }
    if (!it->is_array()) {
        throw_json_type_error(key, "array", *it);
    }
    return *it;
}

template <typename Record>
void upsert(std::vector<Record>& records, Record record) {
    // Removes every record with the same id before appending. An imported record therefore
    // replaces a saved one and moves to the end, and a file that repeats an id keeps the last
    // copy.
    std::erase_if(records, [&](const Record& r) { return r.id == record.id; });
    records.push_back(std::move(record));
}

}  // namespace

std::string read_export_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_errno(errno, path);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is simply retried.
            if (errno == EINTR) {
                continue;
            }
            // errno is saved before close, which may change it.
            const int err = errno;
            ::close(fd);
            throw_errno(err, path);
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

void write_export_file(const std::string& path, std::string_view bytes) {
    // The parent path is empty for a bare file name; that case syncs the current folder at the
    // end.
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            throw_errno(ec.value(), parent.string());
        }
    }
    // Deliberately not a plain truncate-and-write: an export that fails half
    // way (disk full, killed process) must not destroy an earlier export at
    // the same path or leave a truncated file that looks like one.
    const std::string tmp = path + std::string(EXPORT_TEMP_SUFFIX);
    if (const int err = platform::write_file_synced(tmp, bytes, false); err != 0) {
        ::unlink(tmp.c_str());
        throw_platform_error(err, tmp);
    }
    if (const int err = platform::replace_file(tmp, path); err != 0) {
        ::unlink(tmp.c_str());
        throw_platform_error(err, tmp, path);
    }
    // The rename lasts across a crash only once the folder entry itself is flushed.
    platform::sync_directory(parent.empty() ? std::string(".") : parent.string());
}

ConfigExportCounts export_config(const ConfigStore& store, const std::string& filepath, bool include_ssh_passwords) {
    // The records are loaded once and reused for both the document and the returned counts.
    const std::vector<SyncProfile> profiles = store.load_profiles();
    const std::vector<SSHConnection> connections = store.load_ssh_connections();

    ordered_json meta = ordered_json::object();
    meta["app"] = std::string(APP_NAME);
    meta["version"] = std::string(CONFIG_EXPORT_VERSION);
    meta["exported_at"] = format_local_iso(now());
    meta["includes_secrets"] = include_ssh_passwords;

    ordered_json profile_list = ordered_json::array();
    for (const SyncProfile& profile : profiles) {
        profile_list.push_back(profile.to_dict());
    }
    ordered_json connection_list = ordered_json::array();
    for (const SSHConnection& connection : connections) {
        connection_list.push_back(reduced_connection(connection, include_ssh_passwords));
    }

    ordered_json document = ordered_json::object();
    document["_meta"] = std::move(meta);
    // load_settings lays saved values over the defaults, so the file carries every default key as
    // well.
    document["settings"] = store.load_settings();
    document["profiles"] = std::move(profile_list);
    document["ssh_connections"] = std::move(connection_list);

    // A write failure throws here, before the log line and the counts.
    write_export_file(filepath, dump_json(document));

    // The counts cover the loaded records; the log line reports profiles and connections summed.
    const ConfigExportCounts counts{static_cast<int>(profiles.size()), static_cast<int>(connections.size())};
    logger()->info("설정 내보내기: {} ({}개 항목)", filepath, counts.profiles + counts.ssh);
    return counts;
}

ConfigImportCounts import_config(ConfigStore& store, const std::string& filepath, bool merge) {
    const std::string text = read_export_file(filepath);
    ordered_json document;
    try {
        document = parse_json(text);
    } catch (const nlohmann::json::exception& e) {
        // Parser errors are rethrown as InvalidArgumentError so that callers catch one type.
        throw InvalidArgumentError(e.what());
    }
    const auto not_ours = [] { return InvalidArgumentError("Tarnwick 설정 파일이 아닙니다."); };
    if (!document.is_object()) {
        throw not_ours();
    }
    const auto meta = document.find("_meta");
    if (meta == document.end() || !meta->is_object()) {
        throw not_ours();
    }
    // The app name must be a string equal to APP_NAME; the version is not checked.
    if (const auto app = meta->find("app");
        app == meta->end() || !app->is_string() || app->get_ref<const std::string&>() != APP_NAME) {
        throw not_ours();
    }

    // Every check of the file's shape and every read of the saved records
    // comes before the first write, so a refused file changes nothing.
    const ordered_json* settings = nullptr;
    // An absent or null settings value leaves the saved settings untouched.
    if (const auto it = document.find("settings"); it != document.end() && !it->is_null()) {
        if (!it->is_object()) {
            throw_json_type_error("settings", "object", *it);
        }
        settings = &*it;
    }
    const ordered_json& file_connections = array_at(document, "ssh_connections");
    const ordered_json& file_profiles = array_at(document, "profiles");
    // Loading may throw for damaged saved records, which still happens before any write.
    std::vector<SSHConnection> connections = store.load_ssh_connections();
    std::vector<SyncProfile> profiles = store.load_profiles();

    ConfigImportCounts counts;

    // An empty settings object counts as absent, so an import without merge cannot wipe the
    // settings.
    if (settings && !settings->empty()) {
        if (merge) {
            ordered_json current = store.load_settings();
            // The overlay works on top-level keys only. A file with notifications {"enabled":
            // true} replaces the whole current notifications object.
            for (const auto& [key, value] : settings->items()) {
                current[key] = value;
            }
            store.save_settings(current);
        } else {
            // Saved as given; load_settings fills missing keys from the defaults on every read.
            store.save_settings(*settings);
        }
    }

    // Holds only names saved before the import. Two file entries with the same new name are both
    // taken when their ids differ.
    std::set<std::string> saved_names;
    if (merge) {
        for (const SSHConnection& c : connections) {
            saved_names.insert(c.name);
        }
    }
    for (std::size_t i = 0; i < file_connections.size(); ++i) {
        const ordered_json& entry = file_connections[i];
        // An entry without a text name never matches the name check.
        if (const std::string* name = name_of(entry); merge && name && saved_names.contains(*name)) {
            ++counts.skipped;
            continue;
        }
        try {
            upsert(connections,
                   SSHConnection::from_dict(connection_fields(entry), fmt::format("ssh_connections[{}]", i)));
            ++counts.ssh;
        } catch (const InvalidArgumentError& e) {
            logger()->warn("SSH 연결 가져오기 실패: {} — {}", display_name(entry), e.what());
            ++counts.skipped;
        }
    }
    // With no connection taken, connections.json is not rewritten.
    if (counts.ssh > 0) {
        store.save_ssh_connections(connections);
    }

    // The set is reused for the profile names.
    saved_names.clear();
    if (merge) {
        for (const SyncProfile& p : profiles) {
            saved_names.insert(p.name);
        }
    }
    for (std::size_t i = 0; i < file_profiles.size(); ++i) {
        const ordered_json& entry = file_profiles[i];
        if (const std::string* name = name_of(entry); merge && name && saved_names.contains(*name)) {
            ++counts.skipped;
            continue;
        }
        try {
            SyncProfile profile = SyncProfile::from_dict(entry, fmt::format("profiles[{}]", i));
            // A relative local path would make every later load_profiles throw, so such a profile
            // is skipped here. The profile is saved as written, with "~" kept unresolved.
            store.check_local_paths(profile);
            upsert(profiles, std::move(profile));
            ++counts.profiles;
        } catch (const InvalidArgumentError& e) {
            logger()->warn("프로필 가져오기 실패: {} — {}", display_name(entry), e.what());
            ++counts.skipped;
        }
    }
    if (counts.profiles > 0) {
        store.save_profiles(profiles);
    }

    logger()->info("설정 가져오기: {} (프로필 {}, SSH {}, 건너뜀 {})", filepath, counts.profiles, counts.ssh,
                   counts.skipped);
    return counts;
}

}  // namespace tw
