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

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/ssh_connection.h"
#include "models/sync_profile.h"
#include "utils/json_io.h"

namespace tw {

class ConfigStore {
public:
    // Uses `base_dir`, or the per-user data folder when none is given, and
    // creates it with its parents. Throws (the OS error) when it cannot.
    explicit ConfigStore(std::optional<std::string> base_dir = std::nullopt);

    const std::string& data_dir() const noexcept { return data_dir_; }

    // Missing or unreadable file → empty list. A record that cannot be
    // converted (wrong JSON type, enumeration text outside its set) makes the
    // whole load throw InvalidArgumentError naming the file and the field.
    std::vector<SyncProfile> load_profiles() const;
    // Writes the list in the given order. Throws the OS error (IoError,
    // PermissionDeniedError...) when the file cannot be replaced; the previous
    // file then stays as it was.
    void save_profiles(const std::vector<SyncProfile>& profiles);
    std::optional<SyncProfile> get_profile(std::string_view id) const;
    // Replaces every record with the same id by this one, at the end of the list.
    void save_profile(const SyncProfile& profile);
    // Drops the records with this id; rewrites the file even when none matched.
    void delete_profile(std::string_view id);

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

private:
    // The parsed content of "{stem}.json"; an empty object when the file is
    // missing, unreadable or not a JSON object.
    ordered_json _read_json(std::string_view stem) const;
    void _write_json(std::string_view stem, const ordered_json& content);
    std::string _file_path(std::string_view stem, std::string_view extension) const;

    // Constant after construction.
    const std::string data_dir_;
};

}  // namespace tw
