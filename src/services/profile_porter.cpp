/*
 * Exports and imports profiles as one JSON document, which may be encrypted. Export loads the
 * stored profiles and filters them by id. It collects the connections those profiles reference,
 * serializes everything, and, when a password is given, prefixes ENCRYPTED_MAGIC and a Fernet
 * token before writing. Import reads the file, decrypts it when it has the prefix, and parses and
 * checks the whole file before any save. It then saves connections first and profiles one by one,
 * recording per-record failures in an ImportResult instead of throwing.
 */
#include "services/profile_porter.h"

#include <set>

#include <fmt/format.h>

#include "data/config_export.h"
#include "models/datetime.h"
#include "models/json_fields.h"
#include "models/uuid.h"
#include "credentials/fernet.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

// Added only with a non-empty password and a path not ending in NATIVE_SUFFIX: "out.json" becomes
// "out.json.enc", while "out.twick" stays as it is.
constexpr std::string_view ENCRYPTED_SUFFIX = ".enc";
constexpr std::string_view NATIVE_SUFFIX = ".twick";
// Appended to the name of an imported profile whose id was already saved when overwrite is false,
// so "Backup" becomes "Backup (가져옴)".
constexpr std::string_view COPY_SUFFIX = " (가져옴)";

// A user message in both interface languages.
struct Message {
    std::string_view ko;
    std::string_view en;
};
// Formatted by the refuse lambda in import_profiles in the chosen language; BAD_FORMAT is followed
// directly by a detail text.
constexpr Message NEEDS_PASSWORD{"암호화된 파일입니다. 비밀번호를 입력하세요.", "Encrypted file. Please enter a password."};
constexpr Message WRONG_PASSWORD{"비밀번호가 올바르지 않습니다.", "Incorrect password."};
constexpr Message NOT_AN_EXPORT{"Tarnwick 내보내기 파일이 아닙니다.", "Not a valid Tarnwick export file."};
constexpr Message BAD_FORMAT{"올바르지 않은 파일 형식: ", "Invalid file format: "};

std::shared_ptr<spdlog::logger> logger() { return log::get("services.profile_porter"); }

// An empty password is treated like a missing one, so it neither encrypts an export nor unlocks an
// import.
bool has_password(const std::optional<std::string>& password) { return password && !password->empty(); }

// Strips spaces, tabs, CR and LF from both ends, so a newline after the token never reaches
// decrypt; " ab\n" gives first=1 and last=2, which yields "ab", and all-blank text gives an empty
// view.
std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n";
    const std::size_t first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// "name", or "?" for an entry without a text name.
std::string name_for_problem(const ordered_json& entry) {
    if (entry.is_object()) {
        if (const auto it = entry.find("name"); it != entry.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return "?";
}

// The connection ids the profiles point at, from the source and every target.
std::set<std::string> connection_ids_of(const std::vector<SyncProfile>& profiles) {
    std::set<std::string> ids;
    for (const SyncProfile& profile : profiles) {
        if (profile.source.connection_id) {
            ids.insert(*profile.source.connection_id);
        }
        for (const SyncEndpoint& target : profile.targets) {
            if (target.connection_id) {
                ids.insert(*target.connection_id);
            }
        }
    }
    return ids;
}

}  // namespace

// Reloads the settings on every call, so a language change applies to the next message; a missing
// or non-string value, or anything other than "ko", means English.
bool ProfilePorter::_korean() const {
    const ordered_json settings = store_.load_settings();
    const auto it = settings.find("language");
    return it != settings.end() && it->is_string() && it->get_ref<const std::string&>() == "ko";
}

// The 32 raw digest bytes, base64url-encoded, form the Fernet key, so the same password always
// yields the same key.
std::string ProfilePorter::key_for_password(std::string_view password) {
    Digest sha256("sha256");
    sha256.update(password);
    return fernet::base64url_encode(sha256.bytes());
}

std::string ProfilePorter::export_path(const std::string& output_path, const std::optional<std::string>& password) {
    if (has_password(password) && !output_path.ends_with(NATIVE_SUFFIX)) {
        return output_path + std::string(ENCRYPTED_SUFFIX);
    }
    return output_path;
}

int ProfilePorter::export_profiles(const std::vector<std::string>& profile_ids, const std::string& output_path,
                                   bool include_ssh, const std::optional<std::string>& password) {
    // Filtering keeps the stored order; requested ids that match no profile are ignored, so the
    // returned count can be lower than profile_ids.size().
    std::vector<SyncProfile> profiles = store_.load_profiles();
    if (!profile_ids.empty()) {
        const std::set<std::string> wanted(profile_ids.begin(), profile_ids.end());
        std::erase_if(profiles, [&](const SyncProfile& p) { return !wanted.contains(p.id); });
    }

    ordered_json profile_list = ordered_json::array();
    for (const SyncProfile& profile : profiles) {
        profile_list.push_back(profile.to_dict());
    }
    ordered_json connection_list = ordered_json::array();
    if (include_ssh) {
        // Only connections referenced by the exported profiles are written; referenced ids with no
        // saved connection are dropped.
        const std::set<std::string> used = connection_ids_of(profiles);
        for (const SSHConnection& connection : store_.load_ssh_connections()) {
            if (used.contains(connection.id)) {
                connection_list.push_back(connection.to_dict());
            }
        }
    }

    ordered_json document = ordered_json::object();
    // Import only checks that this key exists, not its value.
    document["tarnwick_export"] = std::string(EXPORT_VERSION);
    document["exported_at"] = format_local_iso(now());
    document["profiles"] = std::move(profile_list);
    document["ssh_connections"] = std::move(connection_list);

    std::string bytes = dump_json(document);
    if (has_password(password)) {
        // The token follows the magic with no separator; import trims surrounding whitespace
        // before decrypting.
        bytes = std::string(ENCRYPTED_MAGIC) + fernet::encrypt(key_for_password(*password), bytes);
    }
    const std::string path = export_path(output_path, password);
    write_export_file(path, bytes);

    const int count = static_cast<int>(profiles.size());
    logger()->info("프로필 {}개 내보내기 완료: {}", count, path);
    return count;
}

ImportResult ProfilePorter::import_profiles(const std::string& input_path, const std::optional<std::string>& password,
                                            bool overwrite) {
    // Builds the exception without throwing it; the language setting is read only when a refusal
    // actually happens.
    const auto refuse = [this](const Message& message, std::string_view detail = {}) {
        return InvalidArgumentError(fmt::format("{}{}", _korean() ? message.ko : message.en, detail));
    };

    std::string text = read_export_file(input_path);
    // The prefix alone decides the path: a password given for a plain file is ignored.
    if (std::string_view(text).starts_with(ENCRYPTED_MAGIC)) {
        if (!has_password(password)) {
            throw refuse(NEEDS_PASSWORD);
        }
        const std::string_view token = trim_ascii_space(std::string_view(text).substr(ENCRYPTED_MAGIC.size()));
        try {
            text = fernet::decrypt(key_for_password(*password), token);
        } catch (const fernet::FernetError&) {
            throw refuse(WRONG_PASSWORD);
        }
    }

    // Everything that can refuse the whole file happens before the first save.
    ordered_json document;
    try {
        document = parse_json(text);
    } catch (const nlohmann::json::exception& e) {
        throw refuse(BAD_FORMAT, e.what());
    }
    if (!document.is_object() || !document.contains("tarnwick_export")) {
        throw refuse(NOT_AN_EXPORT);
    }
    // A missing or null "profiles" points at this empty array, so the loop below runs zero times;
    // the pointer avoids copying the file's array.
    static const ordered_json no_profiles = ordered_json::array();
    const ordered_json* file_profiles = &no_profiles;
    if (const auto it = document.find("profiles"); it != document.end() && !it->is_null()) {
        if (!it->is_array()) {
            throw refuse(BAD_FORMAT, fmt::format("profiles: expected array, got {}", it->type_name()));
        }
        file_profiles = &*it;
    }

    // Taken before any save, so whether an entry becomes a copy depends only on what was stored
    // before this import.
    std::set<std::string> saved_profile_ids;
    for (const SyncProfile& p : store_.load_profiles()) {
        saved_profile_ids.insert(p.id);
    }

    ImportResult result;

    // Connections first, so that imported profiles find theirs. Saved
    // connections are never replaced, even with `overwrite`: another profile
    // may rely on the local credentials.
    if (const auto it = document.find("ssh_connections");
        it != document.end() && !it->is_null() && !(it->is_array() && it->empty())) {
        try {
            if (!it->is_array()) {
                throw_json_type_error("ssh_connections", "array", *it);
            }
            std::vector<SSHConnection> connections = store_.load_ssh_connections();
            std::set<std::string> known;
            for (const SSHConnection& c : connections) {
                known.insert(c.id);
            }
            bool added = false;
            for (std::size_t i = 0; i < it->size(); ++i) {
                SSHConnection c = SSHConnection::from_dict((*it)[i], fmt::format("ssh_connections[{}]", i));
                // The insert also rejects repeats within the file itself, so the first entry with
                // an id wins.
                if (known.insert(c.id).second) {
                    connections.push_back(std::move(c));
                    added = true;
                }
            }
            // The store is rewritten only when at least one connection is new.
            if (added) {
                store_.save_ssh_connections(connections);
            }
        } catch (const std::exception& e) {
            result.problems.push_back(fmt::format("SSH 연결 가져오기 오류: {}", e.what()));
        }
    }

    for (std::size_t i = 0; i < file_profiles->size(); ++i) {
        const ordered_json& entry = (*file_profiles)[i];
        try {
            SyncProfile profile = SyncProfile::from_dict(entry, fmt::format("profiles[{}]", i));
            // A throw here skips the profile exactly like a malformed record.
            store_.check_local_paths(profile);
            if (saved_profile_ids.contains(profile.id) && !overwrite) {
                profile.id = new_uuid();
                profile.name += COPY_SUFFIX;
            }
            store_.save_profile(profile);
            ++result.imported;
        } catch (const std::exception& e) {
            result.problems.push_back(fmt::format("프로필 오류: {} — {}", name_for_problem(entry), e.what()));
            ++result.skipped;
        }
    }

    logger()->info("프로필 가져오기 완료: {}개 성공, {}개 실패", result.imported, result.skipped);
    return result;
}

}  // namespace tw
