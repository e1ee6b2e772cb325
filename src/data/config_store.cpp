#include "data/config_store.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/errors.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROFILES = "profiles";
constexpr std::string_view CONNECTIONS = "ssh_connections";
constexpr std::string_view SETTINGS = "settings";
constexpr const char* PROFILES_KEY = "profiles";
constexpr const char* CONNECTIONS_KEY = "connections";

// One lock for every store in the process: two stores on the same folder must
// not interleave their .bak/.tmp/rename steps. It is held across the file I/O
// on purpose; that is what it serialises.
std::mutex& write_mutex() {
    static std::mutex instance;
    return instance;
}

// The records under `key` of a parsed file. A missing or null key is an empty
// list; anything that cannot become a record is an error naming the file and
// the field.
template <typename Record>
std::vector<Record> records_from(const ordered_json& document, const char* key, const std::string& file) {
    std::vector<Record> records;
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) {
        return records;
    }
    if (!it->is_array()) {
        throw InvalidArgumentError(fmt::format("{}: {}: expected array, got {}", file, key, it->type_name()));
    }
    records.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        try {
            records.push_back(Record::from_dict((*it)[i], fmt::format("{}[{}]", key, i)));
        } catch (const InvalidArgumentError& e) {
            throw InvalidArgumentError(fmt::format("{}: {}", file, e.what()));
        }
    }
    return records;
}

template <typename Record>
ordered_json document_of(const std::vector<Record>& records, const char* key) {
    ordered_json list = ordered_json::array();
    for (const Record& record : records) {
        list.push_back(record.to_dict());
    }
    ordered_json document = ordered_json::object();
    document[key] = std::move(list);
    return document;
}

template <typename Record>
std::optional<Record> find_by_id(const std::vector<Record>& records, std::string_view id) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    if (it == records.end()) {
        return std::nullopt;
    }
    return *it;
}

template <typename Record>
void erase_id(std::vector<Record>& records, std::string_view id) {
    std::erase_if(records, [&](const Record& r) { return r.id == id; });
}

// Copies the current file, with its access and modification times, for manual
// recovery. Best effort: a failed backup must not block the save.
void backup(const std::string& target, const std::string& bak) noexcept {
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) {
        return;
    }
    if (!fs::copy_file(target, bak, fs::copy_options::overwrite_existing, ec)) {
        return;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        (void)::utimensat(AT_FDCWD, bak.c_str(), times, 0);
    }
}


}  // namespace

ConfigStore::ConfigStore(std::optional<std::string> base_dir)
    : data_dir_(base_dir ? std::move(*base_dir) : platform::app_data_dir()) {
    std::error_code ec;
    fs::create_directories(data_dir_, ec);
    if (ec) {
        throw_errno(ec.value(), data_dir_);
    }
    if (!fs::is_directory(data_dir_, ec)) {
        throw_errno(ENOTDIR, data_dir_);
    }
}

std::string ConfigStore::_file_path(std::string_view stem, std::string_view extension) const {
    return (fs::path(data_dir_) / fmt::format("{}{}", stem, extension)).string();
}

ordered_json ConfigStore::_read_json(std::string_view stem) const {
    // A damaged file reads as empty and stays in place until the next save
    // keeps it as the .bak copy; nothing is logged.
    std::ifstream in(_file_path(stem, ".json"), std::ios::binary);
    if (!in) {
        return ordered_json::object();
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return ordered_json::object();
    }
    try {
        ordered_json value = parse_json(text);
        if (value.is_object()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    return ordered_json::object();
}

void ConfigStore::_write_json(std::string_view stem, const ordered_json& content) {
    const std::string text = dump_json(content);
    const std::string target = _file_path(stem, ".json");
    const std::string tmp = _file_path(stem, ".tmp");

    std::lock_guard lock(write_mutex());
    backup(target, _file_path(stem, ".bak"));
    try {
        if (const int err = platform::write_file_synced(tmp, text, false); err != 0) {
            throw_errno(err, tmp);
        }
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            throw_errno(errno, tmp, target);
        }
    } catch (...) {
        // Never leave a half-written sidecar behind; the target is untouched.
        // (unlink refuses directories, so a folder in the way is left alone.)
        ::unlink(tmp.c_str());
        throw;
    }
    platform::sync_directory(data_dir_);
}

// ---- Profiles --------------------------------------------------------------

std::vector<SyncProfile> ConfigStore::load_profiles() const {
    return records_from<SyncProfile>(_read_json(PROFILES), PROFILES_KEY, _file_path(PROFILES, ".json"));
}

void ConfigStore::save_profiles(const std::vector<SyncProfile>& profiles) {
    _write_json(PROFILES, document_of(profiles, PROFILES_KEY));
}

std::optional<SyncProfile> ConfigStore::get_profile(std::string_view id) const {
    return find_by_id(load_profiles(), id);
}

void ConfigStore::save_profile(const SyncProfile& profile) {
    std::vector<SyncProfile> profiles = load_profiles();
    erase_id(profiles, profile.id);
    profiles.push_back(profile);
    save_profiles(profiles);
}

void ConfigStore::delete_profile(std::string_view id) {
    std::vector<SyncProfile> profiles = load_profiles();
    erase_id(profiles, id);
    save_profiles(profiles);
}

// ---- SSH connections -------------------------------------------------------

std::vector<SSHConnection> ConfigStore::load_ssh_connections() const {
    return records_from<SSHConnection>(_read_json(CONNECTIONS), CONNECTIONS_KEY, _file_path(CONNECTIONS, ".json"));
}

void ConfigStore::save_ssh_connections(const std::vector<SSHConnection>& connections) {
    _write_json(CONNECTIONS, document_of(connections, CONNECTIONS_KEY));
}

std::optional<SSHConnection> ConfigStore::get_ssh_connection(std::string_view id) const {
    return find_by_id(load_ssh_connections(), id);
}

void ConfigStore::save_ssh_connection(const SSHConnection& connection) {
    std::vector<SSHConnection> connections = load_ssh_connections();
    erase_id(connections, connection.id);
    connections.push_back(connection);
    save_ssh_connections(connections);
}

void ConfigStore::delete_ssh_connection(std::string_view id) {
    std::vector<SSHConnection> connections = load_ssh_connections();
    erase_id(connections, id);
    save_ssh_connections(connections);
}

// ---- Settings --------------------------------------------------------------

ordered_json ConfigStore::default_settings() {
    ordered_json email = ordered_json::object();
    email["enabled"] = false;
    email["smtp_host"] = "";
    email["smtp_port"] = 587;
    email["use_tls"] = true;
    email["username"] = "";
    email["password"] = "";
    email["from_addr"] = "";
    email["to_addrs"] = ordered_json::array();

    ordered_json webhook = ordered_json::object();
    webhook["enabled"] = false;
    webhook["url"] = "";
    webhook["type"] = "slack";

    ordered_json notifications = ordered_json::object();
    notifications["enabled"] = false;
    notifications["on_success"] = false;
    notifications["on_warning"] = true;
    notifications["on_failure"] = true;
    notifications["email"] = std::move(email);
    notifications["webhook"] = std::move(webhook);

    ordered_json s = ordered_json::object();
    s["theme"] = "dark";
    s["language"] = "ko";
    s["minimize_to_tray"] = true;
    s["start_minimized"] = false;
    s["log_level"] = "INFO";
    s["log_max_days"] = 30;
    s["log_keep_days"] = 90;
    s["default_concurrent_transfers"] = 4;
    s["default_bandwidth_limit"] = 0;
    s["default_delete_policy"] = "move_to_trash";
    s["default_compare_mode"] = "quick";
    s["use_checksum"] = false;
    s["preserve_timestamps"] = true;
    s["versioning_enabled"] = true;
    s["version_max_days"] = 90;
    s["version_max_mb"] = 1024;
    s["max_delete_ratio"] = 0.3;
    s["auto_update_check"] = true;
    s["auto_update_install"] = false;
    s["start_with_windows"] = false;
    s["notifications"] = std::move(notifications);
    return s;
}

ordered_json ConfigStore::load_settings() const {
    ordered_json settings = default_settings();
    const ordered_json saved = _read_json(SETTINGS);
    for (const auto& [key, value] : saved.items()) {
        settings[key] = value;
    }
    return settings;
}

void ConfigStore::save_settings(const ordered_json& settings) {
    if (!settings.is_object()) {
        throw InvalidArgumentError(fmt::format("settings: expected object, got {}", settings.type_name()));
    }
    _write_json(SETTINGS, settings);
}

}  // namespace tw
