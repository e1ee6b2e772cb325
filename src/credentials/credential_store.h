#pragma once

// Encrypts the secrets the configuration files hold (SSH passwords and key
// passphrases, cloud passwords and secret keys, the SMTP password) as Fernet
// tokens under one master key per user, kept in master.key in the data folder
// (protected with DPAPI on Windows). Process-wide; every operation is
// class-level and thread-safe.

#include <string>
#include <string_view>

namespace tw {

class CredentialStore {
public:
    CredentialStore() = delete;

    // "" for "". Text that already counts as encrypted comes back unchanged.
    // Throws only when the master key can neither be loaded nor created.
    static std::string encrypt(std::string_view plain);
    // "" for "". Text that is not a token comes back unchanged (a value
    // written into profiles.json in the clear, by hand, keeps working). Never throws: a token that
    // cannot be decrypted gives "" and one error log line that never holds
    // the value.
    static std::string decrypt(std::string_view text);
    // Non-empty and starting with the six characters every token starts with.
    static bool is_encrypted(std::string_view text) noexcept;

    // Forgets the cached master key so that the next call loads or creates it
    // again (tests; a changed data folder).
    static void reset();
};

}  // namespace tw
