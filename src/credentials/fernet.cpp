/*
 * Implements Fernet tokens on top of OpenSSL. encrypt_at lays out the version byte, a big-endian
 * timestamp and the IV, appends the AES-128-CBC ciphertext, signs all of that with HMAC-SHA256 and
 * Base64-encodes the result. decrypt_impl reverses it: it checks the shape, then optionally the
 * age, then the MAC, and only then deciphers. KeyBytes splits the decoded 32-byte key into a
 * signing half and an encryption half and wipes it on every exit path. The Base64 codec is written
 * here so that its failures surface as FernetError(BadToken).
 */
#include "credentials/fernet.h"

#include <chrono>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tw::fernet {
namespace {

constexpr std::uint8_t VERSION = 0x80;
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t HALF_KEY = 16;
constexpr std::size_t TIMESTAMP_BYTES = 8;
constexpr std::size_t IV_BYTES = 16;
constexpr std::size_t MAC_BYTES = 32;
constexpr std::size_t BLOCK = 16;
// 25 bytes. The ciphertext starts at this offset, and one block plus the MAC on top of it gives
// the 73-byte minimum token.
constexpr std::size_t HEADER_BYTES = 1 + TIMESTAMP_BYTES + IV_BYTES;
// Version, timestamp, IV, at least one cipher block (PKCS7 always adds one), MAC.
constexpr std::size_t MIN_TOKEN_BYTES = HEADER_BYTES + BLOCK + MAC_BYTES;
// Tokens stamped further than this into the future are refused when a
// time-to-live is checked: the same skew other implementations allow.
constexpr std::int64_t MAX_CLOCK_SKEW = 60;

// The character at index v encodes the 6-bit value v; alphabet_index is its inverse.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps by character ranges rather than by searching ALPHABET: 'c' gives 2 + 26 = 28 and '-' gives
// 62. Anything else, '=' included, gives -1, which the decoder rejects.
int alphabet_index(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Takes the oldest queued OpenSSL error, removing it from this thread's queue, as text for an
// exception message. An empty queue gives a fixed text.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "unknown OpenSSL error";
    }
    // ERR_error_string_n truncates to the buffer size and terminates the string, so a fixed buffer
    // is enough.
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The key's raw bytes; wiped when it goes out of scope.
class KeyBytes {
public:
    // A decoding failure is reported as BadKey, not as the decoder's BadToken, because the text
    // here is a key.
    explicit KeyBytes(std::string_view key) {
        try {
            bytes_ = base64url_decode(key);
        } catch (const FernetError&) {
            throw FernetError(Fault::BadKey, "Fernet key must be 32 url-safe base64-encoded bytes");
        }
        if (bytes_.size() != KEY_BYTES) {
            // A throwing constructor never runs the destructor, so the decoded bytes are wiped by
            // hand before the throw.
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
            throw FernetError(Fault::BadKey, "Fernet key must be 32 url-safe base64-encoded bytes");
        }
    }
    ~KeyBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;

    // The first 16 bytes sign and the last 16 bytes encrypt.
    const unsigned char* signing() const noexcept { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
    const unsigned char* encryption() const noexcept { return signing() + HALF_KEY; }

private:
    std::string bytes_;
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Owned by a unique_ptr so that every throw in aes_cbc still frees the context.
CipherCtx new_cipher_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) {
        throw IoError("EVP_CIPHER_CTX_new failed: " + openssl_error_text());
    }
    return ctx;
}

// Signs with the first half of the key only; a result shorter than 32 bytes counts as a failure.
std::array<unsigned char, MAC_BYTES> hmac_sha256(const KeyBytes& key, const unsigned char* data, std::size_t size) {
    std::array<unsigned char, MAC_BYTES> mac{};
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key.signing(), static_cast<int>(HALF_KEY), data, size, mac.data(), &mac_len) == nullptr ||
        mac_len != MAC_BYTES) {
        throw IoError("HMAC-SHA256 failed: " + openssl_error_text());
    }
    return mac;
}

// Runs in either direction with the encryption half of the key. The buffer gets size + 16 bytes
// because encryption adds up to one block of padding, and it is then cut to what OpenSSL reports
// writing. For example, 5 plaintext bytes reserve 21 bytes, and 16 remain.
std::string aes_cbc(const KeyBytes& key, const unsigned char* iv, const unsigned char* input, std::size_t size,
                    bool encrypting) {
    // Both the int cast of size and size + BLOCK must fit OpenSSL's int lengths, so anything above
    // INT_MAX - 16 is refused before any work.
    if (size > static_cast<std::size_t>(INT_MAX) - BLOCK) {
        throw InvalidArgumentError("Fernet payload too large");
    }
    CipherCtx ctx = new_cipher_ctx();
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption(), iv, encrypting ? 1 : 0) != 1) {
        throw IoError("AES-128-CBC init failed: " + openssl_error_text());
    }
    std::string out(size + BLOCK, '\0');
    auto* out_ptr = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out_ptr, &written, input, static_cast<int>(size)) != 1) {
        throw IoError("AES-128-CBC failed: " + openssl_error_text());
    }
    int final_len = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out_ptr + written, &final_len) != 1) {
        // Drops the queued OpenSSL error so that it cannot show up in a later openssl_error_text
        // call.
        ERR_clear_error();
        // Only decryption can fail here: the last block's PKCS7 padding is wrong.
        throw FernetError(Fault::BadToken, "Fernet token has invalid padding");
    }
    out.resize(static_cast<std::size_t>(written + final_len));
    return out;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Passed only by decrypt_with_ttl; a null pointer means the age is not checked.
struct TtlCheck {
    std::int64_t ttl_seconds;
    std::int64_t now;
};

// The key is validated before the token is decoded, so a bad key reports BadKey even when the
// token is also bad.
std::string decrypt_impl(std::string_view key, std::string_view token, const TtlCheck* ttl) {
    const KeyBytes key_bytes(key);
    const std::string data = base64url_decode(token);
    // The size test comes first so the subtraction cannot wrap. For example, two cipher blocks
    // make 25 + 32 + 32 = 89 bytes, and 89 - 25 - 32 = 32 is a multiple of 16.
    if (data.size() < MIN_TOKEN_BYTES || static_cast<std::uint8_t>(data[0]) != VERSION ||
        (data.size() - HEADER_BYTES - MAC_BYTES) % BLOCK != 0) {
        throw FernetError(Fault::BadToken, "Fernet token is malformed");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());

    if (ttl != nullptr) {
        // Rebuilds the big-endian timestamp from bytes 1 to 8.
        std::uint64_t stamp = 0;
        for (std::size_t i = 0; i < TIMESTAMP_BYTES; ++i) {
            stamp = (stamp << 8) | bytes[1 + i];
        }
        // A stamp with its top bit set turns negative here and is refused as expired.
        const auto timestamp = static_cast<std::int64_t>(stamp);
        // Written as differences so that a forged huge timestamp cannot overflow.
        if (timestamp < 0 || ttl->now - timestamp > ttl->ttl_seconds) {
            throw FernetError(Fault::Expired, "Fernet token has expired");
        }
        // With now = 1000, a stamp of 1061 is refused and 1060 passes.
        if (timestamp - ttl->now > MAX_CLOCK_SKEW) {
            throw FernetError(Fault::Expired, "Fernet token is stamped in the future");
        }
    }

    // The MAC covers every byte before its own 32, header included, so the timestamp and IV are
    // protected too.
    const std::size_t signed_size = data.size() - MAC_BYTES;
    const auto expected = hmac_sha256(key_bytes, bytes, signed_size);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(expected.data(), bytes + signed_size, MAC_BYTES) != 0) {
        throw FernetError(Fault::BadSignature, "Fernet token signature does not match");
    }
    // The IV is bytes 9 to 24; the ciphertext runs from byte 25 up to the MAC.
    return aes_cbc(key_bytes, bytes + 1 + TIMESTAMP_BYTES, bytes + HEADER_BYTES, signed_size - HEADER_BYTES, false);
}

}  // namespace

std::string_view fault_name(Fault fault) noexcept {
    switch (fault) {
        case Fault::BadKey: return "InvalidKey";
        case Fault::BadToken: return "InvalidToken";
        case Fault::BadSignature: return "InvalidSignature";
        case Fault::Expired: return "TokenExpired";
    }
    // Reached only for a value outside the enumeration.
    return "InvalidToken";
}

// Encodes three bytes into four characters, then pads a one- or two-byte tail to a full group. A
// 32-byte key is ten groups plus two bytes: 40 + 4 = 44 characters.
std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strips trailing '=' first, then refuses lengths no encoder produces. "QQ" and "QQ==" both give
// one byte. "Q" is refused because a body never has 4n+1 characters, and "QQ=" is refused because
// 2 + 1 is not a multiple of 4.
std::string base64url_decode(std::string_view text) {
    std::size_t body = text.size();
    while (body > 0 && text[body - 1] == '=') {
        --body;
    }
    const std::size_t padding = text.size() - body;
    // Padding, when present, must complete the last group of four exactly.
    if (body % 4 == 1 || padding > 2 || (padding != 0 && (body + padding) % 4 != 0)) {
        throw FernetError(Fault::BadToken, "invalid base64 length or padding");
    }
    std::string out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const int v = alphabet_index(text[i]);
        if (v < 0) {
            throw FernetError(Fault::BadToken, "invalid base64 character");
        }
        // The accumulator may shift old bits out of its 32 bits. Only the lowest bits + 8 are ever
        // read, so nothing needed is lost, and leftover bits of the last character are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string generate_key() {
    unsigned char raw[KEY_BYTES];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        throw IoError("RAND_bytes failed: " + openssl_error_text());
    }
    std::string key = base64url_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    // Only the stack copy is wiped; the returned text still holds the key.
    OPENSSL_cleanse(raw, sizeof raw);
    return key;
}

bool is_valid_key(std::string_view key) noexcept {
    try {
        // Builds and discards a KeyBytes, so the check is exactly the one encrypt and decrypt
        // apply. catch(...) also covers Base64 failures.
        const KeyBytes bytes(key);
        return true;
    } catch (...) {
        return false;
    }
}

std::string encrypt(std::string_view key, std::string_view plaintext) {
    // A fresh IV per call, so equal plaintexts give different tokens.
    Iv iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw IoError("RAND_bytes failed: " + openssl_error_text());
    }
    return encrypt_at(key, plaintext, static_cast<std::uint64_t>(unix_now()), iv);
}

std::string encrypt_at(std::string_view key, std::string_view plaintext, std::uint64_t timestamp, const Iv& iv) {
    const KeyBytes key_bytes(key);
    std::string data;
    data.reserve(HEADER_BYTES + plaintext.size() + BLOCK + MAC_BYTES);
    data += static_cast<char>(VERSION);
    // Writes the timestamp most significant byte first, shifting from 56 down to 0.
    for (int shift = 56; shift >= 0; shift -= 8) {
        data += static_cast<char>((timestamp >> shift) & 0xFF);
    }
    data.append(reinterpret_cast<const char*>(iv.data()), iv.size());
    data += aes_cbc(key_bytes, iv.data(), reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                    true);
    // Signs version, timestamp, IV and ciphertext together, then appends the MAC last.
    const auto mac = hmac_sha256(key_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    data.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    return base64url_encode(data);
}

std::string decrypt(std::string_view key, std::string_view token) {
    return decrypt_impl(key, token, nullptr);
}

std::string decrypt_with_ttl(std::string_view key, std::string_view token, std::int64_t ttl_seconds,
                             std::int64_t now) {
    const TtlCheck check{ttl_seconds, now};
    return decrypt_impl(key, token, &check);
}

}  // namespace tw::fernet
