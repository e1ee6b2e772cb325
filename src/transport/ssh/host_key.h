#pragma once

// Host-key trust decided by a person: the server's key is read before any
// login and compared with the data folder's known_hosts, so that a caller
// can show a key it has never seen and store it only once the user accepts.
// (A plain SSHTransport::connect trusts a new key by itself; interactive
// callers check here first.)
//
// Thread-safe: each call opens a connection of its own; appending to the
// file is serialised within the process.

#include <string>
#include <string_view>

#include "models/ssh_connection.h"

namespace tw {

struct HostKeyCheck {
    enum class Status {
        KNOWN,    // the stored key for this host is the server's
        UNKNOWN,  // nothing stored for this host
        CHANGED,  // a different key is stored: refuse
    };
    Status status = Status::UNKNOWN;
    // "host" on port 22, else "[host]:port", as known_hosts names it.
    std::string host_entry;
    // "ssh-ed25519", "ssh-rsa", ...
    std::string key_type;
    // The server's key as OpenSSH prints it: "SHA256:" and the unpadded
    // base64 of the SHA-256 of the key blob.
    std::string fingerprint;
    // CHANGED only: the stored key's fingerprint (empty when the stored line
    // could not be read back, e.g. a hashed host name).
    std::string known_fingerprint;
    // The line trust_host_key() appends, without its line break.
    std::string known_hosts_line;
};

// The fingerprint of a public key blob (its raw bytes, not base64).
std::string sha256_fingerprint(std::string_view key_blob);

// Connects as far as the key exchange, with no authentication. Throws
// ConnectionError or TimeoutError when the server cannot be reached.
HostKeyCheck check_host_key(const SSHConnection& connection);

// Appends the checked key to the data folder's known_hosts (creating the
// folder and the file). Throws IOError when the file cannot be written.
void trust_host_key(const HostKeyCheck& check);

}  // namespace tw
