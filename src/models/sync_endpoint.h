#pragma once

#include <optional>
#include <string>

#include "models/enums.h"
#include "utils/json_io.h"

namespace tw {

// One source or target location of a profile. `cloud_config` holds the
// per-type settings (S3 bucket and keys, WebDAV url, FTP host...) and is
// always plain text in memory; only the dictionary form carries the secrets
// (`password`, `secret_key`) encrypted. A value type; not thread-safe.
struct SyncEndpoint {
    EndpointType type = EndpointType::LOCAL;
    std::string path{};
    std::optional<std::string> connection_id{};  // the SSHConnection of an SSH endpoint
    ordered_json cloud_config = ordered_json::object();
    bool enabled = true;  // disabled targets are left out of runs

    // The cloud_config keys that are encrypted in the dictionary form.
    static constexpr std::string_view SECRET_KEYS[] = {"password", "secret_key"};

    bool is_remote() const noexcept { return type != EndpointType::LOCAL; }
    // "SSH:/srv/data", "S3:bucket/prefix", "Rclone:remote:path", "WebDAV:url",
    // "FTP:host/path", or the path itself for a local folder.
    std::string display_name() const;

    // Encrypts each non-empty text secret through the credential store.
    // Throws when the store cannot encrypt (no master key): a secret is never
    // written in the clear, so saving fails instead.
    ordered_json to_dict() const;
    // Decrypts the secrets (text that is not a token comes back unchanged).
    // Throws InvalidArgumentError naming the field for a wrong type or type text.
    static SyncEndpoint from_dict(const ordered_json& d, std::string_view context = "SyncEndpoint");

    bool operator==(const SyncEndpoint&) const = default;
};

}  // namespace tw
