#pragma once

// The user's configuration as three JSON files in the data folder:
// profiles.json, ssh_connections.json and settings.json. Nothing is cached:
// every read parses the file, so a change written by one caller is seen by the
// next. Every write replaces the whole file through a ".tmp" sidecar forced to
// disk and renamed into place, after copying the previous content to a ".bak"
// sidecar, so a crash leaves either the old or the new file, never a mix.
//
// Thread-safe: writes are serialised by one lock shared by every ConfigStore
// in the process; reads take no lock and see the old or the new file. A
// load-change-save sequence (save_profile, delete_profile...) is not atomic
// as a whole, and other processes are not locked out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/ssh_connection.h"
#include "models/sync_profile.h"
#include "utils/errors.h"
#include "utils/json_io.h"

namespace tw {

// A mistake in one of the user's own configuration files: a record that cannot
// be converted (wrong JSON type, unknown enumeration text, malformed date) or
// a local path that is not absolute. what() is one line,
// "{file}: {field path}: {what is wrong}", meant to be shown as it is.
class ConfigFileError : public InvalidArgumentError {
public:
    ConfigFileError(std::string file, std::string_view detail);
    // The full path of the file at fault.
    const std::string& file() const noexcept { return file_; }

private:
    std::string file_;
};

class ConfigStore {
public:
    // Where a configuration file stopped being a JSON object.
    struct FileDamage {
        std::string file;         // full path of the damaged file
        std::size_t line = 0;     // 1-based
        std::size_t column = 0;   // 1-based, in bytes
        std::string message;      // the parser's own text ("syntax error while parsing value - ...")
        std::string preserved_as; // full path of the kept copy; empty when none could be made
    };

    // Uses `base_dir`, or the per-user data folder when none is given, and
    // creates it with its parents. Throws (the OS error) when it cannot.
    explicit ConfigStore(std::optional<std::string> base_dir = std::nullopt);

    const std::string& data_dir() const noexcept { return data_dir_; }

    // Missing, unreadable or damaged file → empty list (see profiles_damage).
    // A record that cannot be converted (wrong JSON type, enumeration text
    // outside its set, a number outside its range) makes the whole load
    // throw ConfigFileError naming the file and the field, e.g.
    // 'profiles[0].sync_mode: unknown value "x" (valid: ...)'.
    //
    // Local endpoint paths are made usable as they are read: "~" and "~/..."
    // become the home folder; any other non-empty path that is not absolute is
    // a ConfigFileError, since it would silently resolve against whatever
    // folder the program happens to run in. Remote paths are left alone.
    //
    // Records written without an id (absent, null or "") get one, and the ids
    // are written back into the file once, inserting only the "id" key, so the
    // same record keeps its identity (snapshots, history) from one load to the
    // next. A failed write-back is logged and the profiles are still returned.
    std::vector<SyncProfile> load_profiles() const;
    // Writes the list in the given order. Throws the OS error (IoError,
    // PermissionDeniedError...) when the file cannot be replaced; the previous
    // file then stays as it was.
    void save_profiles(const std::vector<SyncProfile>& profiles);
    std::optional<SyncProfile> get_profile(std::string_view id) const;
    // Throws ConfigFileError (naming profiles.json and the field) when a local
    // endpoint of `profile` has a path that load_profiles refuses. A record
    // from elsewhere (an import) is checked with it before it is saved: saved,
    // it would make every profile fail to load.
    void check_local_paths(const SyncProfile& profile) const;
    // Replaces every record with the same id by this one, at the end of the list.
    void save_profile(const SyncProfile& profile);
    // Drops the records with this id; rewrites the file even when none matched.
    void delete_profile(std::string_view id);

    // As load_profiles, from ssh_connections.json: ConfigFileError for a
    // record in error, ids written back for records without one (a profile's
    // connection_id can only refer to a connection whose id stays the same).
    std::vector<SSHConnection> load_ssh_connections() const;
    void save_ssh_connections(const std::vector<SSHConnection>& connections);
    std::optional<SSHConnection> get_ssh_connection(std::string_view id) const;
    void save_ssh_connection(const SSHConnection& connection);
    void delete_ssh_connection(std::string_view id);

    // The defaults with the saved top-level keys laid over them: a saved
    // nested object (notifications) replaces the default one whole.
    ordered_json load_settings() const;
    // Writes exactly this object; keys it lacks are not kept.
    // Throws InvalidArgumentError when `settings` is not an object.
    void save_settings(const ordered_json& settings);

    // Every setting with its default, in a fixed order.
    static ordered_json default_settings();

    // A damaged file reads as empty (no profiles, default settings), but its
    // content is never lost: before anything reads past it or a save replaces
    // it, it is copied once to "{stem}.json.damaged-YYYYMMDD-HHMMSS" (local
    // time) in the data folder, a name no save touches, and a warning is
    // logged. The same damaged content is kept only once, however often it
    // is read.
    //
    // The damage of profiles.json when it exists and is not a JSON object
    // with valid JSON syntax; nullopt when it is fine or missing. Makes the
    // kept copy if there is none yet.
    std::optional<FileDamage> profiles_damage() const;
    // The same for any of the three files by stem: "profiles",
    // "ssh_connections" or "settings".
    std::optional<FileDamage> damage_of(std::string_view stem) const;

private:
    struct ReadResult {
        ordered_json content;  // an empty object unless the file is a JSON object
        std::optional<FileDamage> damage;
    };
    // Reads "{stem}.json"; a damaged file is kept (see damage_of).
    ReadResult _read(std::string_view stem) const;
    // The parsed content of "{stem}.json"; an empty object when the file is
    // missing, unreadable or not a JSON object.
    ordered_json _read_json(std::string_view stem) const;
    void _write_json(std::string_view stem, const ordered_json& content);
    // The write procedure itself; the caller holds the write lock. Keeps a
    // damaged target before replacing it.
    void _replace_locked(std::string_view stem, const std::string& text) const;
    // Finds or makes the kept copy of damaged `text`; the caller holds the
    // write lock. Logs when a copy is made or cannot be made.
    std::string _keep_damaged_locked(std::string_view stem, const std::string& text,
                                     const FileDamage& damage) const;
    // The records under `key`, ids written back first when some lack one.
    template <typename Record>
    std::vector<Record> _load_records(std::string_view stem, const char* key) const;
    std::string _file_path(std::string_view stem, std::string_view extension) const;

    // Constant after construction.
    const std::string data_dir_;
};

}  // namespace tw
