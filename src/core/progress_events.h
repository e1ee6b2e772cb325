#pragma once

// The payloads of a run's events, typed. ProgressReporter writes them and
// readers (the desktop program's run controller, tests) decode each event
// once with the matching from(); nobody else reads payload keys. A key that
// is missing or of another type decodes as its default, so an older or
// foreign event (the scheduler's own start and error) still reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/event_bus.h"

namespace tw {
struct SyncResult;
struct TargetResult;
}  // namespace tw

namespace tw::progress {

// SYNC_STARTED: the engine began a run (or the scheduler is about to start one).
struct RunStarted {
    std::string profile_id;
    std::string profile_name;
    int targets = 0;
    EventData to_data() const;
    static RunStarted from(const EventData& data);
};

// SCAN_COMPLETED of the source.
struct ScanCompleted {
    std::string profile_id;
    std::int64_t count = 0;
    EventData to_data() const;
    static ScanCompleted from(const EventData& data);
};

// SYNC_TOTAL_SIZE: bytes the plans of all targets will move.
struct TotalSize {
    std::string profile_id;
    std::int64_t total_bytes = 0;
    EventData to_data() const;
    static TotalSize from(const EventData& data);
};

// SYNC_PROGRESS: a target's position in its plan.
struct Position {
    std::string profile_id;
    int target_index = 0;
    std::string file;
    std::int64_t files_done = 0;
    std::int64_t files_total = 0;
    EventData to_data() const;
    static Position from(const EventData& data);
};

// SYNC_FILE_STARTED.
struct FileStarted {
    std::string profile_id;
    int target_index = 0;
    std::string file;
    std::string action;
    std::int64_t size = 0;
    EventData to_data() const;
    static FileStarted from(const EventData& data);
};

// SYNC_FILE_DONE.
struct FileDone {
    std::string profile_id;
    int target_index = 0;
    std::string file;
    std::string action;  // to_string(ActionType)
    std::string status;  // to_string(ActionStatus)
    std::int64_t bytes = 0;
    double speed = 0.0;  // bytes per second
    EventData to_data() const;
    static FileDone from(const EventData& data);
};

// SYNC_TARGET_DONE, and one entry of RunEnded::targets.
struct TargetDone {
    std::string profile_id;
    int target_index = 0;
    std::string label;
    std::string status;  // "success", "partial", "failed", "blocked"; empty: nothing to do
    std::int64_t copied = 0;
    std::int64_t deleted = 0;
    std::int64_t errors = 0;
    std::int64_t bytes = 0;
    // Deletions the run held back (a question answered no, an incomplete listing).
    std::int64_t deletions_held = 0;
    // The first reasons of its failures, for the user to read where they look.
    std::vector<std::string> reasons;
    static TargetDone of(const std::string& profile_id, const TargetResult& result);
    EventData to_data() const;
    static TargetDone from(const EventData& data);
};

// SYNC_COMPLETED: the one end of every run that began (finished, cancelled
// or failed), with what it reached.
struct RunEnded {
    std::string profile_id;
    std::string profile_name;
    // "success", "partial", "failed" or "cancelled".
    std::string status;
    std::int64_t copied = 0;
    std::int64_t deleted = 0;
    std::int64_t errors = 0;
    std::int64_t bytes = 0;
    std::int64_t files_scanned = 0;
    std::int64_t deletions_held = 0;
    // Actions done and planned, over all targets.
    std::int64_t files_done = 0;
    std::int64_t files_total = 0;
    double duration = 0.0;
    // Why the run failed, or the first failure of a target.
    std::string error;
    std::vector<TargetDone> targets;
    bool cancelled() const { return status == "cancelled"; }
    static RunEnded of(const SyncResult& result);
    EventData to_data() const;
    static RunEnded from(const EventData& data);
};

// SYNC_ERROR: a failure of the run (no target index) or of one target.
struct RunError {
    std::string profile_id;
    std::optional<int> target_index;
    std::string error;
    EventData to_data() const;
    static RunError from(const EventData& data);
};

// STATUS_UPDATE: a line for the user, a warning when `warning` is set.
struct Notice {
    std::string profile_id;
    std::optional<int> target_index;
    std::string message;
    bool warning = false;
    EventData to_data() const;
    static Notice from(const EventData& data);
};

// How many reasons a target's end carries.
inline constexpr std::size_t REASONS_SHOWN = 3;

}  // namespace tw::progress
