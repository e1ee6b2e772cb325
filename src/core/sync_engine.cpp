#include "core/sync_engine.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/checksum_utils.h"
#include "core/conflict_copy.h"
#include "core/delta_transfer.h"
#include "core/error_messages.h"
#include "core/folder_overlap.h"
#include "core/safe_transfer.h"
#include "core/sync_planner.h"
#include "data/config_store.h"
#include "transport/factory.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"
#include "utils/thread_pool.h"

namespace tw {
namespace {

const auto& logger() {
    static const auto instance = log::get("core.sync_engine");
    return instance;
}

// Profile ids some engine of this process is running now.
std::mutex g_active_lock;
std::set<std::string> g_active_profiles;

constexpr std::size_t MAX_TARGET_SCANS = 8;
// A delta is worth applying only while most blocks can be reused.
constexpr double DELTA_MAX_RATIO = 0.7;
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

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A delete-protection message without its closing "계속하시겠습니까?" line.
std::string without_question(const std::string& message) {
    const std::size_t cut = message.rfind('\n');
    if (cut != std::string::npos && message.find('?', cut) != std::string::npos) {
        return message.substr(0, cut);
    }
    return message;
}

// The parent folders of a "/"-keyed relative path, nearest first.
template <typename Fn>
void for_each_parent(std::string_view key, Fn&& fn) {
    for (std::size_t cut = key.rfind('/'); cut != std::string_view::npos && cut > 0; cut = key.rfind('/', cut - 1)) {
        if (!fn(key.substr(0, cut))) {
            return;
        }
    }
}

// A relative path in the writing transport's notation.
std::string for_writer(std::string_view relative_path, char separator) {
    std::string out(relative_path);
    const char other = separator == '/' ? '\\' : '/';
    std::replace(out.begin(), out.end(), other, separator);
    return out;
}

int read_default_bandwidth_limit() {
    try {
        const ordered_json settings = ConfigStore().load_settings();
        auto it = settings.find("default_bandwidth_limit");
        if (it != settings.end() && it->is_number()) {
            return it->get<int>();
        }
    } catch (const std::exception& e) {
        logger()->warn("설정 읽기 실패, 대역폭 제한 없음으로 진행: {}", e.what());
    }
    return 0;
}

std::shared_ptr<BandwidthLimiter> make_limiter(const SyncProfile& profile, const SyncEngineOptions& options) {
    int mb_per_second = profile.bandwidth_limit;
    if (mb_per_second == 0) {
        mb_per_second = options.default_bandwidth_limit ? *options.default_bandwidth_limit
                                                        : read_default_bandwidth_limit();
    }
    return std::make_shared<BandwidthLimiter>(static_cast<std::int64_t>(mb_per_second) * 1048576);
}

}  // namespace

SyncEngine::SyncEngine(SyncProfile profile, std::shared_ptr<ExecutionHistory> history, SyncEngineOptions options)
    : profile_(std::move(profile)),
      options_(std::move(options)),
      bus_(EventBus::instance()),
      history_(std::move(history)),
      limiter_(make_limiter(profile_, options_)),
      delete_protection_(profile_.max_delete_ratio),
      version_manager_(profile_.versioning_enabled
                           ? std::make_unique<VersionManager>(profile_.id, options_.versions_dir)
                           : nullptr),
      snapshot_store_(options_.database_path),
      retry_policy_(options_.retry) {
    // Retry waits end early when the run is cancelled, so a stop is not held
    // up by a back-off that can no longer help.
    if (!retry_policy_.sleep) {
        retry_policy_.sleep = [this](double seconds) { _interruptible_sleep(seconds); };
    }
}

SyncEngine::~SyncEngine() {
    _stop_monitor();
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
    std::lock_guard lock(stats_mutex_);
    ordered_json out;
    out["total_bytes"] = stats_.total_bytes;
    out["bytes_done"] = stats_.bytes_done;
    // Bytes moved so far, transfers still running included: what a live
    // progress display shows while one large file is on its way.
    out["bytes_moved"] = stats_.bytes_moving;
    out["files_scanned"] = stats_.files_scanned;
    out["files_total"] = stats_.files_total;
    out["files_done"] = stats_.files_done;
    out["files_copied"] = stats_.files_copied;
    out["files_deleted"] = stats_.files_deleted;
    out["errors"] = stats_.errors;
    out["start_time"] = stats_.start_time ? ordered_json(format_local_iso(*stats_.start_time)) : ordered_json();
    ordered_json current = ordered_json::object();
    for (const auto& [index, files] : stats_.current_files) {
        current[std::to_string(index)] = files;
    }
    out["current_files"] = std::move(current);
    ordered_json states = ordered_json::object();
    for (const auto& [index, state] : stats_.target_states) {
        states[std::to_string(index)] = {
            {"copied", state.copied}, {"errors", state.errors}, {"bytes", state.bytes}, {"done", state.done}};
    }
    out["target_states"] = std::move(states);
    return out;
}

// ---------------------------------------------------------------- the run

SyncResult SyncEngine::run() {
    SyncResult result;
    result.profile_id = profile_.id;
    result.profile_name = profile_.name;
    result.start_time = now();
    {
        std::lock_guard lock(stats_mutex_);
        stats_ = Stats{};
        stats_.start_time = result.start_time;
    }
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
            bus_->emit(EventType::SYNC_ERROR,
                       {{"profile_id", profile_.id}, {"error", "이미 실행 중인 백업입니다 (중복 실행 방지)."}});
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
        bus_->emit(EventType::SYNC_ERROR, {{"profile_id", profile_.id}, {"error", error}});
    };
    try {
        _run_steps(result);
    } catch (const std::exception& error) {
        fail(error.what());
    } catch (...) {
        fail("알 수 없는 오류");
    }

    _stop_monitor();
    _teardown_transports();
    action_log_.reset();
    {
        std::lock_guard lock(g_active_lock);
        g_active_profiles.erase(profile_.id);
    }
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
    bus_->emit(EventType::SYNC_STARTED, {{"profile_id", profile_.id},
                                         {"profile_name", profile_.name},
                                         {"targets", active.size()}});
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
    std::vector<std::pair<int, std::future<FileScan>>> scans;
    for (Target& target : targets_) {
        Target* t = &target;
        scans.emplace_back(t->index, target_scans.submit([this, t] {
                               return _scan_target(*t->transport, t->endpoint.path);
                           }));
    }

    bus_->emit(EventType::SCAN_STARTED, {{"side", "source"}});
    SourceSkips skips;
    FileScan source_scan = _scan_source(*source_transport_, profile_.source.path, true, &skips);
    result.files_scanned = static_cast<int>(source_scan.size());
    result.scan_skipped = static_cast<int>(source_transport_->scan_skipped_count());
    result.filtered_out = skips.filtered;
    result.hidden_skipped = skips.hidden;
    result.links_skipped = skips.links;
    result.special_skipped = skips.special;
    {
        std::lock_guard lock(stats_mutex_);
        stats_.files_scanned = result.files_scanned;
    }
    if (result.scan_skipped != 0) {
        const auto samples = source_transport_->scan_skipped_samples();
        const std::vector<std::string> first(samples.begin(),
                                             samples.begin() + std::min<std::size_t>(5, samples.size()));
        logger()->warn("스캔 중 접근 불가로 제외된 파일: {}개 (예: {})", result.scan_skipped,
                       fmt::join(first, ", "));
        bus_->emit(EventType::STATUS_UPDATE,
                   {{"message", fmt::format("⚠ 접근 불가로 스캔에서 제외된 파일 {}개", result.scan_skipped)}});
    }
    bus_->emit(EventType::SCAN_COMPLETED, {{"side", "source"}, {"count", source_scan.size()}});

    if (cancelled_) {
        result.cancelled = true;
        result.end_time = now();
        ExecutionTotals totals;
        totals.status = "failed";
        _finish_history(totals);
        bus_->emit(EventType::SYNC_CANCELLED);
        return;
    }

    if (targets_.empty()) {
        throw InvalidArgumentError("활성화된 타겟이 없습니다.");
    }
    bus_->emit(EventType::STATUS_UPDATE, {{"message", fmt::format("타겟 분석 중 ({}개)...", targets_.size())}});

    // Plan each target from its scan; a target whose scan or plan fails is
    // reported alone and the others go on.
    std::map<int, TargetPlan> plans;
    std::int64_t total_bytes = 0;
    for (auto& [index, future] : scans) {
        try {
            TargetPlan plan;
            plan.scan = future.get();
            plan.actions = _plan(source_scan, plan.scan, index, plan.previous);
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
    {
        std::lock_guard lock(stats_mutex_);
        stats_.total_bytes = total_bytes;
    }
    bus_->emit(EventType::SYNC_TOTAL_SIZE, {{"total_bytes", total_bytes}});

    _execute_targets(plans, source_scan, result);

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
    totals.error_count = result.total_errors();
    ordered_json summary;
    summary["skipped"] = result.total_skipped();
    summary["errors"] = result.total_errors();
    summary["copied"] = result.total_copied();
    summary["scan_skipped"] = result.scan_skipped;
    totals.summary_json = summary.dump();
    _finish_history(totals);

    ordered_json target_results = ordered_json::array();
    for (const TargetResult& r : result.target_results) {
        target_results.push_back(
            {{"label", r.target_label}, {"copied", r.files_copied}, {"errors", r.errors}, {"status", r.status}});
    }
    bus_->emit(EventType::SYNC_COMPLETED, {{"profile_id", profile_.id},
                                           {"profile_name", profile_.name},
                                           {"status", result.overall_status()},
                                           {"total_copied", result.total_copied()},
                                           {"total_errors", result.total_errors()},
                                           {"total_bytes", result.total_bytes()},
                                           {"duration", result.duration_seconds()},
                                           {"files_scanned", result.files_scanned},
                                           {"target_results", std::move(target_results)}});
    logger()->info("동기화 완료: {} (성공: {}, 오류: {}, 전송: {:.2f} MB)", profile_.name, result.total_copied(),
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
        transport->connect();
        if (transport->is_remote()) {
            bus_->emit(EventType::SSH_CONNECTED, {{"target_index", index}, {"label", transport->label()}});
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
    bus_->emit(EventType::SYNC_ERROR, {{"profile_id", profile_.id}, {"error", message}});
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
                                  SourceSkips* skips) {
    const FilterRules& filter = profile_.filter_rules;
    const double now = now_seconds();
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
        // Prune excluded folders before the walk descends into them.
        std::erase_if(step.subdirs, [&](const std::string& name) {
            const std::string rel = to_posix(transport.relative_path(transport.join_path(step.dir, name), root));
            const bool excluded = !filter.should_include_path(rel, true);
            if (excluded) {
                count_excluded(name);
            }
            return excluded;
        });
        for (FileInfo& file : step.files) {
            file.set_relative_path(transport.relative_path(file.path(), root));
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
            scan.add(std::move(file));
        }
        if (emit_progress && bus_->has_subscribers(EventType::SCAN_PROGRESS)) {
            bus_->emit(EventType::SCAN_PROGRESS, {{"count", scan.size()}, {"current_dir", step.dir}});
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

FileScan SyncEngine::_scan_target(BaseTransport& transport, const std::string& root) {
    FileScan scan;
    if (!transport.exists(root)) {
        return scan;
    }
    transport.walk_info(root, [&](WalkStep& step) {
        for (FileInfo& file : step.files) {
            // Links and special files on a target are left alone: never read
            // (a version of a FIFO would block), never deleted or replaced
            // unless a source file of that name takes their place.
            if (file.is_symlink || file.is_special) {
                continue;
            }
            file.set_relative_path(transport.relative_path(file.path(), root));
            scan.add(std::move(file));
        }
        return !cancelled_;
    });
    return scan;
}

// ---------------------------------------------------------- planning

std::vector<SyncAction> SyncEngine::_plan(const FileScan& source, const FileScan& target, int target_index,
                                          AgreedPair& previous) {
    return plan_target(source, target, profile_.sync_mode, target_index, [&]() -> const AgreedPair& {
        _load_pair(target_index, previous);
        return previous;
    });
}

void SyncEngine::_load_pair(int target_index, AgreedPair& pair) {
    if (pair.loaded) {
        return;
    }
    pair.source = AgreedSide(snapshot_store_.load_index(profile_.id, target_index, "source"));
    pair.target = AgreedSide(snapshot_store_.load_index(profile_.id, target_index, "target"));
    pair.loaded = true;
}

// --------------------------------------------------------- execution

void SyncEngine::_execute_targets(std::map<int, TargetPlan>& plans, const FileScan& source_scan, SyncResult& result) {
    auto run_target = [&](Target& target, TargetPlan& plan) {
        try {
            return _sync_one_target(target, source_scan, std::move(plan.actions), plan.scan, plan.previous);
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

int SyncEngine::_worker_count_for(const BaseTransport& transport) const {
    if (transport.kind() == EndpointType::FTP) {
        return 1;  // one control connection cannot carry parallel transfers
    }
    if (const SSHConnection* connection = transport.connection_info()) {
        if (connection->max_sftp_channels > 0) {
            return std::clamp(connection->max_sftp_channels, 1, MAX_WORKERS_PER_TARGET);
        }
    }
    return MAX_WORKERS_PER_TARGET;
}

TargetResult SyncEngine::_sync_one_target(Target& target, const FileScan& source_scan, std::vector<SyncAction> actions,
                                          const FileScan& target_scan, AgreedPair& previous) {
    TargetResult result;
    result.target_index = target.index;
    result.target_label = target.transport->label();
    BaseTransport& transport = *target.transport;
    try {
        if (!transport.exists(target.endpoint.path)) {
            logger()->info("타겟 디렉토리 생성: {}", target.endpoint.path);
            transport.mkdir(target.endpoint.path, true);
        }

        const auto deletions = std::count_if(actions.begin(), actions.end(), [](const SyncAction& a) {
            return a.action_type == ActionType::DELETE;
        });
        if (deletions > 0) {
            const DeleteAnalysis analysis = delete_protection_.analyze(
                static_cast<std::int64_t>(source_scan.size()), static_cast<std::int64_t>(target_scan.size()),
                deletions);
            if (analysis.blocked) {
                logger()->error("삭제 차단: {}", analysis.message);
                result.status = "blocked";
                result.error_messages.push_back("삭제 차단: " + analysis.message);
                bus_->emit(EventType::SYNC_ERROR, {{"target_index", target.index}, {"error", analysis.message}});
                return result;
            }
            if (analysis.warning) {
                // The closing question belongs to whoever asks it (the
                // confirmation callback); the log and the notices only state.
                const std::string statement = without_question(analysis.message);
                logger()->warn("삭제 경고: {}", statement);
                if (_should_allow_bulk_delete(analysis.message, static_cast<int>(deletions))) {
                    bus_->emit(EventType::STATUS_UPDATE,
                               {{"target_index", target.index}, {"warning", statement}});
                } else {
                    std::erase_if(actions, [](const SyncAction& a) { return a.action_type == ActionType::DELETE; });
                    result.files_skipped += static_cast<int>(deletions);
                    result.error_messages.push_back(fmt::format(
                        "삭제 {}건을 보류했습니다(임계치 초과). 의도한 삭제라면 확인 창에서 '예'를 선택하거나 "
                        "프로필의 '대량 삭제 허용'을 켜세요.",
                        deletions));
                    logger()->warn("대량 삭제 {}건 보류", deletions);
                    bus_->emit(EventType::STATUS_UPDATE, {{"target_index", target.index},
                                                          {"warning", fmt::format("삭제 {}건 보류", deletions)}});
                }
            }
        }

        const int count = static_cast<int>(actions.size());
        bus_->emit(EventType::SYNC_PROGRESS, {{"target_index", target.index},
                                              {"file", fmt::format("변경사항 {}개 감지", count)},
                                              {"files_done", 0},
                                              {"files_total", count},
                                              {"bytes_done", 0},
                                              {"bytes_total", 1}});
        if (count == 0) {
            result.status = "success";
            bus_->emit(EventType::SYNC_TARGET_DONE, {{"target_index", target.index},
                                                     {"label", result.target_label},
                                                     {"copied", 0},
                                                     {"errors", 0},
                                                     {"bytes", 0}});
            return result;
        }

        std::vector<WrittenState> written(actions.size());
        _settle_type_clashes(target, actions, target_scan, written);
        {
            // Each completion wakes the waiter, which stops the queue as soon
            // as the run is cancelled; leaving the pool waits for the actions
            // that are already running (a transfer is never cut mid-file).
            std::mutex done_mutex;
            std::condition_variable done_cv;
            int completed = 0;
            int submitted = 0;
            ThreadPool pool(static_cast<std::size_t>(_worker_count_for(transport)));
            for (int position = 0; position < count && !cancelled_; ++position) {
                SyncAction* action = &actions[static_cast<std::size_t>(position)];
                if (action->status != ActionStatus::PENDING) {
                    continue;  // settled before the pool started
                }
                WrittenState* state = &written[static_cast<std::size_t>(position)];
                pool.submit([&, action, state, position] {
                    try {
                        _execute_action(*action, target, position, count, *state);
                    } catch (const std::exception& e) {
                        // Only the reporting around the step can get here.
                        logger()->error("액션 실행 중 예외: {}", e.what());
                        if (action->status == ActionStatus::PENDING || action->status == ActionStatus::IN_PROGRESS) {
                            action->status = ActionStatus::FAILED;
                            action->error_message = e.what();
                        }
                        std::lock_guard lock(stats_mutex_);
                        ++stats_.errors;
                    }
                    {
                        std::lock_guard lock(done_mutex);
                        ++completed;
                    }
                    done_cv.notify_all();
                });
                ++submitted;
            }
            std::unique_lock lock(done_mutex);
            while (completed < submitted) {
                done_cv.wait_for(lock, std::chrono::milliseconds(200));
                if (cancelled_) {
                    pool.cancel_pending();
                    break;
                }
            }
            lock.unlock();
        }

        for (const SyncAction& action : actions) {
            switch (action.status) {
            case ActionStatus::DONE:
                if (action.action_type == ActionType::COPY || action.action_type == ActionType::UPDATE) {
                    ++result.files_copied;
                    result.bytes_transferred += action.bytes_transferred;
                } else if (action.action_type == ActionType::DELETE) {
                    ++result.files_deleted;
                } else if (action.action_type == ActionType::CONFLICT) {
                    ++result.conflicts;
                }
                break;
            case ActionStatus::SKIPPED:
                ++result.files_skipped;
                break;
            case ActionStatus::FAILED:
                ++result.errors;
                result.error_messages.push_back(
                    fmt::format("{}: {}", action.file_path(), action.error_message.value_or("")));
                break;
            case ActionStatus::PENDING:
            case ActionStatus::IN_PROGRESS:
                break;
            }
        }
        result.status = result.errors == 0 ? "success" : "partial";

        try {
            _save_agreed_state(target, source_scan, target_scan, actions, written, previous);
        } catch (const std::exception& e) {
            logger()->warn("스냅샷 저장 실패: {}", e.what());
        }

        bus_->emit(EventType::SYNC_TARGET_DONE, {{"target_index", target.index},
                                                 {"label", result.target_label},
                                                 {"copied", result.files_copied},
                                                 {"errors", result.errors},
                                                 {"bytes", result.bytes_transferred}});
        std::lock_guard lock(stats_mutex_);
        TargetState& state = stats_.target_states[target.index];
        state.done = true;
        state.copied = result.files_copied;
        state.errors = result.errors;
        state.bytes = result.bytes_transferred;
    } catch (const std::exception& e) {
        result.status = "failed";
        result.error_messages.emplace_back(e.what());
        logger()->error("타겟 동기화 실패 [{}]: {}", result.target_label, e.what());
    }
    return result;
}

void SyncEngine::_end_unstarted(SyncAction& action, const Target& target, ActionStatus status,
                                const std::string& message) {
    action.status = status;
    action.error_message = message;
    if (status != ActionStatus::FAILED) {
        return;
    }
    logger()->error("{}", message);
    std::lock_guard lock(stats_mutex_);
    ++stats_.errors;
    ++stats_.target_states[target.index].errors;
}

void SyncEngine::_settle_type_clashes(Target& target, std::vector<SyncAction>& actions, const FileScan& target_scan,
                                      std::vector<WrittenState>& written) {
    auto writes_target = [](const SyncAction& a) {
        return a.direction == Direction::SOURCE_TO_TARGET && a.source_file &&
               (a.action_type == ActionType::COPY || a.action_type == ActionType::CONFLICT);
    };
    if (std::none_of(actions.begin(), actions.end(), writes_target)) {
        return;
    }
    // Folders of the target, known from the files they hold. Parents are
    // added nearest first, so a folder already present has all of its own.
    std::unordered_set<std::string_view> folders;
    target_scan.for_each_keyed([&](std::string_view key, const FileInfo&) {
        for_each_parent(key, [&](std::string_view parent) { return folders.insert(parent).second; });
    });
    std::unordered_map<std::string, std::size_t> deletions;  // key → index of its pending DELETE
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const SyncAction& a = actions[i];
        if (a.action_type == ActionType::DELETE && a.target_file && a.status == ActionStatus::PENDING) {
            deletions.emplace(FileScan::key_of(*a.target_file), i);
        }
    }
    const int count = static_cast<int>(actions.size());
    // Runs the planned deletion of `key` now; true when it is gone.
    auto delete_now = [&](const std::string& key) {
        const auto it = deletions.find(key);
        if (it == deletions.end()) {
            return false;
        }
        SyncAction& deletion = actions[it->second];
        if (deletion.status == ActionStatus::PENDING) {
            _execute_action(deletion, target, static_cast<int>(it->second), count, written[it->second]);
        }
        return deletion.status == ActionStatus::DONE;
    };
    BaseTransport& transport = *target.transport;
    auto remove_folder = [&](std::string_view key) {
        transport.remove(transport.join_path(target.endpoint.path, for_writer(key, transport.separator())));
    };

    std::unordered_map<std::string, bool> cleared;  // clashing target entry → out of the way now
    std::unordered_set<std::string> reported;       // blocking files already counted as an error
    for (SyncAction& action : actions) {
        if (!writes_target(action) || action.status != ActionStatus::PENDING) {
            continue;
        }
        const std::string key = FileScan::key_of(*action.source_file);
        if (folders.contains(key)) {
            // A folder of that name: it can make way only when the plan
            // deletes everything in it (the run deletes in this mode).
            auto [entry, fresh] = cleared.try_emplace(key, false);
            if (fresh) {
                std::vector<std::string> inside;
                std::vector<std::string_view> subfolders;
                const std::string prefix = key + "/";
                target_scan.for_each_keyed([&](std::string_view k, const FileInfo&) {
                    if (k.starts_with(prefix)) {
                        inside.emplace_back(k);
                    }
                });
                for (std::string_view folder : folders) {
                    if (folder.starts_with(prefix)) {
                        subfolders.push_back(folder);
                    }
                }
                bool all_planned = std::all_of(inside.begin(), inside.end(),
                                               [&](const std::string& k) { return deletions.contains(k); });
                if (all_planned) {
                    bool gone = true;
                    for (const std::string& k : inside) {
                        gone = delete_now(k) && gone;
                    }
                    // Deepest first; a folder that still holds something the
                    // scan did not list (a link) stays, and so does the clash.
                    std::sort(subfolders.begin(), subfolders.end(),
                              [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
                    try {
                        if (gone) {
                            for (std::string_view folder : subfolders) {
                                remove_folder(folder);
                            }
                            remove_folder(key);
                            logger()->info("파일로 바꾸려고 타겟 폴더 제거: {}", key);
                        }
                    } catch (const std::exception& e) {
                        logger()->warn("타겟 폴더 제거 실패: {} - {}", key, e.what());
                        gone = false;
                    }
                    entry->second = gone;
                }
            }
            if (!entry->second) {
                _end_unstarted(action, target, ActionStatus::FAILED,
                               fmt::format("타겟에 같은 이름의 폴더가 있어 파일을 쓸 수 없습니다: {} (이 실행은 그 "
                                           "폴더를 지우지 않습니다)",
                                           key));
            }
            continue;
        }
        // A file of the target where this one needs a folder.
        std::optional<std::string> blocking;
        for_each_parent(key, [&](std::string_view parent) {
            if (target_scan.contains(parent)) {
                blocking = std::string(parent);
                return false;
            }
            return true;
        });
        if (!blocking) {
            continue;
        }
        auto [entry, fresh] = cleared.try_emplace(*blocking, false);
        if (fresh) {
            entry->second = delete_now(*blocking);
        }
        if (!entry->second) {
            // One error per blocking file; the other files below it wait for
            // the same cause.
            const std::string message = fmt::format(
                "타겟에 같은 이름의 파일이 있어 폴더를 만들 수 없습니다: {} (이 실행은 그 파일을 지우지 않습니다)",
                *blocking);
            _end_unstarted(action, target,
                           reported.insert(*blocking).second ? ActionStatus::FAILED : ActionStatus::SKIPPED, message);
        }
    }
}

bool SyncEngine::_source_readable(BaseTransport& reader, const std::string& path) noexcept {
    try {
        const std::unique_ptr<Stream> stream = reader.open_binary(path, OpenMode::Read);
        char byte = 0;
        (void)stream->read(std::span<char>(&byte, 1));
        stream->close();
        return true;
    } catch (...) {
        return false;
    }
}

void SyncEngine::_discard_version(const std::optional<std::string>& version_path) noexcept {
    if (version_path) {
        std::error_code ec;
        std::filesystem::remove(*version_path, ec);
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

void SyncEngine::_execute_action(SyncAction& action, Target& target, int position, int count, WrittenState& written) {
    if (cancelled_) {
        action.status = ActionStatus::SKIPPED;
        return;
    }
    action.status = ActionStatus::IN_PROGRESS;
    const std::string file(action.file_path());
    // Per-file events cost a payload each; skip building the ones nobody reads.
    if (bus_->has_subscribers(EventType::SYNC_FILE_STARTED)) {
        bus_->emit(EventType::SYNC_FILE_STARTED, {{"target_index", target.index},
                                                  {"file", file},
                                                  {"action", to_string(action.action_type)},
                                                  {"size", action.file_size()},
                                                  {"file_index", position},
                                                  {"file_total", count}});
    }
    std::int64_t bytes_done = 0;
    std::int64_t total_bytes = 0;
    {
        std::lock_guard lock(stats_mutex_);
        bytes_done = stats_.bytes_done;
        total_bytes = stats_.total_bytes;
        stats_.files_total = std::max<std::int64_t>(stats_.files_total, count);
        stats_.files_done = std::max<std::int64_t>(stats_.files_done, position);
        stats_.current_files[target.index].push_back(file);
    }
    if (bus_->has_subscribers(EventType::SYNC_PROGRESS)) {
        bus_->emit(EventType::SYNC_PROGRESS, {{"target_index", target.index},
                                              {"file", file},
                                              {"files_done", position},
                                              {"files_total", count},
                                              {"bytes_done", bytes_done},
                                              {"bytes_total", std::max<std::int64_t>(total_bytes, 1)}});
    }

    const auto started = std::chrono::steady_clock::now();
    try {
        switch (action.action_type) {
        case ActionType::COPY:
        case ActionType::UPDATE:
            _do_copy(action, target, written);
            break;
        case ActionType::DELETE:
            _do_delete(action, target);
            break;
        case ActionType::CONFLICT:
            _do_resolve_conflict(action, target, written);
            break;
        case ActionType::MKDIR:
            break;  // never planned: transfers create their parent folders
        }
    } catch (const std::exception& e) {
        // An error the step did not handle itself (an existence check on a
        // connection that dropped) still ends the action: left IN_PROGRESS it
        // would be counted nowhere and the target would claim success.
        action.status = ActionStatus::FAILED;
        action.error_message = e.what();
        logger()->error("액션 실행 중 예외: {}", e.what());
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed > 0 && action.bytes_transferred > 0) {
        action.transfer_speed = static_cast<double>(action.bytes_transferred) / elapsed;
    }
    if (bus_->has_subscribers(EventType::SYNC_FILE_DONE)) {
        bus_->emit(EventType::SYNC_FILE_DONE, {{"target_index", target.index},
                                               {"file", file},
                                               {"action", to_string(action.action_type)},
                                               {"status", to_string(action.status)},
                                               {"bytes", action.bytes_transferred},
                                               {"speed", action.transfer_speed}});
    }

    std::lock_guard lock(stats_mutex_);
    auto& in_flight = stats_.current_files[target.index];
    if (auto it = std::find(in_flight.begin(), in_flight.end(), file); it != in_flight.end()) {
        in_flight.erase(it);
    }
    TargetState& state = stats_.target_states[target.index];
    if (action.status == ActionStatus::DONE) {
        stats_.bytes_done += action.bytes_transferred;
        if (action.action_type == ActionType::COPY || action.action_type == ActionType::UPDATE) {
            ++stats_.files_copied;
            ++state.copied;
            state.bytes += action.bytes_transferred;
        } else if (action.action_type == ActionType::DELETE) {
            ++stats_.files_deleted;
        }
    } else if (action.status == ActionStatus::FAILED) {
        ++stats_.errors;
        ++state.errors;
    }
}

std::optional<std::int64_t> SyncEngine::_try_delta(SyncAction& action, BaseTransport& reader, BaseTransport& writer,
                                                   const std::string& destination, const ProgressFn& progress) {
    const FileInfo& source = *action.source_file;
    if (!should_use_delta(source.size) || !writer.exists(destination)) {
        return std::nullopt;
    }
    Delta delta;
    try {
        delta = compute_delta(reader, std::string(source.path()), writer, destination);
    } catch (const std::exception&) {
        return std::nullopt;  // the source could not be read whole: no patch from it
    }
    if (delta.changed_ratio >= DELTA_MAX_RATIO) {
        logger()->debug("델타 효율 낮음 ({:.1f}%), 전체 전송 수행", delta.changed_ratio * 100.0);
        return std::nullopt;
    }
    return apply_delta(reader, std::string(source.path()), writer, destination, delta, progress);
}

void SyncEngine::_do_copy(SyncAction& action, Target& target, WrittenState& written) {
    if (!action.source_file) {
        action.status = ActionStatus::SKIPPED;
        return;
    }
    const FileInfo& source = *action.source_file;
    const bool to_target = action.direction == Direction::SOURCE_TO_TARGET;
    BaseTransport& reader = to_target ? *source_transport_ : *target.transport;
    BaseTransport& writer = to_target ? *target.transport : *source_transport_;
    const std::string& root = to_target ? target.endpoint.path : profile_.source.path;
    const std::string relative = for_writer(source.relative_path(), writer.separator());
    const std::string destination = writer.join_path(root, relative);
    const std::string source_path(source.path());

    std::optional<std::string> version;
    if (action.action_type == ActionType::UPDATE && version_manager_ && writer.exists(destination)) {
        version = version_manager_->backup_before_overwrite(writer, destination, relative);
    }

    // Progress feeds the limiter with what each callback adds, and counts as
    // life for the stall monitor while a long transfer runs.
    std::int64_t reported = 0;
    const ProgressFn progress = [&](std::int64_t done, std::int64_t) {
        const std::int64_t grown = done - reported;
        if (grown > 0) {
            limiter_->consume(grown);
            std::lock_guard lock(stats_mutex_);
            stats_.bytes_moving += grown;
        }
        reported = done;
        action.bytes_transferred = done;
    };

    const bool delta_allowed = action.action_type == ActionType::UPDATE && profile_.sync_mode != SyncMode::BACKUP;
    // An empty folder where the file goes (the scans list files only, so the
    // plan could not see it) makes way in the modes that delete; it holds
    // nothing to lose.
    const bool may_replace_folder =
        profile_.sync_mode == SyncMode::MIRROR || profile_.sync_mode == SyncMode::TWO_WAY;
    bool folder_replaced = false;
    try {
        with_retry(
            [&] {
                reported = 0;
                if (delta_allowed) {
                    if (auto sent = _try_delta(action, reader, writer, destination, progress)) {
                        action.bytes_transferred = *sent;
                        return true;
                    }
                }
                try {
                    return safe_copy(reader, source_path, writer, destination, source.size, progress);
                } catch (const std::exception&) {
                    if (!may_replace_folder || folder_replaced || !writer.stat(destination).is_directory ||
                        !writer.list_dir(destination).empty()) {
                        throw;
                    }
                }
                folder_replaced = true;
                writer.remove(destination);
                logger()->info("파일로 바꾸려고 빈 폴더 제거: {}", relative);
                reported = 0;
                return safe_copy(reader, source_path, writer, destination, source.size, progress);
            },
            retry_policy_, relative);
    } catch (const NotFoundError& e) {
        _discard_version(version);
        // "Not found" may come from the writing side (an object the service
        // lost between two requests): when the source reads fine, the file
        // was simply not backed up, and that is an error, not a skip.
        if (_source_readable(reader, source_path)) {
            action.status = ActionStatus::FAILED;
            action.error_message = e.what();
            logger()->error("{} [src={}]", format_error_for_log(e, relative), source_path);
            return;
        }
        bool still_there = false;
        try {
            still_there = reader.exists(source_path);
        } catch (const std::exception&) {
        }
        const std::string reason = still_there ? "파일은 존재하나 열 수 없음(파일명/특수문자/권한 가능성)"
                                               : "삭제·이동되었거나 접근 불가한 경로";
        action.status = ActionStatus::SKIPPED;
        action.error_message = "source unreadable (" + reason + ")";
        logger()->warn("소스를 읽지 못해 건너뜀 [{}]: {}", reason, source_path);
        return;
    } catch (const std::exception& e) {
        _discard_version(version);
        action.status = ActionStatus::FAILED;
        action.error_message = e.what();
        logger()->error("{} [src={}]", format_error_for_log(e, relative), source_path);
        return;
    }

    if (profile_.preserve_timestamps) {
        try {
            writer.set_modified_time(destination, source.modified_time);
        } catch (const std::exception&) {
        }
    }
    // What the writer reports now is what both sides agree on after this
    // copy, times included when the writer cannot keep ours.
    try {
        const FileInfo result = writer.stat(destination);
        written = WrittenState{true, result.size, result.modified_time};
    } catch (const std::exception& e) {
        logger()->debug("전송 후 상태 확인 실패: {} — {}", relative, e.what());
    }
    if (profile_.use_checksum) {
        try {
            const VerifyResult check = verify_transfer(reader, source_path, writer, destination);
            if (!check.valid && check.error) {
                logger()->warn("무결성 검증 실패: {} — {}", relative, *check.error);
            }
        } catch (const std::exception& e) {
            logger()->debug("체크섬 검증 건너뜀: {} — {}", relative, e.what());
        }
    }
    _record_action(relative, action.action_type, "done", target.index, source.size);
    if (action.bytes_transferred == 0) {
        action.bytes_transferred = source.size;
    }
    action.status = ActionStatus::DONE;
}

void SyncEngine::_do_delete(SyncAction& action, Target& target) {
    if (!action.target_file) {
        action.status = ActionStatus::SKIPPED;
        return;
    }
    const FileInfo& file = *action.target_file;
    const std::string relative(file.relative_path());
    const std::string path(file.path());
    BaseTransport& transport = *target.transport;

    if (profile_.delete_policy == "never_delete") {
        action.status = ActionStatus::SKIPPED;
        logger()->debug("삭제 건너뜀 (정책: never_delete): {}", relative);
        return;
    }
    const bool to_trash = profile_.delete_policy == "move_to_trash" && !transport.is_remote();
    if (to_trash && !transport.supports_trash()) {
        action.status = ActionStatus::SKIPPED;
        logger()->warn("휴지통 이동 미지원 transport → 건너뜀: {}", relative);
        return;
    }
    // Kept before the file goes, and dropped again when it stays after all.
    std::optional<std::string> version;
    if (version_manager_) {
        version = version_manager_->backup_before_delete(transport, path, relative);
    }
    if (to_trash) {
        if (transport.delete_to_trash(path)) {
            action.status = ActionStatus::DONE;
            logger()->info("휴지통 이동: {}", relative);
            _record_action(relative, ActionType::DELETE, "done", target.index, file.size);
            return;
        }
        // Losing a file the user meant to keep recoverable is worse than
        // keeping one too many: never fall back to a permanent delete.
        _discard_version(version);
        action.status = ActionStatus::FAILED;
        action.error_message =
            "휴지통 이동에 실패했습니다. 데이터 보호를 위해 영구 삭제하지 않고 건너뜁니다. "
            "(휴지통 지원을 설치하거나, 영구 삭제를 원하면 삭제 정책을 'hard_delete'로 바꾸세요.)";
        logger()->warn("휴지통 이동 실패 → 영구 삭제 안 함 (건너뜀): {}", relative);
        _record_action(relative, ActionType::DELETE, "failed", target.index, file.size, action.error_message);
        return;
    }
    try {
        transport.remove(path);
        action.status = ActionStatus::DONE;
        logger()->info("삭제: {}", relative);
    } catch (const std::exception& e) {
        _discard_version(version);
        action.status = ActionStatus::FAILED;
        action.error_message = e.what();
        logger()->error("삭제 실패: {} - {}", relative, e.what());
    }
    _record_action(relative, ActionType::DELETE, to_string(action.status), target.index, file.size,
                   action.status == ActionStatus::FAILED ? action.error_message : std::nullopt);
}

void SyncEngine::_do_resolve_conflict(SyncAction& action, Target& target, WrittenState& written) {
    auto copy_as_update = [&] {
        action.action_type = ActionType::UPDATE;
        _do_copy(action, target, written);
    };
    // A conflict that holds only the target's file: deleted on the source,
    // changed on the target. Carrying the deletion out would destroy the only
    // copy of that edit, so no outcome deletes it. Keeping both means copying
    // the target's version back to the source; every other outcome, the
    // source winning included, leaves both sides as they are (and the next
    // run asks again).
    if (action.direction == Direction::TARGET_TO_SOURCE && !action.target_file) {
        const bool keep_both = !action.resolution && profile_.conflict_policy == ConflictPolicy::KEEP_BOTH;
        if (keep_both) {
            copy_as_update();
        } else {
            action.status = ActionStatus::SKIPPED;
        }
        return;
    }
    if (action.resolution) {
        if (*action.resolution == "source_wins") {
            copy_as_update();
            return;
        }
        if (*action.resolution == "target_wins" || *action.resolution == "skip") {
            action.status = ActionStatus::SKIPPED;
            return;
        }
    }
    switch (profile_.conflict_policy) {
    case ConflictPolicy::NEWER:
        if (action.source_file && action.target_file &&
            action.source_file->modified_time > action.target_file->modified_time) {
            copy_as_update();
        } else {
            action.status = ActionStatus::SKIPPED;
        }
        break;
    case ConflictPolicy::SOURCE:
        copy_as_update();
        break;
    case ConflictPolicy::KEEP_BOTH:
        if (action.target_file) {
            create_conflict_copy(*target.transport, target.endpoint.path, std::string(action.target_file->path()),
                                 action.target_file->relative_path(), "target");
        }
        copy_as_update();
        break;
    case ConflictPolicy::TARGET:
    case ConflictPolicy::ASK:
        action.status = ActionStatus::SKIPPED;
        break;
    }
    if (action.status == ActionStatus::IN_PROGRESS) {
        action.status = ActionStatus::DONE;
    }
}

// Only rows that change are written; see agreed_state_update.
void SyncEngine::_save_agreed_state(const Target& target, const FileScan& source_scan, const FileScan& target_scan,
                                    const std::vector<SyncAction>& actions, const std::vector<WrittenState>& written,
                                    AgreedPair& previous) {
    _load_pair(target.index, previous);
    const AgreedStateUpdate update = agreed_state_update(actions, written, source_scan, target_scan, previous);
    snapshot_store_.update_snapshot(profile_.id, target.index, "source", update.source_upserts,
                                    update.source_removals);
    snapshot_store_.update_snapshot(profile_.id, target.index, "target", update.target_upserts,
                                    update.target_removals);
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

// ------------------------------------------------------ stall monitor

void SyncEngine::_start_monitor() {
    monitor_ = std::jthread([this](std::stop_token stop) { _monitor_loop(stop); });
}

void SyncEngine::_stop_monitor() noexcept {
    if (monitor_.joinable()) {
        monitor_.request_stop();
        monitor_.join();
    }
}

void SyncEngine::_monitor_loop(std::stop_token stop) {
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    struct Mark {
        std::int64_t files = 0;
        std::int64_t bytes = 0;
        std::int64_t moving = 0;
        bool operator==(const Mark&) const = default;
    };
    Mark last;
    double last_change = monotonic_seconds();
    bool started = false;
    bool warned = false;
    for (;;) {
        {
            std::unique_lock lock(wait_mutex);
            if (wake.wait_for(lock, stop, std::chrono::duration<double>(options_.stall_check_interval_sec),
                              [] { return false; }) ||
                stop.stop_requested()) {
                return;
            }
        }
        Mark mark;
        {
            std::lock_guard lock(stats_mutex_);
            mark = Mark{stats_.files_done, stats_.bytes_done, stats_.bytes_moving};
        }
        const double now = monotonic_seconds();
        if (!started) {
            // Scanning and planning never count as a stall.
            if (mark == Mark{}) {
                continue;
            }
            started = true;
        }
        if (mark != last) {
            last = mark;
            last_change = now;
            warned = false;
            continue;
        }
        const double idle = now - last_change;
        const auto whole = static_cast<std::int64_t>(idle);
        if (idle >= options_.stall_abort_sec && !cancelled_) {
            logger()->error(
                "전송 정체 {}초 — 자동 취소합니다. (마지막 진행: {}개 파일, {} bytes) 재실행하면 남은 파일부터 이어서 "
                "진행됩니다.",
                whole, mark.files, mark.bytes);
            bus_->emit(EventType::SYNC_ERROR,
                       {{"profile_id", profile_.id},
                        {"error", fmt::format("전송이 {}초간 정체되어 취소했습니다. 재실행 시 이어집니다.", whole)}});
            cancel();
            return;
        }
        if (idle >= options_.stall_warn_sec && !warned) {
            warned = true;
            logger()->warn("전송 정체 감지: {}초간 진행 없음 (마지막: {}개 파일, {} bytes). 서버 응답 지연 가능.",
                           whole, mark.files, mark.bytes);
            bus_->emit(EventType::STATUS_UPDATE,
                       {{"warning", fmt::format("전송 정체 감지({}초) — 서버 응답 지연 가능", whole)}});
        }
    }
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
    const FileScan source_scan = _scan_source(*source_transport_, profile_.source.path, true);
    PreviewPlan plan;
    for (Target& target : targets_) {
        const FileScan target_scan = _scan_target(*target.transport, target.endpoint.path);
        AgreedPair previous;
        plan[target.index] = _plan(source_scan, target_scan, target.index, previous);
    }
    return plan;
}

}  // namespace tw
