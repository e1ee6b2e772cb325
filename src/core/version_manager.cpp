#include "core/version_manager.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/file_naming.h"
#include "core/safe_transfer.h"
#include "models/datetime.h"
#include "platform/platform.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("core.version_manager");
    return instance;
}

constexpr double SECONDS_PER_DAY = 86400.0;
constexpr std::int64_t BYTES_PER_MB = 1024 * 1024;

std::string local_separators(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', LOCAL_SEPARATOR);
    return out;
}

}  // namespace

std::string version_file_name(std::string_view relative_path, std::string_view kind,
                              std::chrono::system_clock::time_point when) {
    const auto [dir, file_name] = naming::split_dir(relative_path);
    const auto [stem, ext] = naming::split_extension(file_name);
    std::string name;
    if (!dir.empty()) {
        name = local_separators(dir);
        name += LOCAL_SEPARATOR;
    }
    const std::string stamped = "_" + naming::local_stamp(when, '_') + "_" + std::string(kind);
    if (file_name.size() + stamped.size() > MAX_NAME_BYTES) {
        // The stamped name would pass the longest name a file system takes:
        // the versions of such a file live in a folder of the file's own name,
        // which always fits, each named by its stamp and kind alone.
        name.append(file_name) += LOCAL_SEPARATOR;
        return name.append(stamped);
    }
    name.append(stem).append(stamped).append(ext);
    return name;
}

std::optional<std::chrono::system_clock::time_point> version_kept_at(std::string_view file_name) {
    const std::string_view stem = naming::split_extension(naming::split_dir(file_name).second).first;
    // "_YYYYMMDD_HHMMSS_" and then the kind, up to the end of the stem.
    std::size_t kind_start = stem.size();
    while (kind_start > 0 && ((stem[kind_start - 1] >= 'a' && stem[kind_start - 1] <= 'z') ||
                              stem[kind_start - 1] == '-')) {
        --kind_start;
    }
    constexpr std::size_t STAMP = 17;  // "_YYYYMMDD_HHMMSS_"
    if (kind_start == stem.size() || kind_start < STAMP) {
        return std::nullopt;
    }
    const std::string_view stamp = stem.substr(kind_start - STAMP, STAMP);
    for (std::size_t i = 0; i < STAMP; ++i) {
        const bool underscore = i == 0 || i == 9 || i == 16;
        if (underscore ? stamp[i] != '_' : (stamp[i] < '0' || stamp[i] > '9')) {
            return std::nullopt;
        }
    }
    const std::string iso = fmt::format("{}-{}-{}T{}:{}:{}", stamp.substr(1, 4), stamp.substr(5, 2),
                                        stamp.substr(7, 2), stamp.substr(10, 2), stamp.substr(12, 2),
                                        stamp.substr(14, 2));
    try {
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parse_local_iso(iso));
    } catch (const InvalidArgumentError&) {
        return std::nullopt;  // digits that are no date, such as month 13
    }
}

std::string version_job_dir(std::string_view job_id, const std::optional<std::string>& base_dir) {
    return join_path(base_dir ? *base_dir : join_path(platform::app_data_dir(), {"versions"}), {job_id});
}

VersionManager::VersionManager(std::string job_id, std::optional<std::string> base_dir, int max_days,
                               int max_total_mb, Clock clock)
    : job_id_(std::move(job_id)),
      max_days_(max_days),
      max_total_mb_(max_total_mb),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      job_dir_(version_job_dir(job_id_, base_dir)) {
    local_.mkdir(job_dir_);
}

std::optional<std::string> VersionManager::backup_before_overwrite(BaseTransport& transport,
                                                                   const std::string& file_path,
                                                                   std::string_view relative_path,
                                                                   std::string_view kind) {
    try {
        if (!transport.exists(file_path)) {
            return std::nullopt;
        }
        const std::string layout = version_file_name(relative_path, kind, clock_());
        const std::string version_path = join_path(job_dir_, {layout});
        // Through a temporary name and a rename, so a copy that fails half way
        // never leaves a truncated file that looks like a good version.
        if (transport.is_remote()) {
            // Streamed by the transport's own copy: a multi-gigabyte remote
            // file never has to fit in memory.
            safe_copy(transport, file_path, local_, version_path);
        } else {
            // A local file is reached directly; the local copy keeps its times
            // and permission bits.
            safe_copy(local_, file_path, local_, version_path);
        }
        logger()->debug("버전 보관: {} → {}", relative_path, naming::split_dir(layout).second);
        return version_path;
    } catch (const std::exception& e) {
        logger()->warn("버전 보관 실패: {} - {}", relative_path, e.what());
    } catch (...) {
        logger()->warn("버전 보관 실패: {} - unknown error", relative_path);
    }
    return std::nullopt;
}

std::optional<std::string> VersionManager::backup_before_delete(BaseTransport& transport,
                                                                const std::string& file_path,
                                                                std::string_view relative_path) {
    return backup_before_overwrite(transport, file_path, relative_path, "deleted");
}

int VersionManager::cleanup() {
    struct Entry {
        std::string path;
        std::int64_t size;
        double kept;  // seconds since the epoch
    };
    std::vector<Entry> entries;
    std::int64_t total = 0;
    try {
        local_.walk_info(job_dir_, [&](WalkStep& step) {
            for (const FileInfo& file : step.files) {
                const auto kept = version_kept_at(file.path());
                entries.push_back({std::string(file.path()), file.size,
                                   kept ? std::chrono::duration<double>(kept->time_since_epoch()).count()
                                        : file.modified_time});
                total += file.size;
            }
            return true;
        });
    } catch (const std::exception&) {
        // Prune what was listed.
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.kept < b.kept; });

    const double now = std::chrono::duration<double>(clock_().time_since_epoch()).count();
    const double max_age = static_cast<double>(max_days_) * SECONDS_PER_DAY;
    const std::int64_t max_total = static_cast<std::int64_t>(max_total_mb_) * BYTES_PER_MB;
    int removed = 0;
    for (const Entry& entry : entries) {
        const bool too_old = max_days_ > 0 && now - entry.kept > max_age;
        const bool over_size = max_total_mb_ > 0 && total > max_total;
        if (!too_old && !over_size) {
            continue;
        }
        try {
            local_.remove(entry.path);
            total -= entry.size;
            ++removed;
        } catch (const std::exception&) {
        }
    }
    if (removed > 0) {
        logger()->info("버전 정리: {}개 파일 삭제 (job: {})", removed, job_id_);
    }
    return removed;
}

}  // namespace tw
