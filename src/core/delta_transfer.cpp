#include "core/delta_transfer.h"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/file_naming.h"
#include "core/safe_transfer.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

constexpr std::int64_t BLOCKS_PER_READ = 16;

const auto& logger() {
    static const auto instance = log::get("core.delta_transfer");
    return instance;
}

// Fills `buffer` from the stream until it is full or the stream ends; returns
// the count. Streams may hand out less than asked for at a time.
std::size_t read_block(Stream& stream, std::string& buffer, std::size_t block_size) {
    buffer.resize(block_size);
    std::size_t filled = 0;
    while (filled < block_size) {
        const std::size_t n = stream.read(std::span<char>(buffer.data() + filled, block_size - filled));
        if (n == 0) {
            break;
        }
        filled += n;
    }
    buffer.resize(filled);
    return filled;
}

std::string md5_of(std::string_view data) {
    return digest_hex("md5", data);
}

}  // namespace

bool should_use_delta(std::int64_t source_size, double threshold_mib) noexcept {
    return static_cast<double>(source_size) > threshold_mib * 1024.0 * 1024.0;
}

std::vector<std::string> compute_block_checksums(BaseTransport& transport, const std::string& path,
                                                 std::size_t block_size) {
    std::vector<std::string> digests;
    auto stream = transport.open_binary(path, OpenMode::Read);
    std::string buffer;
    while (read_block(*stream, buffer, block_size) > 0) {
        digests.push_back(md5_of(buffer));
        if (buffer.size() < block_size) {
            break;
        }
    }
    stream->close();
    return digests;
}

Delta compute_delta(BaseTransport& src, const std::string& src_path, BaseTransport& dst, const std::string& dst_path,
                    std::size_t block_size) {
    Delta delta;
    delta.block_size = block_size;
    if (!src.is_remote() && !dst.is_remote()) {
        // Digests would cost a full read of both files only to read them
        // again while patching; comparing the bytes there is cheaper and as
        // strict. What must hold now: the source opens (else no delta) and
        // the destination opens (else nothing of it can be reused).
        const std::int64_t size = src.stat(src_path).size;
        src.open_binary(src_path, OpenMode::Read)->close();
        try {
            dst.open_binary(dst_path, OpenMode::Read)->close();
        } catch (const std::exception& e) {
            logger()->debug("델타 대상 읽기 실패: {} — {}", dst_path, e.what());
            delta.total_blocks = (size + static_cast<std::int64_t>(block_size) - 1) / static_cast<std::int64_t>(block_size);
            delta.new_blocks = delta.total_blocks;
            delta.changed_ratio = 1.0;
            return delta;
        }
        delta.total_blocks = (size + static_cast<std::int64_t>(block_size) - 1) / static_cast<std::int64_t>(block_size);
        delta.compare_while_patching = true;
        delta.source_size = size;
        // What is known without reading: blocks past the destination's end
        // are new. A destination much shorter than the source cannot save
        // enough to be worth reading, and the ratio says so to the caller.
        const std::int64_t old_size = dst.stat(dst_path).size;
        const std::int64_t old_blocks =
            (old_size + static_cast<std::int64_t>(block_size) - 1) / static_cast<std::int64_t>(block_size);
        delta.new_blocks = std::max<std::int64_t>(0, delta.total_blocks - old_blocks);
        delta.changed_ratio = static_cast<double>(delta.new_blocks) /
                              static_cast<double>(std::max<std::int64_t>(delta.total_blocks, 1));
        return delta;
    }
    // The two digest passes read different files, often on different
    // machines: run them side by side.
    auto destination_pass = std::async(std::launch::async, [&] {
        try {
            return compute_block_checksums(dst, dst_path, block_size);
        } catch (const std::exception& e) {
            // Nothing of the destination can be reused: every block is new.
            logger()->debug("블록 체크섬 계산 실패: {} — {}", dst_path, e.what());
            return std::vector<std::string>{};
        }
    });
    try {
        delta.source_size = src.stat(src_path).size;
        delta.source_digests = compute_block_checksums(src, src_path, block_size);
    } catch (const std::exception& e) {
        // A source read only in part must never become a patch: a patched
        // file shorter than the source would look like a finished transfer.
        logger()->debug("블록 체크섬 계산 실패: {} — {}", src_path, e.what());
        destination_pass.wait();
        throw;
    }
    const std::vector<std::string> destination = destination_pass.get();
    delta.total_blocks = static_cast<std::int64_t>(delta.source_digests.size());
    const std::size_t common = std::min(delta.source_digests.size(), destination.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (delta.source_digests[i] != destination[i]) {
            delta.changed_blocks.push_back(static_cast<std::int64_t>(i));
        }
    }
    delta.new_blocks = std::max<std::int64_t>(0, delta.total_blocks - static_cast<std::int64_t>(destination.size()));
    delta.changed_ratio = static_cast<double>(static_cast<std::int64_t>(delta.changed_blocks.size()) + delta.new_blocks) /
                          static_cast<double>(std::max<std::int64_t>(delta.total_blocks, 1));
    return delta;
}

std::int64_t apply_delta(BaseTransport& src, const std::string& src_path, BaseTransport& dst,
                         const std::string& dst_path, const Delta& delta, const ProgressFn& progress) {
    const std::string tmp = naming::with_name_suffix(dst_path, DELTA_TEMP_SUFFIX);
    const std::unordered_set<std::int64_t> changed(delta.changed_blocks.begin(), delta.changed_blocks.end());
    const std::size_t block_size = delta.block_size;
    // Compared while patching, the changed blocks are not known ahead: the
    // progress runs over the whole file.
    const std::int64_t progress_total =
        delta.compare_while_patching ? delta.total_blocks * static_cast<std::int64_t>(block_size)
                                     : static_cast<std::int64_t>(delta.changed_blocks.size() * block_size);
    bool keep_tmp = false;
    try {
        auto source = src.open_binary(src_path, OpenMode::Read);
        std::unique_ptr<Stream> old;
        try {
            old = dst.open_binary(dst_path, OpenMode::Read);
        } catch (const NotFoundError&) {
            // No old destination: every block comes from the source.
        }
        std::int64_t taken = 0;
        std::int64_t written = 0;
        {
            auto out = dst.open_binary(tmp, OpenMode::Write);
            // Read and written in runs of blocks: one system call per 64 KiB
            // block would cost more than the comparison. Between two local
            // files the next run is read on a second thread while this one is
            // compared and written: writing the new file is half the work,
            // reading both files most of the rest.
            const std::size_t run_size = block_size * BLOCKS_PER_READ;
            struct Run {
                std::string source;
                std::string old;
                std::size_t source_filled = 0;
                std::size_t old_filled = 0;
            };
            Run runs[2];
            const auto fill = [&](Run& run) {
                run.source_filled = read_block(*source, run.source, run_size);
                run.old_filled = old ? read_block(*old, run.old, run_size) : 0;
            };
            const bool read_ahead = delta.compare_while_patching;
            if (read_ahead && delta.total_blocks > 0) {
                fill(runs[0]);
            }
            for (std::int64_t first = 0, at = 0; first < delta.total_blocks; first += BLOCKS_PER_READ, at ^= 1) {
                Run& run = runs[at];
                // Waited for (its error passed on) before the next turn, and
                // by the future's own end should this turn throw.
                std::future<void> ahead;
                if (!read_ahead) {
                    fill(run);
                } else if (first + BLOCKS_PER_READ < delta.total_blocks) {
                    ahead = std::async(std::launch::async, fill, std::ref(runs[at ^ 1]));
                }
                const std::string& source_run = run.source;
                const std::string& old_run = run.old;
                const std::size_t source_filled = run.source_filled;
                const std::size_t old_filled = run.old_filled;
                const std::int64_t count = std::min<std::int64_t>(BLOCKS_PER_READ, delta.total_blocks - first);
                for (std::int64_t k = 0; k < count; ++k) {
                    const std::int64_t index = first + k;
                    const std::size_t offset = static_cast<std::size_t>(k) * block_size;
                    if (offset >= source_filled) {
                        break;  // the source ended early: caught by the size check below
                    }
                    const std::size_t length = std::min(block_size, source_filled - offset);
                    const std::string_view source_block(source_run.data() + offset, length);
                    const std::string_view old_block = offset < old_filled
                        ? std::string_view(old_run.data() + offset, std::min(block_size, old_filled - offset))
                        : std::string_view();
                    const bool same = old_block == source_block;
                    const bool from_source = changed.contains(index) || old_block.empty() ||
                                             (delta.compare_while_patching && !same);
                    if (from_source) {
                        taken += static_cast<std::int64_t>(length);
                    } else if (!same) {
                        // A reused block must still equal the source: either
                        // side may have changed since the digests were taken,
                        // and a patched file that differs from the source must
                        // never replace the destination.
                        throw IoError(fmt::format("델타 블록 불일치: {}번 블록이 계산 이후 바뀌었습니다", index));
                    }
                }
                // Every block written is the source's: taken from it, or
                // reused from the old file and just proved equal to it.
                out->write(source_run);
                written += static_cast<std::int64_t>(source_filled);
                if (progress) {
                    progress(delta.compare_while_patching ? written : taken, progress_total);
                }
                if (ahead.valid()) {
                    ahead.get();
                }
            }
            // The source must end where its digests said it would.
            std::string tail;
            if (read_block(*source, tail, 1) != 0) {
                throw IoError("크기 불일치: 델타 계산 이후 소스가 길어졌습니다");
            }
            if (delta.source_size >= 0 && written != delta.source_size) {
                throw IoError(fmt::format("크기 불일치: 예상 {}, 실제 {}", delta.source_size, written));
            }
            out->close();
        }
        source->close();
        if (old) {
            old->close();
        }
        const std::int64_t patched = dst.stat(tmp).size;
        if (patched != written) {
            throw IoError(fmt::format("크기 불일치: 예상 {}, 실제 {}", written, patched));
        }
        replace_from_temp(dst, tmp, dst_path, keep_tmp);
        return taken;
    } catch (const std::exception& e) {
        logger()->error("델타 적용 실패: {}", e.what());
        if (!keep_tmp) {
            remove_temp_file(dst, tmp);
        }
        throw;
    }
}

}  // namespace tw
