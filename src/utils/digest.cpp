/*
 * Computes a message digest through OpenSSL's EVP interface. The constructor fetches the named
 * algorithm and starts a context, update feeds bytes into it, and bytes() finishes the digest once
 * and caches the result, so hex() and repeated calls all see the same value. State owns both
 * OpenSSL handles and frees them in its destructor. Because state_ is fully built before the
 * constructor body runs, that destructor also runs when the constructor throws part-way.
 * digest_hex runs the three steps for a single buffer.
 */
#include "utils/digest.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "utils/errors.h"

namespace tw {

// Holds the fetched algorithm and its context. finished flips once EVP_DigestFinal_ex has run;
// from then on result holds the raw bytes and the context is not touched again.
struct Digest::State {
    EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    std::string result;

    // Frees the context before the algorithm it was initialised with. Either pointer may still be
    // null when construction stopped early, and both OpenSSL free functions accept null.
    ~State() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
};

Digest::Digest(std::string_view algorithm) : state_(std::make_unique<State>()) {
    const std::string name(algorithm);
    // The name is resolved in the default library context, so any digest name the loaded providers
    // know is accepted, not only a fixed list.
    state_->md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    // An XOF (shake128, ...) has no fixed length, so its hex text would be
    // ambiguous; callers compare digests as texts.
    if (state_->md == nullptr || (EVP_MD_get_flags(state_->md) & EVP_MD_FLAG_XOF) != 0) {
        throw InvalidArgumentError("unsupported hash type " + name);
    }
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex2(state_->ctx, state_->md, nullptr) != 1) {
        throw IoError("cannot initialise digest " + name);
    }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view data) {
    if (state_->finished) {
        throw std::logic_error("Digest::update after the digest was finished");
    }
    // An empty chunk skips the OpenSSL call, since it would not change the digest anyway.
    if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
        throw IoError("digest update failed");
    }
}

// Finishing uses up the context, so the first call stores the bytes and every later call returns
// the stored copy; this is also why update refuses to run afterwards.
std::string Digest::bytes() {
    if (!state_->finished) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(state_->ctx, out, &len) != 1) {
            throw IoError("digest final failed");
        }
        state_->result.assign(reinterpret_cast<const char*>(out), len);
        state_->finished = true;
    }
    return state_->result;
}

std::string Digest::hex() {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const std::string raw = bytes();
    std::string out;
    out.reserve(raw.size() * 2);
    // Each byte becomes two lower-case digits, high nibble first: the byte 0xa5 gives 'a' then
    // '5', so a 32-byte sha256 result becomes 64 characters.
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0f];
    }
    return out;
}

// The algorithm's fixed output length in bytes, known before finishing: 32 for sha256, 16 for md5.
std::size_t Digest::size() const noexcept {
    return static_cast<std::size_t>(EVP_MD_get_size(state_->md));
}

std::string digest_hex(std::string_view algorithm, std::string_view data) {
    Digest d(algorithm);
    d.update(data);
    return d.hex();
}

}  // namespace tw
