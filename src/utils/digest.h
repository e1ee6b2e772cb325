#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tw {

// A streaming message digest over OpenSSL:
//
//     Digest d("sha256");
//     d.update(chunk);  // as often as needed
//     d.hex();          // lower-case hexadecimal
//
// Names are OpenSSL's ("sha256", "md5", "sha1", ...); a name it does not know,
// or an extendable-output function without a fixed length, throws
// InvalidArgumentError. Not thread-safe: one object per thread.
class Digest {
public:
    explicit Digest(std::string_view algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // Throws std::logic_error once the digest has been finished.
    void update(std::string_view data);
    // Finishes the digest on the first call; later calls return the same value.
    std::string bytes();
    std::string hex();

    std::size_t size() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `data` in one call, as lower-case hexadecimal.
std::string digest_hex(std::string_view algorithm, std::string_view data);

}  // namespace tw
