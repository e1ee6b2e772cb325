#pragma once

// After-the-fact integrity check of a transfer, and digests of local files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/base_transport.h"

namespace tw {

// Read size of file_checksum.
inline constexpr std::size_t CHUNK_SIZE = 1048576;

struct VerifyResult {
    bool valid = false;
    bool size_match = false;
    // Unset when either side could not compute a digest.
    std::optional<bool> checksum_match;
    std::int64_t src_size = 0;  // 0 until known
    std::int64_t dst_size = 0;
    // The reason when not valid.
    std::optional<std::string> error;
};

// Compares sizes, then SHA-256 digests from both transports. A side that
// cannot produce a digest leaves checksum_match unset and the check passes on
// sizes alone. Never throws and never changes either file; thread-safe as far
// as the two transports are.
VerifyResult verify_transfer(BaseTransport& src, const std::string& src_path, BaseTransport& dst,
                             const std::string& dst_path);

// Lower-case hexadecimal digest of a local file, read in CHUNK_SIZE blocks.
// Throws InvalidArgumentError for an algorithm the digest library does not
// know, and the file system's error when the file cannot be read.
std::string file_checksum(const std::string& local_path, std::string_view algorithm = "sha256");

}  // namespace tw
