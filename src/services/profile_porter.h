#pragma once

// Moves chosen profiles, and optionally the SSH connections they use, between
// installations as one JSON file:
//
//     {"tarnwick_export": "1.0.9", "exported_at": "...",
//      "profiles": [...], "ssh_connections": [...]}
//
// With a password the file is "TENC" followed by a Fernet token of that JSON
// under the key base64url(SHA-256(password)), which any Fernet implementation
// can open. Secrets inside profiles and connections stay in the credential
// store's encrypted form: only the installation that wrote them can read them.
//
// The messages raised for a file that cannot be used follow the `language`
// setting (Korean for "ko", English otherwise) and are InvalidArgumentError.
//
// Not thread-safe by itself; borrows the store, which must outlive it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/config_store.h"

namespace tw {

struct ImportResult {
    int imported = 0;
    int skipped = 0;
    std::vector<std::string> problems{};  // one message per record that failed
};

class ProfilePorter {
public:
    static constexpr std::string_view EXPORT_VERSION = "1.0.9";
    // The file prefix of a password-protected export.
    static constexpr std::string_view ENCRYPTED_MAGIC = "TENC";

    explicit ProfilePorter(ConfigStore& store) : store_(store) {}

    // Writes the saved profiles whose id is in `profile_ids`, in stored order
    // (all of them for an empty list), with the connections they use when
    // `include_ssh`. A non-empty `password` encrypts the file and appends
    // ".enc" to a path that does not end in ".twick" (see export_path). The
    // folder is created when missing. Returns the number of profiles written.
    // Throws the OS error when the file cannot be written; a failed export
    // leaves no partial file.
    int export_profiles(const std::vector<std::string>& profile_ids, const std::string& output_path,
                        bool include_ssh = false, const std::optional<std::string>& password = std::nullopt);

    // Imports a profile export. Profiles whose id is already saved replace the
    // saved ones with `overwrite`, else are added as copies under a new id with
    // " (가져옴)" appended to the name. Connections not yet saved are added;
    // saved ones are never changed. A broken record does not stop the import:
    // it is counted as skipped and described in `problems`. An empty password
    // counts as none.
    // Throws the OS error when the file cannot be read, and InvalidArgumentError
    // with a user message for an encrypted file without password, a wrong
    // password, malformed JSON or a file of another kind; nothing is saved then.
    ImportResult import_profiles(const std::string& input_path,
                                 const std::optional<std::string>& password = std::nullopt, bool overwrite = false);

    // The path export_profiles writes to for `output_path`.
    static std::string export_path(const std::string& output_path, const std::optional<std::string>& password);
    // The Fernet key for a password: base64url(SHA-256 of its UTF-8 bytes).
    static std::string key_for_password(std::string_view password);

private:
    // Whether user messages are Korean, from the `language` setting.
    bool _korean() const;

    ConfigStore& store_;
};

}  // namespace tw
