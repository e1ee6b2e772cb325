#include "core/sync_engine.h"

#include <algorithm>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "core/delta_transfer.h"
#include "core/folder_overlap.h"
#include "core/safe_transfer.h"
#include "core/sync_planner.h"
#include "core/target_executor.h"
#include "utils/json_io.h"
#include "transport/factory.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"
#include "utils/thread_pool.h"
#include "platform/platform.h"

namespace tw {

namespace {

bool is_transfer_temporary(std::string_view name) {
    return name.ends_with(TEMP_SUFFIX) || name.ends_with(DELTA_TEMP_SUFFIX);
}

const auto& logger() {
    static const auto instance = log::get("core.sync_engine");
    return instance;
}

// Profile ids some engine of this process is running now.
std::mutex g_active_lock;
std::set<std::string> g_active_profiles;

constexpr std::size_t MAX_TARGET_SCANS = 8;
constexpr std::size_t LARGE_SCAN_FILES = 300000;

std::string with_thousands(std::int64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    const std::size_t lead = digits.size() % 3;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (i - lead) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a stored pair is tied to: the kind of target and where it points.
// Secrets and tuning settings are left out, so that changing a password
// does not make a target look new.
std::string target_identity(const SyncEndpoint& endpoint) {
    ordered_json identity = ordered_json::object();
    identity["type"] = std::string(to_string(endpoint.type));
    identity["path"] = endpoint.path;
    identity["connection"] = endpoint.connection_id.value_or("");
    for (const char* key : {"host", "port", "bucket", "prefix", "endpoint_url", "endpoint", "url", "remote", "path"}) {
        if (const auto it = endpoint.cloud_config.find(key); it != endpoint.cloud_config.end()) {
            identity["cloud_" + std::string(key)] = *it;
        }
    }
    return identity.dump();
}

// A folder the walk could not list: logged, and kept where the caller wants
// the list.
void note_unlisted(const std::string& relative, std::string_view side, std::vector<std::string>* unlisted) {
    logger()->error("폴더를 읽지 못함 ({}): {} — 이 실행에서는 삭제하지 않습니다", side,
                    relative.empty() ? "/" : relative);
    if (unlisted != nullptr) {
        unlisted->push_back(relative);
    }
}

// The program's own folders (data, database, versions) that lie inside a
// local source, as paths below it. Said once per source in the log.
std::vector<std::string> own_folders_below(const SyncEndpoint& source, const std::string& root,
                                           const SyncEngineOptions& options) {
    std::vector<std::string> below;
    if (source.type != EndpointType::LOCAL) {
        return below;
    }
    std::vector<std::string> own{platform::app_data_dir()};
    if (options.database_path) {
        own.push_back(std::filesystem::path(*options.database_path).parent_path().string());
    }
    if (options.versions_dir) {
        own.push_back(*options.versions_dir);
    }
    for (const std::string& folder : own) {
        std::string relative;
        if (!folder.empty() && folder_overlap(root, folder, &relative) == FolderOverlap::TARGET_INSIDE_SOURCE) {
            below.push_back(std::move(relative));
        }
    }
    if (!below.empty()) {
        static std::mutex said_mutex;
        static std::set<std::string> said;
        std::lock_guard lock(said_mutex);
        if (said.insert(root).second) {
            logger()->info("프로그램 자신의 데이터 폴더는 백업에서 제외합니다: {}", fmt::join(below, ", "));
        }
    }
    return below;
}

std::shared_ptr<BandwidthLimiter> make_limiter(const SyncProfile& profile, const SyncEngineOptions& options) {
    int mb_per_second = profile.bandwidth_limit;
    if (mb_per_second == 0) {
        mb_per_second = options.default_bandwidth_limit.value_or(0);
    }
    return std::make_shared<BandwidthLimiter>(static_cast<std::int64_t>(mb_per_second) * 1048576);
}

}  // namespace

SyncEngine::SyncEngine(SyncProfile profile, std::shared_ptr<ExecutionHistory> history, SyncEngineOptions options)
    : profile_(std::move(profile)),
      options_(std::move(options)),
      history_(std::move(history)),
      limiter_(make_limiter(profile_, options_)),
      delete_protection_(profile_.max_delete_ratio),
      version_manager_(profile_.versioning_enabled
                           ? std::make_unique<VersionManager>(profile_.id, options_.versions_dir)
                           : nullptr),
      snapshot_store_(options_.database_path),
      retry_policy_(options_.retry),
      progress_(EventBus::instance(), profile_.id, profile_.name) {
    // Retry waits end early when the run is cancelled, so a stop is not held
    // up by a back-off that can no longer help.
    if (!retry_policy_.sleep) {
        retry_policy_.sleep = [this](double seconds) { _interruptible_sleep(seconds); };
    }
}

SyncEngine::~SyncEngine() {
    if (monitor_) {
        monitor_->stop();
    }
    _teardown_transports();
}

bool SyncEngine::is_profile_running(const std::string& profile_id) {
    std::lock_guard lock(g_active_lock);
    return g_active_profiles.contains(profile_id);
}

void SyncEngine::cancel() {
    {
        std::lock_guard lock(cancel_mutex_);
        cancelled_ = true;
    }
    cancel_cv_.notify_all();
}

void SyncEngine::_interruptible_sleep(double seconds) {
    std::unique_lock lock(cancel_mutex_);
    cancel_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return cancelled_.load(); });
}

ordered_json SyncEngine::stats() const {
    return progress_.stats();
}

// ---------------------------------------------------------------- the run

SyncResult SyncEngine::run() {
    SyncResult result;
    result.profile_id = profile_.id;
    result.profile_name = profile_.name;
    result.start_time = now();
    progress_.reset(*result.start_time);
    // A cancel that arrives before run() (the container lists an engine
    // before starting it, and a page may stop it then) belongs to this run;
    // the flag is cleared when the run ends, so the engine can run again.
    struct ClearCancelOnExit {
        SyncEngine& engine;
        ~ClearCancelOnExit() {
            std::lock_guard lock(engine.cancel_mutex_);
            engine.cancelled_ = false;
        }
    } clear_cancel{*this};

    {
        std::lock_guard lock(g_active_lock);
        if (g_active_profiles.contains(profile_.id)) {
            logger()->warn("이미 실행 중인 백업 — 중복 실행 건너뜀: {}", profile_.name);
            progress_.run_error("이미 실행 중인 백업입니다 (중복 실행 방지).");
            return result;
        }
        g_active_profiles.insert(profile_.id);
    }

    auto fail = [&](const std::string& error) {
        logger()->error("동기화 실패: {}", error);
        result.error = error;
        result.end_time = now();
        ExecutionTotals totals;
        totals.status = "failed";
        totals.error_count = 1;
        _finish_history(totals);
        progress_.run_error(error);
    };
    // Every temporary file of the run is gone when run() returns (each write
    // removes its own, whether it succeeds or fails), so its journal goes too.
    // The data folder is where the run's database lives.
    inflight_ = std::make_unique<InflightJournal>(
        std::filesystem::path(snapshot_store_.db_path()).parent_path().string(), profile_.id);
    try {
        _run_steps(result);
    } catch (const std::exception& error) {
        fail(error.what());
    } catch (...) {
        fail("알 수 없는 오류");
    }

    if (monitor_) {
        monitor_->stop();
        monitor_.reset();
    }
    _teardown_transports();
    action_log_.reset();
    inflight_->finish();
    inflight_.reset();
    {
        std::lock_guard lock(g_active_lock);
        g_active_profiles.erase(profile_.id);
    }
    // One end for every run that began, finished, cancelled or failed alike,
    // so that a reader never waits for an end that another event implied.
    progress_.run_completed(result);
    return result;
}

// Steps after the duplicate-run guard. Returns normally for the exits that
// report themselves (unreachable source, cancelled after the scan); throws
// for everything else, which run() reports as a failed run.
void SyncEngine::_run_steps(SyncResult& result) {
    const auto active = profile_.active_targets();
    if (history_) {
        execution_id_ = history_->start_execution(profile_.id, profile_.name, "manual",
                                                  static_cast<int>(active.size()));
        action_log_ = std::make_unique<ActionLogBuffer>(*history_, *execution_id_);
    }
    progress_.run_started(active.size());
    // Refused before any transport is opened: scanning such a pair is where
    // the damage starts.
    if (const auto overlap = _overlap_problem()) {
        const auto& [index, message] = *overlap;
        _refuse_run(result, index, fmt::format("Target-{}", index), message, 1);
        return;
    }
    _setup_transports();

    bool source_ok = false;
    try {
        source_ok = source_transport_->exists(profile_.source.path);
    } catch (const std::exception& e) {
        logger()->error("소스 접근 확인 실패: {}", e.what());
    }
    if (!source_ok) {
        _refuse_run(result, -1, "source", "소스 경로에 접근할 수 없습니다: " + profile_.source.path, 0);
        return;
    }

    _start_monitor();

    // Targets are only read while they are scanned, so their scans run beside
    // the source scan instead of after it; planning waits for both sides.
    ThreadPool target_scans(std::clamp<std::size_t>(targets_.size(), 1, MAX_TARGET_SCANS));
    std::vector<std::pair<int, std::future<TargetScan>>> scans;
    for (Target& target : targets_) {
        Target* t = &target;
        scans.emplace_back(t->index, target_scans.submit([this, t] {
                               return _scan_target(*t->transport, t->endpoint.path);
                           }));
    }

    progress_.scan_started();
    SourceSkips skips;
    std::vector<std::string> source_unlisted;
    FileScan source_scan = _scan_source(*source_transport_, profile_.source.path, true, &skips, &source_unlisted);
    result.files_scanned = static_cast<int>(source_scan.size());
    result.scan_skipped = static_cast<int>(source_transport_->scan_skipped_count());
    result.filtered_out = skips.filtered;
    result.hidden_skipped = skips.hidden;
    result.links_skipped = skips.links;
    result.special_skipped = skips.special;
    if (result.scan_skipped != 0) {
        const auto samples = source_transport_->scan_skipped_samples();
        const std::vector<std::string> first(samples.begin(),
                                             samples.begin() + std::min<std::size_t>(5, samples.size()));
        logger()->warn("스캔 중 접근 불가로 제외된 파일: {}개 (예: {})", result.scan_skipped,
                       fmt::join(first, ", "));
        progress_.notice(fmt::format("⚠ 접근 불가로 스캔에서 제외된 파일 {}개", result.scan_skipped));
    }
    progress_.scan_completed(source_scan.size());

    if (cancelled_) {
        result.cancelled = true;
        result.end_time = now();
        ExecutionTotals totals;
        totals.status = "cancelled";
        _finish_history(totals);
        return;
    }

    if (targets_.empty()) {
        throw InvalidArgumentError("활성화된 타겟이 없습니다.");
    }
    progress_.notice(fmt::format("타겟 분석 중 ({}개)...", targets_.size()));

    // Plan each target from its scan; a target whose scan or plan fails is
    // reported alone and the others go on.
    std::map<int, TargetPlan> plans;
    std::int64_t total_bytes = 0;
    for (auto& [index, future] : scans) {
        try {
            TargetPlan plan;
            TargetScan scanned = future.get();
            plan.scan = std::move(scanned.scan);
            plan.unlisted = std::move(scanned.unlisted);
            plan.temporaries = std::move(scanned.temporaries);
            plan.actions = _plan(source_scan, plan.scan, index, plan.previous);
            if (auto refusal = _check_emptied_target(index, plan, source_scan)) {
                TargetResult held;
                held.target_index = index;
                held.target_label = targets_[static_cast<std::size_t>(index)].transport->label();
                held.status = "blocked";
                held.error_messages.push_back(std::move(*refusal));
                progress_.target_error(index, held.error_messages.back());
                result.target_results.push_back(std::move(held));
                continue;
            }
            total_bytes += planned_bytes(plan.actions);
            plans.emplace(index, std::move(plan));
        } catch (const std::exception& e) {
            logger()->error("타겟 [{}] 분석 실패: {}", index, e.what());
            TargetResult failed;
            failed.target_index = index;
            failed.target_label = targets_[static_cast<std::size_t>(index)].transport->label();
            failed.status = "failed";
            failed.error_messages.emplace_back(e.what());
            result.target_results.push_back(std::move(failed));
        }
    }
    progress_.total_size(total_bytes);

    _execute_targets(plans, source_scan, source_unlisted, result);

    result.end_time = now();
    if (action_log_) {
        action_log_->flush();
    }
    result.cancelled = cancelled_;
    ExecutionTotals totals;
    // A cancelled run is recorded as such whatever its targets reached: a
    // "success" there would claim files that were never looked at.
    totals.status = result.cancelled ? "cancelled" : result.overall_status();
    totals.files_scanned = result.files_scanned;
    totals.actions_done = result.total_copied();
    totals.bytes_transferred = result.total_bytes();
    totals.files_copied = result.total_copied();
    totals.files_deleted = result.total_deleted();
    totals.conflict_count = result.total_conflicts();
    totals.error_count = result.total_errors();
    ordered_json summary;
    summary["skipped"] = result.total_skipped();
    summary["errors"] = result.total_errors();
    summary["copied"] = result.total_copied();
    summary["scan_skipped"] = result.scan_skipped;
    if (result.total_conflicts() != 0) {
        summary["conflicts"] = result.total_conflicts();
        ordered_json paths = ordered_json::array();
        for (const TargetResult& r : result.target_results) {
            for (const std::string& path : r.conflict_paths) {
                paths.push_back(path);
            }
        }
        summary["conflict_paths"] = std::move(paths);
    }
    totals.summary_json = summary.dump();
    _finish_history(totals);

    // The log is read back as the run's record: a stopped or failed run
    // must not close on the word for done.
    const std::string_view ending = totals.status == "cancelled" ? "동기화 취소됨"
                                    : totals.status == "failed"  ? "동기화 실패"
                                    : totals.status == "partial" ? "동기화 일부 실패"
                                                                 : "동기화 완료";
    const auto level = totals.status == "success" ? spdlog::level::info : spdlog::level::warn;
    logger()->log(level, "{}: {} (성공: {}, 오류: {}, 전송: {:.2f} MB)", ending, profile_.name, result.total_copied(),
                  result.total_errors(), static_cast<double>(result.total_bytes()) / 1048576.0);
}

// ------------------------------------------------------- transports

void SyncEngine::_setup_transports() {
    logger()->info("소스 Transport 연결 시도: {}", profile_.source.path);
    const TransportMaker make = options_.make_transport
                                    ? options_.make_transport
                                    : [](const SyncEndpoint& e, const std::string& label) {
                                          return TransportFactory::create(e, label);
                                      };
    source_transport_ = make(profile_.source, "Source");
    source_transport_->connect();
    logger()->info("소스 Transport 연결 성공");

    const auto active = profile_.active_targets();
    for (std::size_t i = 0; i < active.size(); ++i) {
        const int index = static_cast<int>(i);
        logger()->info("타겟 Transport [{}] 연결 시도: {}", index, active[i].display_name());
        auto transport = make(active[i], fmt::format("Target-{}", index));
        transport->set_limiter(limiter_);
        // Its scan comes right after the connection.
        transport->expect_walk(active[i].path);
        transport->connect();
        if (transport->is_remote()) {
            progress_.target_connected(index, transport->label());
        }
        logger()->info("타겟 Transport [{}] 연결 성공", index);
        targets_.push_back(Target{index, std::move(transport), active[i]});
    }
}

void SyncEngine::_teardown_transports() noexcept {
    if (source_transport_) {
        source_transport_->disconnect();
        source_transport_.reset();
    }
    std::vector<Target> targets = std::move(targets_);
    targets_.clear();
    for (Target& target : targets) {
        target.transport->disconnect();
    }
}

void SyncEngine::_refuse_run(SyncResult& result, int index, std::string label, const std::string& message,
                             int history_errors) {
    logger()->error("{}", message);
    progress_.run_error(message);
    TargetResult refused;
    refused.target_index = index;
    refused.target_label = std::move(label);
    refused.status = "failed";
    refused.error_messages.push_back(message);
    result.target_results.push_back(std::move(refused));
    result.end_time = now();
    ExecutionTotals totals;
    totals.status = "failed";
    totals.error_count = history_errors;
    _finish_history(totals);
}

std::optional<std::pair<int, std::string>> SyncEngine::_overlap_problem() const {
    if (profile_.source.type != EndpointType::LOCAL) {
        return std::nullopt;
    }
    const std::string& source = profile_.source.path;
    const auto active = profile_.active_targets();
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (active[i].type != EndpointType::LOCAL) {
            continue;
        }
        const std::string& target = active[i].path;
        std::string below;
        switch (folder_overlap(source, target, &below)) {
        case FolderOverlap::NONE:
            break;
        case FolderOverlap::SAME:
            return std::pair{static_cast<int>(i),
                             fmt::format("소스와 타겟 [{}]이(가) 같은 폴더입니다: {} — 다른 폴더를 타겟으로 고르세요.", i,
                                         target)};
        case FolderOverlap::SOURCE_INSIDE_TARGET:
            return std::pair{static_cast<int>(i),
                             fmt::format("소스가 타겟 [{}] 폴더 안에 있습니다: 소스 {}, 타겟 {} — 타겟 쪽 정리가 소스 "
                                         "자체를 지울 수 있어 실행하지 않습니다.",
                                         i, source, target)};
        case FolderOverlap::TARGET_INSIDE_SOURCE: {
            // Safe when the source's own filters keep the walk out of the
            // target: then it is never scanned as part of the source.
            bool left_out = false;
            for (std::size_t cut = below.find('/'); !left_out; cut = below.find('/', cut + 1)) {
                left_out = !profile_.filter_rules.should_include_path(below.substr(0, cut), true);
                if (cut == std::string::npos) {
                    break;
                }
            }
            if (!left_out) {
                return std::pair{static_cast<int>(i),
                                 fmt::format("타겟 [{}]이(가) 소스 폴더 안에 있습니다: 소스 {}, 타겟 {} — 실행할 때마다 "
                                             "타겟이 자기 안으로 다시 복사됩니다. 다른 폴더를 고르거나 필터로 타겟 "
                                             "폴더를 제외하세요.",
                                             i, source, target)};
            }
            break;
        }
        }
    }
    return std::nullopt;
}

// ------------------------------------------------------------ scans

FileScan SyncEngine::_scan_source(BaseTransport& transport, const std::string& root, bool emit_progress,
                                  SourceSkips* skips, std::vector<std::string>* unlisted) {
    const FilterRules& filter = profile_.filter_rules;
    const double now = now_seconds();
    // The program's own data folder (live database, logs, locks, versions)
    // is never part of a backup of a folder that holds it: copying it
    // copies versions of versions and reads files being written.
    const std::vector<std::string> own_data = own_folders_below(profile_.source, root, options_);
    SourceSkips counted;
    auto count_excluded = [&](std::string_view name) {
        if (filter.exclude_hidden && !name.empty() && name.front() == '.') {
            ++counted.hidden;
        } else {
            ++counted.filtered;
        }
    };
    FileScan scan;
    transport.walk_info(root, [&](WalkStep& step) {
        if (step.unlisted) {
            note_unlisted(to_posix(transport.relative_path(step.dir, root)), "source", unlisted);
            return true;
        }
        // Prune excluded folders before the walk descends into them.
        std::erase_if(step.subdirs, [&](const std::string& name) {
            const std::string rel = to_posix(transport.relative_path(transport.join_path(step.dir, name), root));
            if (std::find(own_data.begin(), own_data.end(), rel) != own_data.end()) {
                return true;
            }
            const bool excluded = !filter.should_include_path(rel, true);
            if (excluded) {
                count_excluded(name);
            }
            return excluded;
        });
        for (FileInfo& file : step.files) {
            file.set_relative_path(transport.relative_path(file.path(), root));
            // Kept even when filtered out: a file the target brings back must
            // not be written through it either.
            if (file.is_symlink) {
                scan.add_link(file.relative_path());
            }
            if (!filter.should_include(file, now)) {
                count_excluded(file.filename());
                continue;
            }
            // A link is never followed: what it points to may lie outside the
            // source (or be the target itself). Anything that is neither a
            // file nor a folder cannot be copied as bytes, and a FIFO would
            // block the reader for ever.
            if (file.is_symlink) {
                ++counted.links;
                logger()->info("링크 건너뜀 (링크는 따라가지 않음): {}", file.relative_path());
                continue;
            }
            if (file.is_special) {
                ++counted.special;
                logger()->warn("일반 파일이 아니어서 건너뜀 (FIFO·소켓·장치 파일): {}", file.relative_path());
                continue;
            }
            if (is_transfer_temporary(file.filename())) {
                continue;
            }
            scan.add(std::move(file));
        }
        if (emit_progress && progress_.wants_scan_progress()) {
            progress_.scan_progress(scan.size(), step.dir);
        }
        return true;
    });
    if (skips != nullptr) {
        *skips = counted;
    }
    if (scan.size() >= LARGE_SCAN_FILES) {
        logger()->info("대규모 스캔: 소스 {}개 파일 — 필터로 불필요한 폴더를 제외하면 메모리·속도가 개선됩니다.",
                       with_thousands(static_cast<std::int64_t>(scan.size())));
    }
    return scan;
}

SyncEngine::TargetScan SyncEngine::_scan_target(BaseTransport& transport, const std::string& root) {
    TargetScan out;
    FileScan& scan = out.scan;
    if (!transport.exists(root)) {
        return out;
    }
    // Two-way runs write both ways, so a path the source's filters leave out
    // is left out on the target as well: otherwise the target's copy of an
    // excluded file would be carried back over the source's own.
    const bool filtered = profile_.sync_mode == SyncMode::TWO_WAY;
    const FilterRules& filter = profile_.filter_rules;
    const double now = now_seconds();
    transport.walk_info(root, [&](WalkStep& step) {
        if (step.unlisted) {
            note_unlisted(to_posix(transport.relative_path(step.dir, root)), transport.label(), &out.unlisted);
            return !cancelled_;
        }
        if (filtered) {
            std::erase_if(step.subdirs, [&](const std::string& name) {
                return !filter.should_include_path(
                    to_posix(transport.relative_path(transport.join_path(step.dir, name), root)), true);
            });
        }
        for (FileInfo& file : step.files) {
            // Links and special files on a target are left alone: never read
            // (a version of a FIFO would block), never deleted or replaced
            // unless a source file of that name takes their place.
            if (file.is_symlink || file.is_special) {
                if (file.is_symlink) {
                    scan.add_link(transport.relative_path(file.path(), root));
                }
                continue;
            }
            // A transfer's temporary file left by a killed run is ours, not
            // the user's: planned for deletion, it would be moved away under
            // the very copy that writes that name again in this run (and a
            // two-way run would carry it to the source). The next copy of
            // its file reuses the name; `cleanup` removes the others.
            if (is_transfer_temporary(file.filename())) {
                if (profile_.sync_mode == SyncMode::MIRROR) {
                    out.temporaries.emplace_back(file.path());
                }
                continue;
            }
            file.set_relative_path(transport.relative_path(file.path(), root));
            if (filtered && !filter.should_include(file, now)) {
                continue;
            }
            scan.add(std::move(file));
        }
        return !cancelled_;
    });
    return out;
}

// ---------------------------------------------------------- planning

std::vector<SyncAction> SyncEngine::_plan(const FileScan& source, const FileScan& target, int target_index,
                                          AgreedPair& previous) {
    return plan_target(
        source, target, profile_.sync_mode, target_index,
        [&]() -> const AgreedPair& {
            _load_pair(target_index, previous);
            return previous;
        },
        &previous.settled);
}

void SyncEngine::_load_pair(int target_index, AgreedPair& pair) {
    if (pair.loaded) {
        return;
    }
    pair.loaded = true;
    const auto stored = snapshot_store_.pair_identity(profile_.id, target_index);
    if (stored && *stored != target_identity(targets_.at(static_cast<std::size_t>(target_index)).endpoint)) {
        // Rows of another disk or server would read as "deleted on the
        // target" for every file here, and nothing would be copied.
        logger()->info("타겟 [{}]의 위치가 바뀌어 이전 비교 기록을 쓰지 않고 첫 실행처럼 비교합니다", target_index);
        pair.fresh = true;
        return;
    }
    // Not loaded: planning and saving read the rows from the store as
    // streams, so a large pair never sits in memory whole.
    pair.stored.emplace(snapshot_store_, profile_.id, target_index);
}

// --------------------------------------------------------- execution

void SyncEngine::_execute_targets(std::map<int, TargetPlan>& plans, const FileScan& source_scan,
                                  const std::vector<std::string>& source_unlisted, SyncResult& result) {
    auto run_target = [&](Target& target, TargetPlan& plan) {
        try {
            return _sync_one_target(target, source_scan, plan, source_unlisted);
        } catch (const std::exception& e) {
            TargetResult failed;
            failed.target_index = target.index;
            failed.target_label = target.transport->label();
            failed.status = "failed";
            failed.error_messages.emplace_back(e.what());
            return failed;
        }
    };

    if (plans.size() == 1) {
        auto& [index, plan] = *plans.begin();
        result.target_results.push_back(run_target(targets_[static_cast<std::size_t>(index)], plan));
        return;
    }
    std::mutex results_mutex;
    std::vector<TargetResult> finished;
    {
        ThreadPool pool(plans.size());
        for (auto& [index, plan] : plans) {
            Target* target = &targets_[static_cast<std::size_t>(index)];
            TargetPlan* target_plan = &plan;
            pool.submit([&, target, target_plan] {
                TargetResult r = run_target(*target, *target_plan);
                std::lock_guard lock(results_mutex);
                finished.push_back(std::move(r));
            });
        }
    }
    for (TargetResult& r : finished) {
        result.target_results.push_back(std::move(r));
    }
}

bool SyncEngine::_should_allow_bulk_delete(const std::string& message, int count) {
    if (profile_.allow_bulk_delete) {
        return true;
    }
    if (confirm_delete_cb_) {
        try {
            return confirm_delete_cb_(message, count);
        } catch (const std::exception& e) {
            logger()->warn("대량 삭제 확인 실패: {}", e.what());
            return false;
        }
    }
    return !unattended_;
}

std::optional<std::string> SyncEngine::_check_emptied_target(int index, TargetPlan& plan, const FileScan& source_scan) {
    if (profile_.sync_mode != SyncMode::TWO_WAY || plan.scan.size() != 0 || !plan.previous.loaded ||
        !plan.unlisted.empty()) {
        return std::nullopt;
    }
    const std::int64_t stored = plan.previous.count(AgreedSideName::Target);
    if (stored == 0) {
        return std::nullopt;
    }
    // Every file the target held is gone: to the plan that reads as "deleted
    // on the target", which two-way never carries back, so the target would
    // stay empty without a word. Like an empty source, it takes a decision.
    const std::string message = fmt::format(
        "타겟 [{}]에 지난 실행 때 있던 파일 {}개가 하나도 없습니다 (새 디스크이거나 연결되지 않은 드라이브일 수 "
        "있습니다). 소스의 파일 {}개를 모두 다시 복사합니다.\n계속하시겠습니까?",
        index, stored, source_scan.size());
    logger()->warn("{}", message.substr(0, message.rfind('\n')));
    if (!_should_allow_bulk_delete(message, static_cast<int>(stored))) {
        return fmt::format(
            "타겟 [{}]에 지난 실행 때 있던 파일이 하나도 없어 보류했습니다. 드라이브가 연결되었는지 확인하고, 새 "
            "디스크라면 직접 실행해 '예'를 선택하세요.",
            index);
    }
    plan.previous = AgreedPair{};
    plan.previous.loaded = true;
    plan.previous.fresh = true;
    plan.actions = plan_target(source_scan, plan.scan, profile_.sync_mode, index,
                               [&]() -> const AgreedPair& { return plan.previous; });
    return std::nullopt;
}

// Only rows that change are written; see agreed_side_update.
void SyncEngine::_save_agreed_state(const Target& target, const FileScan& source_scan, const FileScan& target_scan,
                                    const std::vector<SyncAction>& actions, const std::vector<WrittenState>& written,
                                    AgreedPair& previous) {
    _load_pair(target.index, previous);
    snapshot_store_.start_pair(profile_.id, target.index, target_identity(target.endpoint), previous.fresh);
    // After a first copy of a large tree the rows are a good part of the
    // run's memory: one side's are made and written before the other's.
    for (const auto& [name, side] : {std::pair{AgreedSideName::Source, "source"},
                                    std::pair{AgreedSideName::Target, "target"}}) {
        const AgreedSideUpdate update =
            agreed_side_update(name, actions, written, source_scan, target_scan, previous);
        snapshot_store_.update_snapshot(profile_.id, target.index, side, update.upserts, update.removals);
    }
}

void SyncEngine::_record_action(const std::string& relative_path, ActionType type, std::string_view status,
                                int target_index, std::int64_t file_size, std::optional<std::string> error) {
    if (!action_log_) {
        return;
    }
    try {
        action_log_->add(relative_path, std::string(to_string(type)), std::string(status), target_index, file_size,
                         std::move(error));
    } catch (const std::exception& e) {
        logger()->warn("실행 이력 기록 실패: {}", e.what());
    }
}

void SyncEngine::_finish_history(const ExecutionTotals& totals) noexcept {
    if (!history_ || !execution_id_) {
        return;
    }
    try {
        if (action_log_) {
            action_log_->flush();
        }
        history_->finish_execution(*execution_id_, totals);
    } catch (const std::exception& e) {
        logger()->error("실행 이력 마무리 실패: {}", e.what());
    }
}

TargetResult SyncEngine::_sync_one_target(Target& target, const FileScan& source_scan, TargetPlan& plan,
                                          const std::vector<std::string>& source_unlisted) {
    const RunContext context{profile_,
                             *source_transport_,
                             delete_protection_,
                             version_manager_.get(),
                             *limiter_,
                             retry_policy_,
                             progress_,
                             cancelled_,
                             [this](const std::string& message, int count) {
                                 return _should_allow_bulk_delete(message, count);
                             },
                             [this](const std::string& relative_path, ActionType type, std::string_view status,
                                    int target_index, std::int64_t file_size, std::optional<std::string> error) {
                                 _record_action(relative_path, type, status, target_index, file_size,
                                                std::move(error));
                             },
                             source_writes_,
                             inflight_.get()};
    TargetExecutor executor(context, target.index, *target.transport, target.endpoint);
    if (!source_unlisted.empty() || !plan.unlisted.empty()) {
        const auto& folders = source_unlisted.empty() ? plan.unlisted : source_unlisted;
        executor.hold_deletions(fmt::format("{}에서 읽지 못한 폴더 {}개 (예: {})",
                                            source_unlisted.empty() ? "타겟" : "소스",
                                            source_unlisted.size() + plan.unlisted.size(),
                                            folders.front().empty() ? "/" : folders.front()));
    }
    TargetResult result =
        executor.run(source_scan, std::move(plan.actions), plan.scan,
                     [&](const std::vector<SyncAction>& actions, const std::vector<WrittenState>& written) {
                         _save_agreed_state(target, source_scan, plan.scan, actions, written, plan.previous);
                     });
    // A mirror holds only what the source holds: temporaries of killed runs
    // go once this run's own writes are done (a copy may have reused one).
    int removed = 0;
    for (const std::string& path : plan.temporaries) {
        try {
            if (!cancelled_ && target.transport->exists(path)) {
                target.transport->remove(path);
                ++removed;
            }
        } catch (const std::exception& e) {
            logger()->warn("남은 임시파일 삭제 실패: {} — {}", path, e.what());
        }
    }
    if (removed != 0) {
        logger()->info("이전 실행이 남긴 임시파일 {}개 정리", removed);
    }
    return result;
}

// ------------------------------------------------------ stall monitor

void SyncEngine::_start_monitor() {
    StallMonitor::Hooks hooks;
    hooks.read_mark = [this] { return progress_.mark(); };
    hooks.cancelled = [this] { return cancelled_.load(); };
    hooks.warn = [this](std::int64_t idle, const ProgressMark& mark) {
        logger()->warn("전송 정체 감지: {}초간 진행 없음 (마지막: {}개 파일, {} bytes). 서버 응답 지연 가능.", idle,
                       mark.files, mark.bytes);
        progress_.stall_warning(idle);
    };
    hooks.abort = [this](std::int64_t idle, const ProgressMark& mark) {
        logger()->error(
            "전송 정체 {}초 — 자동 취소합니다. (마지막 진행: {}개 파일, {} bytes) 재실행하면 남은 파일부터 이어서 "
            "진행됩니다.",
            idle, mark.files, mark.bytes);
        progress_.stall_abort(idle);
        cancel();
    };
    monitor_ = std::make_unique<StallMonitor>(
        StallMonitor::Settings{options_.stall_warn_sec, options_.stall_abort_sec, options_.stall_check_interval_sec},
        std::move(hooks), options_.stall_clock);
    monitor_->start();
}

// ------------------------------------------------------------ preview

PreviewPlan SyncEngine::preview() {
    struct TearDown {
        SyncEngine& engine;
        ~TearDown() { engine._teardown_transports(); }
    } tear_down{*this};
    if (const auto overlap = _overlap_problem()) {
        throw InvalidArgumentError(overlap->second);
    }
    _setup_transports();
    // As a run would refuse it: a missing source is no empty plan.
    if (!source_transport_->exists(profile_.source.path)) {
        throw InvalidArgumentError("소스 경로에 접근할 수 없습니다: " + profile_.source.path);
    }
    const FileScan source_scan = _scan_source(*source_transport_, profile_.source.path, true);
    PreviewPlan plan;
    for (Target& target : targets_) {
        const TargetScan target_scan = _scan_target(*target.transport, target.endpoint.path);
        AgreedPair previous;
        plan[target.index] = _plan(source_scan, target_scan.scan, target.index, previous);
    }
    return plan;
}

}  // namespace tw
