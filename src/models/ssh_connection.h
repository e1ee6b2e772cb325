#pragma once

#include <optional>
#include <string>

#include "models/datetime.h"
#include "models/enums.h"
#include "models/uuid.h"
#include "utils/json_io.h"

namespace tw {

// A saved SSH server. `password` and `key_passphrase` hold the credential
// store's encrypted form; the record never encrypts or decrypts them (the
// editor encrypts on entry, the SSH transport decrypts at connect time).
// A value type; not thread-safe.
// Declared as a class because transport headers forward-declare it so.
class SSHConnection {
public:
    std::string id = new_uuid();
    std::string name{};
    std::string hostname{};
    int port = 22;
    std::string username{};
    AuthMethod auth_method = AuthMethod::KEY;
    std::optional<std::string> private_key_path{};
    std::optional<std::string> key_passphrase{};
    std::optional<std::string> password{};
    int keepalive_interval = 60;  // seconds; 0 turns keep-alive off
    bool auto_reconnect = true;
    bool verify_host_key = true;
    int connection_timeout = 30;  // seconds
    int max_sftp_channels = 4;
    int bandwidth_limit = 0;
    std::optional<DateTime> last_connected{};
    DateTime created_at = tw::now();

    // "{username}@{hostname}:{port}".
    std::string display_name() const;

    // Keys in field order, every field written, nulls included.
    ordered_json to_dict() const;
    // Missing keys take the defaults, unknown keys are ignored, a missing or
    // empty id gets a fresh one. Throws InvalidArgumentError naming the field
    // for a value of the wrong type or an unknown auth_method.
    static SSHConnection from_dict(const ordered_json& d, std::string_view context = "SSHConnection");

    bool operator==(const SSHConnection&) const = default;
};

}  // namespace tw
