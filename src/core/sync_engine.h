#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/agreed_state.h"
#include "core/bandwidth_limiter.h"
#include "core/progress_reporter.h"
#include "core/stall_monitor.h"
#include "core/target_executor.h"
#include "core/delete_protection.h"
#include "core/retry_engine.h"
#include "core/version_manager.h"
#include "data/execution_history.h"
#include "core/inflight_journal.h"
#include "data/snapshot_store.h"
#include "models/file_scan.h"
#include "models/sync_action.h"
#include "models/sync_profile.h"
#include "transport/base_transport.h"
#include "utils/event_bus.h"

namespace tw {

inline constexpr double STALL_WARN_SEC = 120.0;
inline constexpr double STALL_ABORT_SEC = 300.0;

// Builds the transport of one endpoint with the given label; the default is
// TransportFactory::create. Tests wrap real transports to inject faults.
using TransportMaker = std::function<std::unique_ptr<BaseTransport>(const SyncEndpoint&, const std::string& label)>;

// What a caller may tune about one engine. The defaults are the product's;
// tests shorten the waits and point the stores at temporary files.
struct SyncEngineOptions {
    double stall_warn_sec = STALL_WARN_SEC;
    double stall_abort_sec = STALL_ABORT_SEC;
    double stall_check_interval_sec = 15.0;
    // Where the stall monitor takes its time from; default: the steady clock.
    std::shared_ptr<StallMonitor::Clock> stall_clock;
    RetryPolicy retry;
    // Where the snapshot table lives; default: tarnwick.db in the data folder.
    std::optional<std::string> database_path;
    // Base folder of kept versions; default: versions in the data folder.
    std::optional<std::string> versions_dir;
    // Whole MB/s used when the profile's own limit is 0; default: none. The
    // engine reads no settings: callers pass the `default_bandwidth_limit`
    // setting here.
    std::optional<int> default_bandwidth_limit;
    TransportMaker make_transport;
};

// Asked before a target runs deletions above the warning threshold:
// (message, number of deletions) → go ahead?
using ConfirmDeleteFn = std::function<bool(const std::string& message, int count)>;

// The user's planned actions of one preview, by target index.
using PreviewPlan = std::map<int, std::vector<SyncAction>>;

// Runs one profile once: sets up a transport per endpoint, scans the source
// (filtered, pruned) and every target (in parallel), plans each target
// (sync_planner), runs the targets in parallel (TargetExecutor), records the
// run and the agreed state, and publishes progress (ProgressReporter) while a
// StallMonitor watches it. Made for one run or one preview; a finished run
// leaves it ready for another.
//
// Thread-safety: run() and preview() are called once, from one thread;
// cancel() and stats() may be called from any thread at any time.
class SyncEngine {
public:
    explicit SyncEngine(SyncProfile profile, std::shared_ptr<ExecutionHistory> history = nullptr,
                        SyncEngineOptions options = {});
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Never throws; every failure ends up in the result, the log and an event.
    SyncResult run();
    // Plans without transferring, recording or guarding; errors propagate.
    PreviewPlan preview();
    // Stops the run in progress, or the next run when none is (run() clears
    // the flag when it ends).
    void cancel();
    bool is_cancelled() const noexcept { return cancelled_.load(); }

    // A copy of the progress map the sync page re-attaches to.
    ordered_json stats() const;

    // Set before run(): unattended runs (scheduler, watcher) never delete above
    // the warning threshold without the profile's permission.
    void set_unattended(bool unattended) { unattended_ = unattended; }
    void set_confirm_delete_callback(ConfirmDeleteFn callback) { confirm_delete_cb_ = std::move(callback); }

    const SyncProfile& profile() const noexcept { return profile_; }

    // Whether some engine of this process is running the profile now.
    static bool is_profile_running(const std::string& profile_id);

private:
    struct Target {
        int index;
        std::unique_ptr<BaseTransport> transport;
        SyncEndpoint endpoint;
    };
    struct TargetPlan {
        std::vector<SyncAction> actions;
        FileScan scan;
        AgreedPair previous;
        // Folders of the target its scan could not list.
        std::vector<std::string> unlisted;
        // Mirror runs: transfer temporaries left by killed runs, removed
        // once the target's actions are done.
        std::vector<std::string> temporaries;
    };
    struct TargetScan {
        FileScan scan;
        std::vector<std::string> unlisted;
        std::vector<std::string> temporaries;
    };
    // Source entries the scan left out on purpose, by reason.
    struct SourceSkips {
        int filtered = 0;
        int hidden = 0;
        int links = 0;
        int special = 0;
    };

    void _run_steps(SyncResult& result);
    // The first active local target that is the source folder, holds it or
    // lies inside it (unless the source's filters leave it out): its index
    // and the message that refuses the run.
    std::optional<std::pair<int, std::string>> _overlap_problem() const;
    // Ends a run that is refused before any scan: the message logged, sent
    // as SYNC_ERROR and kept as one failed result; the history row failed.
    void _refuse_run(SyncResult& result, int index, std::string label, const std::string& message,
                     int history_errors);
    void _setup_transports();
    void _teardown_transports() noexcept;
    // `unlisted` receives the folders the walk could not list.
    FileScan _scan_source(BaseTransport& transport, const std::string& root, bool emit_progress,
                          SourceSkips* skips = nullptr, std::vector<std::string>* unlisted = nullptr);
    TargetScan _scan_target(BaseTransport& transport, const std::string& root);
    // A two-way target whose scan is empty while its stored side is not (a
    // new disk at the old path, a mount that failed): asks, like a bulk
    // deletion, before planning it afresh; nullopt when allowed, else why not.
    std::optional<std::string> _check_emptied_target(int index, TargetPlan& plan, const FileScan& source_scan);
    std::vector<SyncAction> _plan(const FileScan& source, const FileScan& target, int target_index,
                                  AgreedPair& previous);
    void _load_pair(int target_index, AgreedPair& pair);
    void _save_agreed_state(const Target& target, const FileScan& source_scan, const FileScan& target_scan,
                            const std::vector<SyncAction>& actions, const std::vector<WrittenState>& written,
                            AgreedPair& previous);

    void _execute_targets(std::map<int, TargetPlan>& plans, const FileScan& source_scan,
                          const std::vector<std::string>& source_unlisted, SyncResult& result);
    TargetResult _sync_one_target(Target& target, const FileScan& source_scan, TargetPlan& plan,
                                  const std::vector<std::string>& source_unlisted);
    bool _should_allow_bulk_delete(const std::string& message, int count);
    void _record_action(const std::string& relative_path, ActionType type, std::string_view status, int target_index,
                        std::int64_t file_size, std::optional<std::string> error = std::nullopt);

    void _start_monitor();
    void _finish_history(const ExecutionTotals& totals) noexcept;
    // Waits up to `seconds`, returning early when the run is cancelled.
    void _interruptible_sleep(double seconds);

    // Constant after construction.
    const SyncProfile profile_;
    const SyncEngineOptions options_;
    const std::shared_ptr<ExecutionHistory> history_;
    const std::shared_ptr<BandwidthLimiter> limiter_;
    const DeleteProtection delete_protection_;
    const std::unique_ptr<VersionManager> version_manager_;  // null when versioning is off
    SnapshotStore snapshot_store_;
    RetryPolicy retry_policy_;
    SourceWriteLocks source_writes_;

    // Set by the caller before run().
    bool unattended_ = false;
    ConfirmDeleteFn confirm_delete_cb_;

    std::atomic<bool> cancelled_{false};
    std::mutex cancel_mutex_;  // pairs with cancel_cv_ for interruptible waits
    std::condition_variable cancel_cv_;

    // Owned by the thread that calls run()/preview().
    std::unique_ptr<BaseTransport> source_transport_;
    std::vector<Target> targets_;
    std::optional<std::string> execution_id_;
    std::unique_ptr<ActionLogBuffer> action_log_;
    std::unique_ptr<StallMonitor> monitor_;
    // Folders this run writes temporaries into, for the start after a kill.
    std::unique_ptr<InflightJournal> inflight_;

    // Thread-safe; holds the stats map.
    ProgressReporter progress_;
};

}  // namespace tw
