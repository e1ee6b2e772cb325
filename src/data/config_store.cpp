#include "data/config_store.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "models/datetime.h"
#include "models/uuid.h"
#include "platform/platform.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROFILES = "profiles";
constexpr std::string_view CONNECTIONS = "ssh_connections";
constexpr std::string_view SETTINGS = "settings";
constexpr const char* PROFILES_KEY = "profiles";
constexpr const char* CONNECTIONS_KEY = "connections";

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("data.config_store");
    return instance;
}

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
        throw ConfigFileError(file, fmt::format("{}: expected array, got {}", key, it->type_name()));
    }
    records.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        try {
            records.push_back(Record::from_dict((*it)[i], fmt::format("{}[{}]", key, i)));
        } catch (const InvalidArgumentError& e) {
            throw ConfigFileError(file, e.what());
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

// ---- Damaged files ----------------------------------------------------------

// What a file holds when it could be read: its bytes, or nothing when it is
// missing or unreadable (both read as empty and are not "damaged": there is
// nothing to parse, and nothing a save could destroy that we could keep).
std::optional<std::string> read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

// 1-based line and byte column of the 0-based `offset` in `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return {line, column};
}

// nlohmann's text without its "[json.exception.parse_error.101] parse error at
// line 1, column 2: " prefix: the position is reported separately.
std::string parser_message(const nlohmann::json::parse_error& e) {
    const std::string_view what = e.what();
    const std::size_t label = what.find("parse error");
    const std::size_t colon = label == std::string_view::npos ? label : what.find(": ", label);
    return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

struct Parsed {
    ordered_json content = ordered_json::object();
    bool damaged = false;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string message;
};

// The file's text as the store sees it: a JSON object, or damage with the
// place where reading it as one failed.
Parsed parse_config_text(const std::string& text) {
    Parsed parsed;
    try {
        ordered_json value = parse_json(text);
        if (value.is_object()) {
            parsed.content = std::move(value);
            return parsed;
        }
        // Valid JSON of the wrong shape: point at where the value starts.
        const std::size_t start = text.find_first_not_of(" \t\r\n");
        std::tie(parsed.line, parsed.column) = line_and_column(text, start == std::string::npos ? 0 : start);
        parsed.message = fmt::format("expected object, got {}", value.type_name());
    } catch (const nlohmann::json::parse_error& e) {
        // `byte` counts the characters read, the failing one included.
        std::tie(parsed.line, parsed.column) = line_and_column(text, e.byte == 0 ? 0 : e.byte - 1);
        parsed.message = parser_message(e);
    }
    parsed.damaged = true;
    return parsed;
}

// "20240301-091500" for the local time now.
std::string local_stamp() {
    // "2024-03-01T09:15:00" once the microseconds are cut off.
    const std::string iso = format_local_iso(std::chrono::floor<std::chrono::seconds>(tw::now()));
    std::string stamp;
    for (const char c : iso) {
        if (c == 'T') {
            stamp.push_back('-');
        } else if (c != '-' && c != ':') {
            stamp.push_back(c);
        }
    }
    return stamp;
}

// The kept copy of `stem` whose content is exactly `text`, if there is one.
std::optional<std::string> existing_copy(const std::string& dir, const std::string& prefix, const std::string& text) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!path.filename().string().starts_with(prefix)) {
            continue;
        }
        std::error_code size_ec;
        if (!it->is_regular_file(size_ec) || fs::file_size(path, size_ec) != text.size() || size_ec) {
            continue;
        }
        if (read_file_text(path.string()) == text) {
            return path.string();
        }
    }
    return std::nullopt;
}

// ---- Ids ----------------------------------------------------------------------

bool lacks_id(const ordered_json& record) {
    if (!record.is_object()) {
        return false;  // not a record at all; conversion reports it
    }
    const auto it = record.find("id");
    return it == record.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

bool any_lacks_id(const ordered_json& document, const char* key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_array() && std::any_of(it->begin(), it->end(), lacks_id);
}

// Gives every record under `key` that lacks an id a fresh one, touching
// nothing else: an absent id is put first, where the store itself writes it;
// a null or empty one is replaced where it stands. Returns how many were given.
std::size_t give_ids(ordered_json& document, const char* key) {
    const auto it = document.find(key);
    if (it == document.end() || !it->is_array()) {
        return 0;
    }
    std::size_t given = 0;
    for (ordered_json& record : *it) {
        if (!lacks_id(record)) {
            continue;
        }
        if (record.contains("id")) {
            record["id"] = new_uuid();
        } else {
            ordered_json with_id = ordered_json::object();
            with_id["id"] = new_uuid();
            for (auto& [name, value] : record.items()) {
                with_id[name] = std::move(value);
            }
            record = std::move(with_id);
        }
        ++given;
    }
    return given;
}

// ---- Local paths --------------------------------------------------------------

// Makes a local endpoint's path usable wherever the program runs: "~" and
// "~/..." become the home folder; anything else that is not absolute would
// resolve against the current folder of whichever process runs the profile,
// so it is refused. Empty stays empty (an endpoint not filled in yet).
void resolve_local_path(SyncEndpoint& endpoint, const std::string& field, const std::string& file) {
    if (endpoint.type != EndpointType::LOCAL || endpoint.path.empty()) {
        return;
    }
    std::string& path = endpoint.path;
    const bool home_relative = path == "~" || path.starts_with("~/");
    if (home_relative) {
        std::string home = platform::home_dir();
        while (home.size() > 1 && home.back() == '/') {
            home.pop_back();
        }
        if (!fs::path(home).is_absolute()) {
            throw ConfigFileError(file, fmt::format("{}: 홈 폴더를 알 수 없어 \"~\"를 풀 수 없습니다: {}", field,
                                                    dump_json(ordered_json(path))));
        }
        path = home == "/" && path.size() > 1 ? path.substr(1) : home + path.substr(1);
        return;
    }
    if (!fs::path(path).is_absolute()) {
        throw ConfigFileError(file, fmt::format("{}: 로컬 경로는 절대 경로여야 합니다: {}", field,
                                                dump_json(ordered_json(path))));
    }
}

void resolve_local_paths(std::vector<SyncProfile>& profiles, const std::string& file) {
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        resolve_local_path(profiles[i].source, fmt::format("{}[{}].source.path", PROFILES_KEY, i), file);
        for (std::size_t t = 0; t < profiles[i].targets.size(); ++t) {
            resolve_local_path(profiles[i].targets[t], fmt::format("{}[{}].targets[{}].path", PROFILES_KEY, i, t),
                               file);
        }
    }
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

ConfigFileError::ConfigFileError(std::string file, std::string_view detail)
    : InvalidArgumentError(fmt::format("{}: {}", file, detail)), file_(std::move(file)) {}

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

ConfigStore::ReadResult ConfigStore::_read(std::string_view stem) const {
    const std::string path = _file_path(stem, ".json");
    const std::optional<std::string> text = read_file_text(path);
    if (!text) {
        return {ordered_json::object(), std::nullopt};
    }
    Parsed parsed = parse_config_text(*text);
    if (!parsed.damaged) {
        return {std::move(parsed.content), std::nullopt};
    }
    FileDamage damage{path, parsed.line, parsed.column, std::move(parsed.message), {}};
    std::lock_guard lock(write_mutex());
    damage.preserved_as = _keep_damaged_locked(stem, *text, damage);
    return {ordered_json::object(), std::move(damage)};
}

ordered_json ConfigStore::_read_json(std::string_view stem) const {
    return _read(stem).content;
}

std::optional<ConfigStore::FileDamage> ConfigStore::damage_of(std::string_view stem) const {
    return _read(stem).damage;
}

std::optional<ConfigStore::FileDamage> ConfigStore::profiles_damage() const {
    return damage_of(PROFILES);
}

std::string ConfigStore::_keep_damaged_locked(std::string_view stem, const std::string& text,
                                              const FileDamage& damage) const {
    if (text.empty()) {
        return {};  // nothing the user could want back
    }
    // Under a name of its own that no save writes to: profiles.bak is
    // overwritten by the second save after the damage, which is how a user
    // who never looked would lose the profiles for good.
    const std::string prefix = fmt::format("{}.json.damaged-", stem);
    if (std::optional<std::string> kept = existing_copy(data_dir_, prefix, text)) {
        return *kept;
    }
    const std::string base = (fs::path(data_dir_) / (prefix + local_stamp())).string();
    std::string copy = base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n) {
        copy = fmt::format("{}-{}", base, n);  // another damaged content within the same second
    }
    // Owner-only: these files can hold encrypted secrets and other private settings.
    if (const int err = platform::write_file_synced(copy, text, true); err != 0) {
        ::unlink(copy.c_str());
        logger()->warn("설정 파일이 손상되었습니다: {} ({}행 {}열: {}). 손상된 파일을 보관하지 못했습니다: {}",
                       damage.file, damage.line, damage.column, damage.message, platform_error_text(err, copy));
        return {};
    }
    platform::sync_directory(data_dir_);
    logger()->warn("설정 파일이 손상되었습니다: {} ({}행 {}열: {}). 손상된 파일을 {}에 보관했습니다", damage.file,
                   damage.line, damage.column, damage.message, copy);
    return copy;
}

void ConfigStore::_write_json(std::string_view stem, const ordered_json& content) {
    const std::string text = dump_json(content);
    std::lock_guard lock(write_mutex());
    _replace_locked(stem, text);
}

void ConfigStore::_replace_locked(std::string_view stem, const std::string& text) const {
    const std::string target = _file_path(stem, ".json");
    const std::string tmp = _file_path(stem, ".tmp");

    // A file damaged since it was last read (or never read) is about to
    // become .bak and then be overwritten: keep it first.
    if (const std::optional<std::string> current = read_file_text(target)) {
        Parsed parsed = parse_config_text(*current);
        if (parsed.damaged) {
            _keep_damaged_locked(stem, *current, FileDamage{target, parsed.line, parsed.column,
                                                            std::move(parsed.message), {}});
        }
    }
    backup(target, _file_path(stem, ".bak"));
    try {
        if (const int err = platform::write_file_synced(tmp, text, false); err != 0) {
            throw_platform_error(err, tmp);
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

template <typename Record>
std::vector<Record> ConfigStore::_load_records(std::string_view stem, const char* key) const {
    const std::string file = _file_path(stem, ".json");
    ordered_json document = _read_json(stem);
    if (!any_lacks_id(document, key)) {
        return records_from<Record>(document, key, file);
    }
    // A record without an id would get a new one at every load, so nothing
    // keyed by it (snapshots, history, a profile's connection_id) would ever
    // find it again. Give the ids once and write them into the file. Under
    // the write lock and from a fresh read, so that two loads in this process
    // cannot hand out different ids for the same record.
    std::lock_guard lock(write_mutex());
    const std::optional<std::string> text = read_file_text(file);
    if (!text) {
        return {};
    }
    Parsed parsed = parse_config_text(*text);
    if (parsed.damaged) {
        return {};  // damaged since the first read; the next read keeps it
    }
    document = std::move(parsed.content);
    const std::size_t given = give_ids(document, key);
    // Convert first: a file with a record in error is not rewritten.
    std::vector<Record> records = records_from<Record>(document, key, file);
    if (given > 0) {
        try {
            _replace_locked(stem, dump_json(document));
            logger()->info("ID가 없는 항목 {}개에 새 ID를 기록했습니다: {}", given, file);
        } catch (const Error& e) {
            logger()->warn("ID가 없는 항목에 새 ID를 기록하지 못했습니다: {} — {}", file, e.what());
        }
    }
    return records;
}

// ---- Profiles --------------------------------------------------------------

std::vector<SyncProfile> ConfigStore::load_profiles() const {
    std::vector<SyncProfile> profiles = _load_records<SyncProfile>(PROFILES, PROFILES_KEY);
    resolve_local_paths(profiles, _file_path(PROFILES, ".json"));
    return profiles;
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

void ConfigStore::check_local_paths(const SyncProfile& profile) const {
    SyncProfile copy = profile;
    const std::string file = _file_path(PROFILES, ".json");
    resolve_local_path(copy.source, "source.path", file);
    for (std::size_t t = 0; t < copy.targets.size(); ++t) {
        resolve_local_path(copy.targets[t], fmt::format("targets[{}].path", t), file);
    }
}

void ConfigStore::delete_profile(std::string_view id) {
    std::vector<SyncProfile> profiles = load_profiles();
    erase_id(profiles, id);
    save_profiles(profiles);
}

// ---- SSH connections -------------------------------------------------------

std::vector<SSHConnection> ConfigStore::load_ssh_connections() const {
    return _load_records<SSHConnection>(CONNECTIONS, CONNECTIONS_KEY);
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
