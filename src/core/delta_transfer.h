#pragma once

// Sends only the changed blocks of a large file that changed in places: fixed
// 64 KiB blocks of the source and of the existing destination are compared (by
// MD5 when a side is remote, byte for byte when both are readable here), and a
// patched copy of the destination takes only the differing blocks from the
// source. A same-offset comparison with no rolling checksum: an
// insertion near the start shifts every later block, the ratio of changed
// blocks comes out high and the caller falls back to a whole-file safe copy.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base_transport.h"

namespace tw {

inline constexpr std::size_t DEFAULT_BLOCK_SIZE = 65536;
inline constexpr double DELTA_THRESHOLD_MIB = 5.0;
inline constexpr std::string_view DELTA_TEMP_SUFFIX = ".tarnwick.delta.tmp";

struct Delta {
    std::int64_t total_blocks = 0;            // source blocks
    std::vector<std::int64_t> changed_blocks;  // below both block counts, digests differ
    std::int64_t new_blocks = 0;              // source blocks beyond the destination's end
    double changed_ratio = 0.0;               // (changed + new) / max(total, 1)
    std::size_t block_size = DEFAULT_BLOCK_SIZE;
    // The source's digests, kept so that patching can prove every block it
    // reuses from the old destination still equals the source.
    std::vector<std::string> source_digests;
    // Both files are readable here: no digests were taken, and patching
    // compares each block of the old destination with the source's as it
    // goes, taking from the source only those that differ. changed_blocks is
    // then unknown (empty) and changed_ratio counts only the blocks past the
    // destination's end — whichever way the others fall, the patch writes
    // the file once, as a whole copy would.
    bool compare_while_patching = false;
    // The source's size when the delta was computed; a patch of any other
    // length (the source shrank or grew since) never replaces the destination.
    std::int64_t source_size = -1;
};

// Strictly larger than threshold MiB.
bool should_use_delta(std::int64_t source_size, double threshold_mib = DELTA_THRESHOLD_MIB) noexcept;

// Lower-case hex MD5 of each block, read in order through open_binary; the
// last block may be short. Throws what the transport throws.
std::vector<std::string> compute_block_checksums(BaseTransport& transport, const std::string& path,
                                                 std::size_t block_size = DEFAULT_BLOCK_SIZE);

// A destination that cannot be read counts as having no blocks (ratio 1.0).
// A source that cannot be read whole throws: no delta may come from it.
// When neither side is remote, nothing is read here: the blocks are compared
// directly while patching (compare_while_patching), one pass over each file
// instead of a digest pass and then a patch pass.
Delta compute_delta(BaseTransport& src, const std::string& src_path, BaseTransport& dst, const std::string& dst_path,
                    std::size_t block_size = DEFAULT_BLOCK_SIZE);

// Writes the patched file to dst_path + DELTA_TEMP_SUFFIX (the name part
// shortened where it would grow too long, as for every temporary file) and
// puts it in place the way safe_copy does (never a moment without either
// version). Reused blocks are checked against the source as it is read now,
// and the patched length against the source's; any difference (one side
// changed since the digests were taken) throws before the destination is
// touched, so the caller can fall back to a whole-file copy. Returns the bytes taken from the source.
std::int64_t apply_delta(BaseTransport& src, const std::string& src_path, BaseTransport& dst,
                         const std::string& dst_path, const Delta& delta, const ProgressFn& progress = {});

}  // namespace tw
