#pragma once

// The progress of one run in the two forms its readers take: events on the
// bus, one function per event, so that the event names and payload keys the
// desktop pages read are all written here; and the stats map a page reads
// when it re-attaches to a running engine.
//
// Thread-safe: the workers of every target report at once. The stats are
// guarded by one mutex, which is never held while an event is emitted.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/datetime.h"
#include "models/sync_action.h"
#include "utils/event_bus.h"
#include "utils/json_io.h"

namespace tw {

// What the stall monitor compares between two looks: files started, bytes of
// finished actions, and bytes moved by transfers still running (so that one
// long transfer is not taken for a stall).
struct ProgressMark {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t moving = 0;
    bool operator==(const ProgressMark&) const = default;
};

class ProgressReporter {
public:
    ProgressReporter(std::shared_ptr<EventBus> bus, std::string profile_id, std::string profile_name);

    // ---- the run
    // Clears the stats for a new run.
    void reset(const DateTime& start_time);
    // SYNC_ERROR for the run as a whole: refused, failed, stalled.
    void run_error(const std::string& error);
    void run_started(std::size_t targets);
    // SSH_CONNECTED, for a remote target.
    void target_connected(int target_index, const std::string& label);
    void scan_started();
    // Building a payload per folder costs; only worth it with a listener.
    bool wants_scan_progress() const;
    void scan_progress(std::size_t count, const std::string& current_dir);
    void scan_completed(std::size_t count);
    // A STATUS_UPDATE line for the whole run.
    void notice(const std::string& message);
    void total_size(std::int64_t total_bytes);
    // SYNC_COMPLETED: the one end of a run that began, whatever its outcome.
    // Writes how many actions were finished and planned into the result.
    void run_completed(SyncResult& result);
    void stall_warning(std::int64_t idle_seconds);
    void stall_abort(std::int64_t idle_seconds);

    // ---- one target
    void target_error(int target_index, const std::string& error);
    void target_warning(int target_index, const std::string& warning);
    // The first SYNC_PROGRESS of a target: how many actions it will run.
    void target_started(int target_index, int count);
    // SYNC_TARGET_DONE of a target with nothing to do; its stats stay as they are.
    void nothing_to_do(int target_index, const std::string& label);
    // SYNC_TARGET_DONE with the result's counts, which also become the
    // target's stats.
    void target_done(const TargetResult& result);

    // ---- one action
    void file_started(int target_index, const SyncAction& action, int position, int count);
    void file_done(int target_index, const SyncAction& action);
    // An action that ended FAILED without starting.
    void action_failed_unstarted(int target_index);
    // An error that escaped an action's own reporting.
    void action_error();
    // Bytes a running transfer has moved since its last report.
    void bytes_moving(std::int64_t grown);

    // ---- readers
    ProgressMark mark() const;
    // The map a re-attaching page reads.
    ordered_json stats() const;

private:
    struct TargetState {
        std::int64_t copied = 0;
        std::int64_t errors = 0;
        std::int64_t bytes = 0;
        bool done = false;
    };
    struct Stats {
        std::int64_t total_bytes = 0;
        std::int64_t bytes_done = 0;
        std::int64_t files_scanned = 0;
        // Actions planned over all targets, started, and finished (any outcome).
        std::int64_t files_total = 0;
        std::int64_t files_started = 0;
        std::int64_t files_done = 0;
        std::int64_t files_copied = 0;
        std::int64_t files_deleted = 0;
        std::int64_t errors = 0;
        std::optional<DateTime> start_time;
        std::map<int, std::vector<std::string>> current_files;
        std::map<int, TargetState> target_states;
        std::int64_t bytes_moving = 0;
    };

    // Constant after construction.
    const std::shared_ptr<EventBus> bus_;
    const std::string profile_id_;
    const std::string profile_name_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    Stats stats_;
};

}  // namespace tw
