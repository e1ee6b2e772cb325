#include "core/safe_transfer.h"

#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_copy.h"
#include "core/delta_transfer.h"
#include "core/file_naming.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("core.safe_transfer");
    return instance;
}

bool exists_quietly(BaseTransport& transport, const std::string& path) {
    try {
        return transport.exists(path);
    } catch (const std::exception&) {
        return false;
    }
}

// Carries the failed rename's kind, so the retry rules and user messages that
// match on the original text still recognise it.
[[noreturn]] void throw_preserved(const std::string& tmp, const std::exception& cause) {
    const std::string message = fmt::format("임시파일로 교체 실패 — 새 내용은 {}에 보존됨: {}", tmp, cause.what());
    if (const auto* error = dynamic_cast<const Error*>(&cause)) {
        throw_error(error->kind(), message);
    }
    throw IoError(message);
}

void check_size(std::int64_t expected_size, std::int64_t actual) {
    if (expected_size > 0 && actual != expected_size) {
        throw IoError(fmt::format("크기 불일치: 예상 {}, 실제 {}", expected_size, actual));
    }
}

}  // namespace

std::string temp_path_for(std::string_view dst_path) {
    return naming::with_name_suffix(dst_path, TEMP_SUFFIX);
}

void replace_from_temp(BaseTransport& dst, const std::string& tmp, const std::string& dst_path, bool& keep_tmp) {
    if (dst.capabilities().rename_replaces_atomically) {
        // No delete first: at every instant the destination holds the old or
        // the new content, and a failed rename leaves the old one untouched.
        dst.rename(tmp, dst_path);
        return;
    }
    const bool existed = exists_quietly(dst, dst_path);
    if (existed) {
        try {
            dst.remove(dst_path);
        } catch (const std::exception&) {
            // The rename below then fails on the existing file and reports why.
        }
    }
    try {
        dst.rename(tmp, dst_path);
    } catch (const std::exception& e) {
        // Deleting the temporary file now would lose both the old content (just
        // deleted) and the new one. If the old file is still there, nothing is
        // at stake and the ordinary clean-up applies.
        if (existed && !exists_quietly(dst, dst_path)) {
            keep_tmp = true;
            throw_preserved(tmp, e);
        }
        throw;
    }
}

void remove_temp_file(BaseTransport& dst, const std::string& tmp) noexcept {
    try {
        if (!dst.exists(tmp)) {
            return;
        }
        dst.remove(tmp);
        logger()->debug("임시파일 정리: {}", tmp);
    } catch (const std::exception&) {
        logger()->warn("임시파일 정리 실패: {}", tmp);
    }
}

std::optional<WrittenFile> safe_copy_local(BaseTransport& src, const std::string& src_path, BaseTransport& dst,
                                           const std::string& dst_path, std::int64_t expected_size,
                                           const ProgressFn& progress, std::unique_ptr<CopyCache>& cache) {
    if (!src.capabilities().local_fast_copy || !dst.capabilities().local_fast_copy) {
        return std::nullopt;
    }
    const std::string tmp = temp_path_for(dst_path);
    const std::unique_ptr<PendingFile> temp =
        src.copy_to_temp(src_path, dst_path, dst, std::string(naming::split_dir(tmp).second), progress, cache);
    if (!temp) {
        return std::nullopt;
    }
    try {
        check_size(expected_size, temp->size());
        temp->commit();
    } catch (...) {
        if (temp->discard()) {
            logger()->debug("임시파일 정리: {}", temp->temp_path());
        } else {
            logger()->warn("임시파일 정리 실패: {}", temp->temp_path());
        }
        throw;
    }
    logger()->debug("안전 전송 완료: {}", dst_path);
    return WrittenFile{temp->size(), temp->modified_time()};
}

bool safe_copy(BaseTransport& src, const std::string& src_path, BaseTransport& dst, const std::string& dst_path,
               std::int64_t expected_size, const ProgressFn& progress) {
    // A write that shows the file whole or not at all needs no temporary name.
    if (copy_atomically(src, src_path, dst, dst_path, expected_size, progress)) {
        return true;
    }
    // Between two local folders: on descriptors, without the generic path's
    // stat of the temporary file.
    if (std::unique_ptr<CopyCache> cache;
        safe_copy_local(src, src_path, dst, dst_path, expected_size, progress, cache)) {
        return true;
    }
    const std::string tmp = temp_path_for(dst_path);
    bool keep_tmp = false;
    try {
        src.copy_file(src_path, tmp, dst, progress);

        if (expected_size > 0) {
            std::optional<std::int64_t> actual;
            try {
                actual = dst.stat(tmp).size;
            } catch (const std::exception& e) {
                logger()->warn("전송 후 크기 검증 건너뜀: {}", e.what());
            }
            if (actual) {
                check_size(expected_size, *actual);
            }
        }

        replace_from_temp(dst, tmp, dst_path, keep_tmp);
        logger()->debug("안전 전송 완료: {}", dst_path);
        return true;
    } catch (...) {
        if (!keep_tmp) {
            remove_temp_file(dst, tmp);
        }
        throw;
    }
}

int cleanup_temp_files(BaseTransport& transport, const std::string& base_path) {
    // Collected first and removed after the walk, so no transport has to cope
    // with entries vanishing from a directory it is still listing.
    std::vector<std::string> leftovers;
    try {
        transport.walk_info(base_path, [&](WalkStep& step) {
            for (const FileInfo& file : step.files) {
                if (file.relative_path().ends_with(TEMP_SUFFIX) || file.relative_path().ends_with(DELTA_TEMP_SUFFIX)) {
                    leftovers.emplace_back(file.path());
                }
            }
            return true;
        });
    } catch (const std::exception&) {
        // Whatever the walk found before it failed is still removed.
    }

    int removed = 0;
    for (const std::string& path : leftovers) {
        try {
            transport.remove(path);
            ++removed;
        } catch (const std::exception&) {
        }
    }
    if (removed > 0) {
        logger()->info("임시파일 {}개 정리 완료: {}", removed, base_path);
    }
    return removed;
}

}  // namespace tw
