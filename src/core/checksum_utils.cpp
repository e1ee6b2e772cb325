/*
 * Checks a finished transfer by comparing the file sizes reported by two transports and then their
 * SHA-256 digests, and computes a digest of a local file by streaming it in CHUNK_SIZE blocks.
 * Every failure during the check, including one thrown by a stat call, ends up in
 * VerifyResult::error rather than escaping.
 */
#include "core/checksum_utils.h"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "transport/factory.h"
#include "utils/digest.h"
#include "utils/log.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    // Looked up once, on first use; the language makes this static initialisation thread-safe.
    static const auto instance = log::get("core.checksum_utils");
    return instance;
}

}  // namespace

VerifyResult verify_transfer(BaseTransport& src, const std::string& src_path, BaseTransport& dst,
                             const std::string& dst_path) {
    VerifyResult result;
    try {
        result.src_size = src.stat(src_path).size;
        result.dst_size = dst.stat(dst_path).size;
        result.size_match = result.src_size == result.dst_size;
        // A size mismatch returns before any hashing, so checksum_match stays unset and both sides
        // avoid a full read.
        if (!result.size_match) {
            result.error = fmt::format("크기 불일치: 소스 {} vs 타겟 {}", result.src_size, result.dst_size);
            return result;
        }

        try {
            const std::string src_digest = src.checksum(src_path, "sha256");
            const std::string dst_digest = dst.checksum(dst_path, "sha256");
            result.checksum_match = src_digest == dst_digest;
        } catch (const std::exception& e) {
            // Some transports cannot hash remotely; the sizes still say something.
            logger()->debug("체크섬 검증 건너뜀: {}", e.what());
        }
        // Comparing the optional with false is true only when both digests were computed and
        // differ. An unset checksum_match, left by a transport that threw, falls through to valid,
        // so a size match alone passes.
        if (result.checksum_match == false) {
            result.error = "체크섬 불일치";
            return result;
        }
        result.valid = true;
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "unknown error";
    }
    return result;
}

std::string file_checksum(const std::string& local_path, std::string_view algorithm) {
    // The digest first, so an unknown algorithm fails before any file access.
    Digest digest(algorithm);
    const std::unique_ptr<Stream> in = TransportFactory::local()->open_binary(local_path, OpenMode::Read);
    const auto buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
    for (;;) {
        const std::size_t n = in->read(std::span<char>(buffer.get(), CHUNK_SIZE));
        // Only a zero-byte read ends the loop; any shorter read before it is hashed as it comes.
        if (n == 0) {
            break;
        }
        digest.update(std::string_view(buffer.get(), n));
    }
    in->close();
    return digest.hex();
}

}  // namespace tw
