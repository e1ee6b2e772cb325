#pragma once

// Fernet tokens: authenticated symmetric encryption in the widely implemented
// format (version byte 0x80, 64-bit big-endian timestamp, 128-bit IV,
// AES-128-CBC ciphertext with PKCS7 padding, HMAC-SHA256 over all of it), as
// URL-safe Base64 text. Tokens made here decrypt with any other conforming
// implementation and the other way round.
//
// Used for the secrets in the configuration files and for password-protected
// exports. Stateless free functions; thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors.h"

namespace tw::fernet {

// Why a key or token was refused.
enum class Fault {
    BadKey,        // not 32 bytes of URL-safe Base64
    BadToken,      // malformed text, wrong version, truncated, or bad padding after decryption
    BadSignature,  // the HMAC does not match: altered token or another key
    Expired,       // outside the time-to-live, or stamped too far in the future
};

// A short, stable name of the fault ("InvalidKey", "InvalidToken",
// "InvalidSignature", "TokenExpired"): safe to log, never holds secret data.
std::string_view fault_name(Fault fault) noexcept;

// Thrown for every refused key or token. The message describes the fault and
// never contains key or plaintext bytes.
class FernetError : public InvalidArgumentError {
public:
    FernetError(Fault fault, const std::string& message) : InvalidArgumentError(message), fault_(fault) {}
    Fault fault() const noexcept { return fault_; }

private:
    Fault fault_;
};

using Iv = std::array<std::uint8_t, 16>;

// 32 bytes from the system's secure random source as URL-safe Base64 with
// padding (44 characters). Throws IoError when the random source fails.
std::string generate_key();

// True when `key` decodes to exactly 32 bytes.
bool is_valid_key(std::string_view key) noexcept;

// Encrypts `plaintext` (any bytes) with the current time and a random IV.
// Throws FernetError(BadKey) for a malformed key.
std::string encrypt(std::string_view key, std::string_view plaintext);

// Deterministic form for known-answer tests: the given Unix time and IV.
std::string encrypt_at(std::string_view key, std::string_view plaintext, std::uint64_t timestamp, const Iv& iv);

// The plaintext bytes of `token`. Does not look at the token's age.
// Throws FernetError.
std::string decrypt(std::string_view key, std::string_view token);

// As decrypt, and also refuses (Expired) a token older than `ttl_seconds` at
// Unix time `now`, or stamped more than 60 seconds after `now`.
std::string decrypt_with_ttl(std::string_view key, std::string_view token, std::int64_t ttl_seconds,
                             std::int64_t now);

// URL-safe Base64 ("-" and "_" in place of "+" and "/") with "=" padding.
std::string base64url_encode(std::string_view bytes);
// Accepts padded or unpadded input; throws FernetError(BadToken) on any
// character outside the alphabet, misplaced padding or an impossible length.
std::string base64url_decode(std::string_view text);

}  // namespace tw::fernet
