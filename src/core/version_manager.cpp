#include "core/version_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/file_naming.h"
#include "core/safe_transfer.h"
#include "models/datetime.h"
#include "models/uuid.h"
#include "platform/platform.h"
#include "transport/factory.h"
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

// Errors of a file system that has no hard links (FAT, some network shares).
bool links_unsupported(const std::error_code& ec) {
    return ec == std::errc::operation_not_supported || ec == std::errc::function_not_supported ||
           ec == std::errc::operation_not_permitted;
}

// Creates `path` empty, failing rather than opening an existing file: false
// when something already has that name.
bool create_exclusively(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wx");
    if (file != nullptr) {
        std::fclose(file);
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    throw_errno(errno, path);
}

}  // namespace

std::string version_file_name(std::string_view relative_path, std::string_view kind,
                              std::chrono::system_clock::time_point when, int sequence) {
    const auto [dir, file_name] = naming::split_dir(relative_path);
    const auto [stem, ext] = naming::split_extension(file_name);
    std::string name;
    if (!dir.empty()) {
        name = local_separators(dir);
        name += LOCAL_SEPARATOR;
    }
    std::string stamped = "_" + naming::local_stamp(when, '_') + "_" + std::string(kind);
    if (sequence > 1) {
        stamped += "_" + std::to_string(sequence);
    }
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

std::optional<VersionName> parse_version_name(std::string_view file_name) {
    const auto [whole_stem, ext] = naming::split_extension(naming::split_dir(file_name).second);
    std::string_view stem = whole_stem;
    VersionName parsed;
    // "_{sequence}" after the kind, on later versions of one second. A name
    // that ends in digits is nothing else: the kind is letters and dashes.
    std::size_t digits = 0;
    while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' && stem[stem.size() - 1 - digits] <= '9') {
        ++digits;
    }
    if (digits > 0) {
        constexpr std::size_t MAX_SEQUENCE_DIGITS = 9;  // fits an int
        if (digits > MAX_SEQUENCE_DIGITS || digits == stem.size() || stem[stem.size() - 1 - digits] != '_') {
            return std::nullopt;
        }
        parsed.sequence = std::stoi(std::string(stem.substr(stem.size() - digits)));
        stem.remove_suffix(digits + 1);
    }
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
        parsed.kept_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(parse_local_iso(iso));
    } catch (const InvalidArgumentError&) {
        return std::nullopt;  // digits that are no date, such as month 13
    }
    parsed.kind = std::string(stem.substr(kind_start));
    parsed.original_name = std::string(stem.substr(0, kind_start - STAMP)).append(ext);
    return parsed;
}

std::optional<std::chrono::system_clock::time_point> version_kept_at(std::string_view file_name) {
    if (auto parsed = parse_version_name(file_name)) {
        return parsed->kept_at;
    }
    return std::nullopt;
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
      job_dir_(version_job_dir(job_id_, base_dir)),
      local_(TransportFactory::local()) {
    local_->mkdir(job_dir_);
}

std::optional<std::string> VersionManager::backup_before_overwrite(BaseTransport& transport,
                                                                   const std::string& file_path,
                                                                   std::string_view relative_path,
                                                                   std::string_view kind) {
    try {
        if (!transport.exists(file_path)) {
            return std::nullopt;
        }
        const auto when = clock_();
        // The copy is made under a name no other copy uses, whole, before it
        // gets a version name: several workers (or a run and a restore) may
        // keep versions of one file in one second, and a copy that fails half
        // way must never look like a good version.
        const std::string first_name = version_file_name(relative_path, kind, when);
        const std::string_view folder = naming::split_dir(first_name).first;
        const std::string staging = join_path(folder.empty() ? job_dir_ : join_path(job_dir_, {folder}),
                                              {"." + new_uuid() + std::string(TEMP_SUFFIX)});
        try {
            if (transport.is_remote()) {
                // Streamed by the transport's own copy: a multi-gigabyte remote
                // file never has to fit in memory.
                safe_copy(transport, file_path, *local_, staging);
            } else {
                // A local file is reached directly; the local copy keeps its times
                // and permission bits.
                safe_copy(*local_, file_path, *local_, staging);
            }
            const std::string version_path = _claim_name(staging, relative_path, kind, when);
            logger()->debug("버전 보관: {} → {}", relative_path, naming::split_dir(version_path).second);
            return version_path;
        } catch (...) {
            remove_temp_file(*local_, staging);
            throw;
        }
    } catch (const std::exception& e) {
        logger()->warn("버전 보관 실패: {} - {}", relative_path, e.what());
    } catch (...) {
        logger()->warn("버전 보관 실패: {} - unknown error", relative_path);
    }
    return std::nullopt;
}

std::string VersionManager::_claim_name(const std::string& staging, std::string_view relative_path,
                                        std::string_view kind, std::chrono::system_clock::time_point when) {
    // Far beyond any real second of one file; only a broken file system
    // answers "exists" this often.
    constexpr int MAX_SEQUENCE = 100000;
    for (int sequence = 1; sequence <= MAX_SEQUENCE; ++sequence) {
        const std::string path = join_path(job_dir_, {version_file_name(relative_path, kind, when, sequence)});
        if (sequence > 1) {
            // A counter can push a long name into the folder form, whose
            // folder may not exist yet.
            local_->mkdir(std::string(naming::split_dir(path).first));
        }
        // A link never replaces an existing name, so no two workers or
        // processes can end up with one name; the copy appears whole.
        std::error_code ec;
        std::filesystem::create_hard_link(staging, path, ec);
        if (!ec) {
            try {
                local_->remove(staging);
            } catch (const std::exception& e) {
                // The version is in place; a leftover temporary name is pruned later.
                logger()->debug("임시파일 정리 실패: {} - {}", staging, e.what());
            }
            return path;
        }
        if (ec == std::errc::file_exists) {
            continue;
        }
        if (!links_unsupported(ec)) {
            throw_platform_error(ec.value(), staging, path);
        }
        // Without hard links the name is claimed by creating it exclusively,
        // and the copy then renamed over the empty claim.
        if (!create_exclusively(path)) {
            continue;
        }
        try {
            local_->rename(staging, path);
        } catch (...) {
            remove_temp_file(*local_, path);
            throw;
        }
        return path;
    }
    throw IoError(fmt::format("버전 이름을 정하지 못했습니다: {} ({}개가 이미 있음)", relative_path, MAX_SEQUENCE));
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
        local_->walk_info(job_dir_, [&](WalkStep& step) {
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
            local_->remove(entry.path);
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
