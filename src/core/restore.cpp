#include "core/restore.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "core/bandwidth_limiter.h"
#include "core/file_naming.h"
#include "core/safe_transfer.h"
#include "core/version_manager.h"
#include "data/execution_history.h"
#include "data/snapshot_store.h"
#include "data/sqlite.h"
#include "models/datetime.h"
#include "transport/factory.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("core.restore");
    return instance;
}

constexpr std::string_view DELTA_TEMP_SUFFIX = ".tarnwick.delta.tmp";
// The components of a path written with either separator, empty ones and
// "." dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !naming::is_separator(path[end]) && path[end] != '\\') {
            ++end;
        }
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

bool is_absolute_name(std::string_view path) noexcept {
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
        return true;
    }
    // "C:" and "C:\..." name a drive whatever system reads them.
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A relative path in the writing transport's notation.
std::string for_writer(std::string_view relative_path, char separator) {
    std::string out(relative_path);
    const char other = separator == '/' ? '\\' : '/';
    std::replace(out.begin(), out.end(), other, separator);
    return out;
}

bool in_scope(std::string_view relative_path, std::string_view scope) noexcept {
    return scope.empty() || relative_path == scope ||
           (relative_path.size() > scope.size() && relative_path.starts_with(scope) &&
            relative_path[scope.size()] == '/');
}

std::string stamp_text(std::chrono::system_clock::time_point when) {
    std::string text = format_local_iso(std::chrono::floor<std::chrono::seconds>(
        std::chrono::time_point_cast<std::chrono::microseconds>(when)));
    std::replace(text.begin(), text.end(), 'T', ' ');
    return text;
}

std::shared_ptr<BandwidthLimiter> make_limiter(const SyncProfile& profile, const RestoreOptions& options) {
    const int mb_per_second =
        profile.bandwidth_limit != 0 ? profile.bandwidth_limit : options.default_bandwidth_limit.value_or(0);
    return std::make_shared<BandwidthLimiter>(static_cast<std::int64_t>(mb_per_second) * 1048576);
}

std::optional<FileInfo> stat_if_present(BaseTransport& transport, const std::string& path) {
    try {
        return transport.stat(path);
    } catch (const NotFoundError&) {
        return std::nullopt;
    }
}

// Something that happened to a file on the first target, as a kept version
// or a run's logged action says it.
struct FileEvent {
    enum class What { KEPT_BEFORE_OVERWRITE, KEPT_BEFORE_DELETE, COPIED, UPDATED, DELETED };
    What what = What::COPIED;
    std::chrono::sys_seconds second;
    // Within one second a version comes before the action of its run (it is
    // kept first, the action logged after), versions by their sequence,
    // actions by their logged time.
    int rank = 0;
    int sequence = 1;
    DateTime exact;
    const KeptVersion* version = nullptr;

    bool removes() const { return what == What::KEPT_BEFORE_DELETE || what == What::DELETED; }
};

bool happened_before(const FileEvent& a, const FileEvent& b) {
    return std::tie(a.second, a.rank, a.sequence, a.exact, a.what) <
           std::tie(b.second, b.rank, b.sequence, b.exact, b.what);
}

// The copies, updates and deletions the runs of profile_id logged as done
// on their first target, per "/"-keyed path within `scope`. None when the
// database does not exist (no run was ever logged there).
std::map<std::string, std::vector<FileEvent>> logged_actions(const std::optional<std::string>& database_path,
                                                             const std::string& profile_id, std::string_view scope) {
    std::map<std::string, std::vector<FileEvent>> events;
    const std::string db_path = database_path ? *database_path : sqlite::default_database_path();
    std::error_code ec;
    if (!std::filesystem::exists(db_path, ec)) {
        return events;
    }
    static const std::map<std::string, FileEvent::What, std::less<>> KINDS = {
        {"copy", FileEvent::What::COPIED}, {"update", FileEvent::What::UPDATED}, {"delete", FileEvent::What::DELETED}};
    ExecutionHistory history(db_path);
    for (const ordered_json& run : history.get_executions(profile_id, std::numeric_limits<int>::max())) {
        for (const ordered_json& row : history.get_execution_actions(run.at("execution_id").get<std::string>(), "done")) {
            const ordered_json& index = row.at("target_index");
            const auto kind = KINDS.find(row.at("action_type").get<std::string>());
            if ((index.is_number_integer() && index.get<int>() != 0) || kind == KINDS.end()) {
                continue;
            }
            const std::string path = to_posix(row.at("relative_path").get<std::string>());
            if (unsafe_name_reason(path) || !in_scope(path, scope)) {
                continue;
            }
            FileEvent event;
            event.what = kind->second;
            try {
                event.exact = parse_local_iso(row.at("created_at").get<std::string>());
            } catch (const InvalidArgumentError&) {
                continue;  // no time, no place among the file's events
            }
            event.second = std::chrono::floor<std::chrono::seconds>(event.exact);
            event.rank = 1;
            events[path].push_back(event);
        }
    }
    return events;
}

}  // namespace

// ---------------------------------------------------------------- names

std::optional<std::string> unsafe_name_reason(std::string_view relative_path) {
    if (relative_path.empty()) {
        return "빈 이름";
    }
    if (relative_path.find('\0') != std::string_view::npos) {
        return "이름에 NUL 문자가 있음";
    }
    if (is_absolute_name(relative_path)) {
        return "절대 경로";
    }
    for (const std::string_view part : components(relative_path)) {
        if (part == "..") {
            return "'..'로 상위 폴더를 가리킴";
        }
    }
    return std::nullopt;
}

std::string checked_relative_path(std::string_view path) {
    const std::vector<std::string_view> parts = components(path);
    if (parts.empty() && !is_absolute_name(path)) {
        return "";  // "", "." or "./": the whole tree
    }
    if (const auto reason = unsafe_name_reason(path)) {
        throw RestoreRefusedError(fmt::format("안전하지 않은 경로: {} ({})", path, *reason));
    }
    std::string out;
    for (const std::string_view part : parts) {
        if (!out.empty()) {
            out += '/';
        }
        out.append(part);
    }
    return out;
}

std::chrono::system_clock::time_point parse_restore_time(std::string_view text) {
    // Exactly the two forms; parse_local_iso alone would also take a bare
    // date or fractions, which a user typing a time does not mean.
    const bool minute = text.size() == 16;
    if (!minute && text.size() != 19) {
        throw RestoreRefusedError(fmt::format("시각은 \"YYYY-MM-DD HH:MM\" 형식으로 적으세요: {}", text));
    }
    try {
        auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(parse_local_iso(text));
        return minute ? when + std::chrono::seconds(59) : when;
    } catch (const InvalidArgumentError&) {
        throw RestoreRefusedError(fmt::format("시각은 \"YYYY-MM-DD HH:MM\" 형식으로 적으세요: {}", text));
    }
}

// -------------------------------------------------------------- listing

VersionListing list_versions(const std::string& job_dir, std::string_view scope) {
    VersionListing listing;
    std::error_code ec;
    if (!std::filesystem::is_directory(job_dir, ec)) {
        return listing;
    }
    TransportFactory::local()->walk_info(job_dir, [&](WalkStep& step) {
        for (const FileInfo& file : step.files) {
            const std::string rel = to_posix(relative_path(file.path(), job_dir));
            if (rel.ends_with(TEMP_SUFFIX)) {
                continue;  // a version copy that was cut off
            }
            const auto [dir, name] = naming::split_dir(rel);
            auto parsed = parse_version_name(name);
            if (parsed && parsed->original_name.empty() && dir.empty()) {
                parsed.reset();  // no folder to name the file
            }
            std::string original = rel;
            if (parsed && parsed->original_name.empty()) {
                original = dir;  // the versions of a long name sit in a folder of that name
            } else if (parsed) {
                original = dir.empty() ? parsed->original_name : std::string(dir) + "/" + parsed->original_name;
            }
            if (!in_scope(original, scope)) {
                continue;
            }
            // The walk never enters a linked folder; a linked file would make
            // the restore read wherever it points.
            if (file.is_symlink || file.is_special) {
                listing.refused.push_back(
                    {rel, file.is_symlink ? "링크는 따라가지 않습니다" : "일반 파일이 아닙니다"});
                continue;
            }
            if (!parsed) {
                continue;  // not a version (a file put there by hand)
            }
            KeptVersion v;
            v.relative_path = std::move(original);
            v.kind = parsed->kind;
            v.kept_at = parsed->kept_at;
            v.sequence = parsed->sequence;
            v.size = file.size;
            v.modified_time = file.modified_time;
            v.version_path = std::string(file.path());
            listing.versions.push_back(std::move(v));
        }
        return true;
    });
    std::sort(listing.versions.begin(), listing.versions.end(), [](const KeptVersion& a, const KeptVersion& b) {
        if (a.kept_at != b.kept_at) {
            return a.kept_at > b.kept_at;
        }
        if (a.relative_path != b.relative_path) {
            return a.relative_path < b.relative_path;
        }
        if (a.sequence != b.sequence) {
            return a.sequence > b.sequence;
        }
        return a.kind < b.kind;
    });
    for (std::size_t i = 0; i < listing.versions.size(); ++i) {
        listing.versions[i].number = static_cast<int>(i + 1);
    }
    std::sort(listing.refused.begin(), listing.refused.end(),
              [](const RefusedEntry& a, const RefusedEntry& b) { return a.name < b.name; });
    return listing;
}

// -------------------------------------------------------------- summary

int RestoreSummary::count(RestoreStatus status) const {
    return static_cast<int>(
        std::count_if(items.begin(), items.end(), [&](const RestoreItem& item) { return item.status == status; }));
}

std::int64_t RestoreSummary::bytes(RestoreStatus status) const {
    std::int64_t total = 0;
    for (const RestoreItem& item : items) {
        if (item.status == status) {
            total += item.size;
        }
    }
    return total;
}

// ------------------------------------------------------------- restorer

struct Restorer::Candidate {
    std::string relative_path;  // "/"-keyed
    std::string path;           // on the reading side
    std::int64_t size = 0;
    double modified_time = 0.0;
    bool on_target = false;
};

struct Restorer::Written {
    bool known = false;
    std::int64_t size = 0;
    double mtime = 0.0;
};

Restorer::Restorer(SyncProfile profile, RestoreOptions options)
    : profile_(std::move(profile)),
      options_(std::move(options)),
      job_dir_(version_job_dir(profile_.id, options_.versions_dir)),
      limiter_(make_limiter(profile_, options_)) {
    // The id names the profile's folder under the versions folder; one that
    // would climb out of it is no id this program wrote.
    if (profile_.id.empty() || profile_.id == "." || unsafe_name_reason(profile_.id) ||
        profile_.id.find_first_of("/\\") != std::string::npos) {
        throw RestoreRefusedError(fmt::format("프로필 id를 버전 폴더 이름으로 쓸 수 없습니다: {}", profile_.id));
    }
}

VersionListing Restorer::versions(std::string_view path) const {
    return list_versions(job_dir_, checked_relative_path(path));
}

std::unique_ptr<BaseTransport> Restorer::_make(const SyncEndpoint& endpoint, const std::string& label) const {
    return options_.make_transport ? options_.make_transport(endpoint, label)
                                   : TransportFactory::create(endpoint, label);
}

std::vector<Restorer::Candidate> Restorer::_from_versions(const RestoreRequest& request,
                                                          RestoreSummary& summary) const {
    VersionListing listing = list_versions(job_dir_, request.path);
    _refuse_listed(listing, summary);
    const std::string what = request.path.empty() ? "(전체)" : request.path;
    if (listing.versions.empty()) {
        if (!summary.items.empty()) {
            return {};
        }
        throw RestoreRefusedError("보관된 버전이 없습니다: " + what);
    }
    auto candidate_of = [](const KeptVersion& v) {
        return Candidate{v.relative_path, v.version_path, v.size, v.modified_time, false};
    };
    std::vector<Candidate> chosen;
    if (request.version_number) {
        const int n = *request.version_number;
        if (n < 1 || n > static_cast<int>(listing.versions.size())) {
            throw RestoreRefusedError(
                fmt::format("버전 번호 {}이(가) 목록에 없습니다 (1–{}): {}", n, listing.versions.size(), what));
        }
        chosen.push_back(candidate_of(listing.versions[static_cast<std::size_t>(n - 1)]));
        return chosen;
    }
    // Newest first, so the first version met of each file is the one.
    std::set<std::string> seen;
    for (const KeptVersion& v : listing.versions) {
        if (seen.insert(v.relative_path).second) {
            chosen.push_back(candidate_of(v));
        }
    }
    return chosen;
}

void Restorer::_refuse_listed(VersionListing& listing, RestoreSummary& summary) {
    for (RefusedEntry& refused : listing.refused) {
        RestoreItem item;
        item.status = RestoreStatus::REFUSED;
        item.relative_path = std::move(refused.name);
        item.message = std::move(refused.reason);
        summary.items.push_back(std::move(item));
    }
}

std::vector<Restorer::Candidate> Restorer::_from_target(BaseTransport& target, const std::string& root,
                                                        const std::string& scope, RestoreSummary& summary,
                                                        TargetUse use) const {
    const std::string base = scope.empty() ? root : target.join_path(root, for_writer(scope, target.separator()));
    std::vector<Candidate> found;
    auto refuse = [&](std::string name, std::string reason) {
        logger()->warn("복원 거부: {} - {}", name, reason);
        RestoreItem item;
        item.status = RestoreStatus::REFUSED;
        item.relative_path = std::move(name);
        item.message = std::move(reason);
        summary.items.push_back(std::move(item));
    };
    // Runs never put a link or a special file on a target: as the backup's
    // current copies, one stands for nothing and is passed over. Asked for
    // the target's files themselves, it is refused.
    auto not_a_file = [&](const std::string& key, bool is_symlink) {
        if (use == TargetUse::CURRENT_COPIES) {
            logger()->debug("타겟의 링크·특수 파일은 백업 사본이 아님: {}", key);
        } else {
            refuse(key, is_symlink ? "링크는 따라가지 않습니다" : "일반 파일이 아닙니다");
        }
    };
    if (!scope.empty()) {
        if (const auto info = stat_if_present(target, base)) {
            if (info->is_symlink || info->is_special) {
                not_a_file(scope, info->is_symlink);
                return found;
            }
            if (!info->is_directory) {
                found.push_back(Candidate{scope, base, info->size, info->modified_time, true});
                return found;
            }
        }
    }
    try {
        target.walk_info(base, [&](WalkStep& step) {
            for (const FileInfo& file : step.files) {
                const std::string rel = target.relative_path(file.path(), base);
                // A listing is the server's word: an entry must name a file
                // below the folder that was listed, or it is not followed.
                if (const auto reason = unsafe_name_reason(rel)) {
                    refuse(std::string(file.path()), *reason);
                    continue;
                }
                const std::string key = scope.empty() ? to_posix(rel) : scope + "/" + to_posix(rel);
                if (file.is_symlink || file.is_special) {
                    not_a_file(key, file.is_symlink);
                    continue;
                }
                if (key.ends_with(TEMP_SUFFIX) || key.ends_with(DELTA_TEMP_SUFFIX)) {
                    continue;  // a transfer some run left unfinished
                }
                found.push_back(Candidate{key, std::string(file.path()), file.size, file.modified_time, true});
            }
            return true;
        });
    } catch (const NotFoundError&) {
        // Nothing there; said below.
    }
    if (use == TargetUse::WHOLE && found.empty() && summary.items.empty()) {
        throw RestoreRefusedError("타겟에 복원할 파일이 없습니다: " + base);
    }
    return found;
}

std::vector<Restorer::Candidate> Restorer::_at_time(const RestoreRequest& request, BaseTransport* target,
                                                    const std::string& target_root, RestoreSummary& summary) const {
    using What = FileEvent::What;
    const auto at = *request.at;
    VersionListing listing = list_versions(job_dir_, request.path);
    _refuse_listed(listing, summary);

    std::map<std::string, std::vector<FileEvent>> events =
        logged_actions(options_.database_path, profile_.id, request.path);
    for (const KeptVersion& v : listing.versions) {
        // A restored-over version held the source's file, never the backup's.
        if (v.kind != "overwrite" && v.kind != "deleted") {
            continue;
        }
        FileEvent event;
        event.what = v.kind == "deleted" ? What::KEPT_BEFORE_DELETE : What::KEPT_BEFORE_OVERWRITE;
        event.second = std::chrono::floor<std::chrono::seconds>(v.kept_at);
        event.sequence = v.sequence;
        event.version = &v;
        events[v.relative_path].push_back(event);
    }
    std::map<std::string, Candidate> current;
    if (target != nullptr) {
        for (Candidate& c : _from_target(*target, target_root, request.path, summary, TargetUse::CURRENT_COPIES)) {
            events[c.relative_path];
            current.emplace(c.relative_path, std::move(c));
        }
    }

    std::vector<Candidate> chosen;
    for (auto& [path, happened] : events) {
        std::stable_sort(happened.begin(), happened.end(), happened_before);
        const auto after =
            std::find_if(happened.begin(), happened.end(), [&](const FileEvent& e) { return e.second > at; });
        // Whether the backup held the file at `at`: as the last thing before
        // says; else as the first thing after implies (only a first copy
        // means it was not there yet); else as the target holds it now.
        bool held = false;
        if (after != happened.begin()) {
            held = !std::prev(after)->removes();
        } else if (after != happened.end()) {
            held = after->what != What::COPIED;
        } else {
            held = current.contains(path);
        }
        if (!held) {
            continue;
        }
        // What it held then was kept by the first version after `at` — unless
        // a copy, deletion or update replaced it before any version was kept.
        // The row of an overwrite whose version came just before is that
        // same change (the version may fall in the second before), and a
        // two-way run's update may have gone to the source, leaving the
        // target as it was: neither replaced anything unkept.
        const FileEvent* kept = nullptr;
        bool replaced_unkept = false;
        for (auto it = after; it != happened.end() && kept == nullptr && !replaced_unkept; ++it) {
            if (it->version != nullptr) {
                kept = &*it;
            } else if (it->what == What::UPDATED) {
                const bool logs_kept_overwrite =
                    it != happened.begin() && std::prev(it)->what == What::KEPT_BEFORE_OVERWRITE;
                replaced_unkept = !logs_kept_overwrite && profile_.sync_mode != SyncMode::TWO_WAY;
            } else {
                replaced_unkept = it->what == What::COPIED || it->what == What::DELETED;
            }
        }
        if (kept != nullptr) {
            const KeptVersion& v = *kept->version;
            chosen.push_back(Candidate{v.relative_path, v.version_path, v.size, v.modified_time, false});
        } else if (const auto now = current.find(path); !replaced_unkept && now != current.end()) {
            chosen.push_back(now->second);
        } else {
            RestoreItem item;
            item.status = RestoreStatus::FAILED;
            item.relative_path = path;
            item.message = fmt::format("{}의 내용이 남아 있지 않습니다: 그 뒤 버전 없이 지워지거나 바뀌었습니다",
                                       stamp_text(at));
            logger()->warn("복원 실패: {} - {}", path, item.message);
            summary.items.push_back(std::move(item));
        }
    }
    if (chosen.empty() && summary.items.empty()) {
        throw RestoreRefusedError(fmt::format("{}에 백업에 있던 파일이 없습니다: {}", stamp_text(at),
                                              request.path.empty() ? "(전체)" : request.path));
    }
    return chosen;
}

void Restorer::_restore_one(const Candidate& c, BaseTransport& reader, BaseTransport& writer, const std::string& root,
                            bool dry_run, RestoreItem& item, Written& written) {
    item.relative_path = c.relative_path;
    item.from = c.path;
    item.size = c.size;
    item.destination = writer.join_path(root, for_writer(c.relative_path, writer.separator()));
    try {
        // Every folder on the way and the file itself: a link among them
        // would carry the write somewhere else.
        const std::vector<std::string_view> parts = components(c.relative_path);
        std::string prefix;
        for (const std::string_view part : parts) {
            if (!prefix.empty()) {
                prefix += '/';
            }
            prefix.append(part);
            const auto info = stat_if_present(writer, writer.join_path(root, for_writer(prefix, writer.separator())));
            if (!info) {
                break;  // nothing further exists yet
            }
            if (info->is_symlink) {
                item.status = RestoreStatus::REFUSED;
                item.message = fmt::format("쓰는 경로에 링크가 있습니다: {}", prefix);
                logger()->warn("복원 거부: {} - {}", c.relative_path, item.message);
                return;
            }
        }

        const auto existing = stat_if_present(writer, item.destination);
        if (existing) {
            if (existing->is_directory || existing->is_special) {
                item.status = RestoreStatus::FAILED;
                item.message = "그 자리에 파일이 아닌 항목이 있어 복원하지 않았습니다";
                return;
            }
            if (existing->size == c.size && c.modified_time > 0 &&
                std::abs(existing->modified_time - c.modified_time) <= 1.0) {
                item.status = RestoreStatus::UNCHANGED;
                return;
            }
            item.replaces = true;
        }
        if (dry_run) {
            item.status = RestoreStatus::PLANNED;
            return;
        }
        if (item.replaces) {
            if (!version_manager_) {
                // No limits: they only steer cleanup(), which a restore never runs.
                version_manager_ =
                    std::make_unique<VersionManager>(profile_.id, options_.versions_dir, 0, 0, options_.clock);
            }
            item.kept_as = version_manager_->backup_before_overwrite(writer, item.destination, c.relative_path,
                                                                     RESTORED_OVER_KIND);
            if (!item.kept_as) {
                item.status = RestoreStatus::FAILED;
                item.message = "기존 파일을 버전으로 보관하지 못해 덮어쓰지 않았습니다";
                return;
            }
        }

        std::int64_t reported = 0;
        const ProgressFn progress = [&](std::int64_t done, std::int64_t) {
            if (done > reported) {
                limiter_->consume(done - reported);
            }
            reported = done;
        };
        with_retry(
            [&] {
                reported = 0;
                return safe_copy(reader, c.path, writer, item.destination, c.size, progress);
            },
            options_.retry, c.relative_path);
        if (c.modified_time > 0) {
            try {
                writer.set_modified_time(item.destination, c.modified_time);
            } catch (const std::exception& e) {
                logger()->debug("복원 후 시각 설정 실패: {} — {}", c.relative_path, e.what());
            }
        }
        try {
            const FileInfo now = writer.stat(item.destination);
            written = Written{true, now.size, now.modified_time};
        } catch (const std::exception& e) {
            logger()->debug("복원 후 상태 확인 실패: {} — {}", c.relative_path, e.what());
        }
        item.status = RestoreStatus::RESTORED;
        logger()->info("복원: {} ← {}", c.relative_path, c.path);
    } catch (const std::exception& e) {
        item.status = RestoreStatus::FAILED;
        item.message = e.what();
        logger()->error("복원 실패: {} - {}", c.relative_path, e.what());
    }
}

// A restored file is an edit made on the source. Left as they are, the
// stored pairs could make the next run undo it: a target that lost the file
// since the last run would count as "deleted on the target", which is never
// carried back, and the restored file would stay a conflict. So, per target
// that has stored state:
// - the target the files came from agrees with the source on them now: both
//   rows say what each side holds, and the next run copies nothing;
// - every other target: the source row goes (the file is new or changed on
//   the source), and so does the target row when that target no longer holds
//   the file; a target still holding its agreed copy keeps its row, so the
//   next run sees "changed on the source only" and updates it.
void Restorer::_settle_agreed_state(const RestoreRequest& request, BaseTransport* from_target,
                                    const std::vector<Candidate>& candidates, const std::vector<RestoreItem>& items,
                                    const std::vector<Written>& written, RestoreSummary& summary) {
    std::vector<std::size_t> restored;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].status == RestoreStatus::RESTORED) {
            restored.push_back(i);
        }
    }
    if (restored.empty()) {
        return;
    }
    SnapshotStore store(options_.database_path);
    const std::vector<SyncEndpoint> active = profile_.active_targets();
    for (std::size_t t = 0; t < active.size(); ++t) {
        const int index = static_cast<int>(t);
        try {
            if (!store.has_snapshot(profile_.id, index)) {
                continue;  // never run: the first run compares the sides as they are
            }
            std::vector<SnapshotEntry> source_upserts;
            std::vector<SnapshotEntry> target_upserts;
            std::vector<std::string> source_removals;
            std::vector<std::string> target_removals;
            if (from_target != nullptr && request.from_target == index) {
                for (const std::size_t i : restored) {
                    const Candidate& c = candidates[i];
                    if (written[i].known) {
                        source_upserts.push_back({c.relative_path, written[i].size, written[i].mtime, "", false});
                        target_upserts.push_back({c.relative_path, c.size, c.modified_time, "", false});
                    } else {
                        source_removals.push_back(c.relative_path);
                    }
                }
            } else {
                const SnapshotIndex agreed_target = store.load_index(profile_.id, index, "target");
                std::vector<std::string> to_check;
                for (const std::size_t i : restored) {
                    source_removals.push_back(candidates[i].relative_path);
                    if (agreed_target.find(candidates[i].relative_path) != nullptr) {
                        to_check.push_back(candidates[i].relative_path);
                    }
                }
                if (!to_check.empty()) {
                    std::unique_ptr<BaseTransport> target = _make(active[t], fmt::format("Target-{}", index));
                    try {
                        target->connect();
                        for (const std::string& key : to_check) {
                            if (!target->exists(
                                    target->join_path(active[t].path, for_writer(key, target->separator())))) {
                                target_removals.push_back(key);
                            }
                        }
                    } catch (const std::exception& e) {
                        target->disconnect();
                        summary.warnings.push_back(
                            fmt::format("타겟 {}을(를) 확인하지 못했습니다({}): 그 타겟에서 지워진 파일은 다음 실행에서 "
                                        "충돌로 남을 수 있습니다",
                                        index, e.what()));
                    }
                    target->disconnect();
                }
            }
            store.update_snapshot(profile_.id, index, "source", source_upserts, source_removals);
            store.update_snapshot(profile_.id, index, "target", target_upserts, target_removals);
        } catch (const std::exception& e) {
            summary.warnings.push_back(fmt::format("타겟 {}의 동기화 상태를 갱신하지 못했습니다: {}", index, e.what()));
        }
    }
    for (const std::string& warning : summary.warnings) {
        logger()->warn("{}", warning);
    }
}

RestoreSummary Restorer::restore(const RestoreRequest& given) {
    RestoreRequest request = given;
    request.path = checked_relative_path(given.path);
    const int chosen = (request.version_number ? 1 : 0) + (request.at ? 1 : 0) + (request.from_target ? 1 : 0);
    if (chosen > 1) {
        throw RestoreRefusedError("--version, --at, --from-target 중 하나만 쓸 수 있습니다");
    }
    const std::vector<SyncEndpoint> active = profile_.active_targets();
    if (request.from_target && (*request.from_target < 0 || *request.from_target >= static_cast<int>(active.size()))) {
        throw RestoreRefusedError(
            active.empty() ? fmt::format("타겟 {}이(가) 없습니다: 활성 타겟이 없습니다", *request.from_target)
                           : fmt::format("타겟 {}이(가) 없습니다 (활성 타겟 0–{})", *request.from_target,
                                         active.size() - 1));
    }
    // With nothing chosen: the newest versions, or the first target's copy
    // when no version of that path was ever kept.
    if (chosen == 0 && !active.empty() && list_versions(job_dir_, request.path).versions.empty()) {
        request.from_target = 0;
    }

    RestoreSummary summary;
    std::vector<Candidate> candidates;
    std::unique_ptr<BaseTransport> target;
    const std::unique_ptr<BaseTransport> versions_reader = TransportFactory::local();
    if (request.from_target) {
        const SyncEndpoint& endpoint = active[static_cast<std::size_t>(*request.from_target)];
        target = _make(endpoint, fmt::format("Target-{}", *request.from_target));
        target->connect();
        summary.origin = fmt::format("타겟 {} ({})", *request.from_target, endpoint.display_name());
        candidates = _from_target(*target, endpoint.path, request.path, summary, TargetUse::WHOLE);
    } else if (request.at) {
        // The backup at that time is the first target's, as the plain restore
        // falls back to: its current copies hold what no version kept since.
        summary.origin = job_dir_;
        std::string root;
        if (!active.empty()) {
            target = _make(active[0], "Target-0");
            target->connect();
            root = active[0].path;
            summary.origin += fmt::format(" + 타겟 0 ({})", active[0].display_name());
        }
        candidates = _at_time(request, target.get(), root, summary);
    } else {
        summary.origin = job_dir_;
        candidates = _from_versions(request, summary);
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.relative_path < b.relative_path; });

    std::unique_ptr<BaseTransport> writer;
    std::string root;
    if (request.into_dir) {
        writer = TransportFactory::local("Local:" + *request.into_dir);
        root = *request.into_dir;
    } else {
        writer = _make(profile_.source, "Source");
        writer->connect();
        root = profile_.source.path;
    }
    summary.destination = root;

    std::vector<RestoreItem> items(candidates.size());
    std::vector<Written> written(candidates.size());
    try {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            BaseTransport& reader = candidates[i].on_target ? *target : *versions_reader;
            _restore_one(candidates[i], reader, *writer, root, request.dry_run, items[i], written[i]);
        }
        if (!request.dry_run && !request.into_dir) {
            _settle_agreed_state(request, target.get(), candidates, items, written, summary);
        }
    } catch (...) {
        writer->disconnect();
        if (target) {
            target->disconnect();
        }
        throw;
    }
    writer->disconnect();
    if (target) {
        target->disconnect();
    }
    // Refused listing entries first, then the files in path order.
    for (RestoreItem& item : items) {
        summary.items.push_back(std::move(item));
    }
    return summary;
}

}  // namespace tw
