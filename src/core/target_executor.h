#pragma once

// Carries out one target's plan: the delete gate (blocked, held back or
// confirmed), files and folders of one name settled first, then the actions
// in plan order through a pool of workers, each ending DONE, FAILED (with its
// text) or SKIPPED; then the tally and the agreed state.
//
// Thread-safety: run() is called once, from the target's own thread; its
// workers share the target's transport, the run's source transport and the
// RunContext, whose parts are thread-safe or read-only.

#include <array>
#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agreed_state.h"
#include "core/bandwidth_limiter.h"
#include "core/delete_protection.h"
#include "core/inflight_journal.h"
#include "core/progress_reporter.h"
#include "core/retry_engine.h"
#include "core/version_manager.h"
#include "models/file_scan.h"
#include "models/sync_action.h"
#include "models/sync_profile.h"
#include "transport/base_transport.h"

namespace tw {

inline constexpr int MAX_WORKERS_PER_TARGET = 4;

// Writes into the source come from every two-way target at once; two targets
// that carry the same path back would race through one temporary name. Each
// path maps to one of a fixed set of locks, held for the whole write.
class SourceWriteLocks {
public:
    std::unique_lock<std::mutex> lock(std::string_view relative_path) {
        return std::unique_lock(stripes_[std::hash<std::string_view>{}(relative_path) % stripes_.size()]);
    }

private:
    std::array<std::mutex, 64> stripes_;
};

// What every target of a run borrows from the engine, which outlives them.
struct RunContext {
    const SyncProfile& profile;
    BaseTransport& source;
    const DeleteProtection& delete_protection;
    VersionManager* versions;  // null when versioning is off
    BandwidthLimiter& limiter;
    const RetryPolicy& retry;
    ProgressReporter& progress;
    const std::atomic<bool>& cancelled;
    // (message, number of deletions) → may this target delete above the
    // warning threshold? May block while the user decides.
    std::function<bool(const std::string& message, int count)> allow_bulk_delete;
    // Adds a row to the run's action log; never throws.
    std::function<void(const std::string& relative_path, ActionType type, std::string_view status, int target_index,
                       std::int64_t file_size, std::optional<std::string> error)>
        record;
    // Shared by the targets of one run; see SourceWriteLocks.
    SourceWriteLocks& source_writes;
    // Told of every local folder before a temporary file is made in it; null
    // when nothing keeps the journal.
    InflightJournal* inflight = nullptr;
};

// How many actions of one target may run at once: the transport's own limit
// (one for FTP's single control connection, an SSH connection's channels),
// never more than MAX_WORKERS_PER_TARGET.
int worker_count_for(const BaseTransport& transport);

class TargetExecutor {
public:
    // Writes the agreed state from the plan's outcome (`written[i]` belongs
    // to `actions[i]`); may throw, which costs only the saved state.
    using SaveAgreedState =
        std::function<void(const std::vector<SyncAction>& actions, const std::vector<WrittenState>& written)>;

    TargetExecutor(const RunContext& run, int index, BaseTransport& transport, const SyncEndpoint& endpoint)
        : run_(run),
          index_(index),
          transport_(transport),
          endpoint_(endpoint),
          several_targets_(run.profile.active_targets().size() > 1) {}

    // Set before run(): the reason why no deletion may run on this target in
    // this run (a folder the scans could not list, whose files would look
    // deleted). The deletions are held back and the target counts an error.
    void hold_deletions(std::string reason) { hold_deletions_ = std::move(reason); }

    // Never throws: a failure outside the actions makes the result "failed".
    TargetResult run(const FileScan& source_scan, std::vector<SyncAction> actions, const FileScan& target_scan,
                     const SaveAgreedState& save_agreed_state);

private:
    // A file where the target holds a folder of that name, or a folder where
    // it holds a file: deletions the plan already holds for what is in the
    // way run first, one at a time, and the emptied folders go; without them
    // the write fails once, with a clear message, instead of on every retry.
    void _settle_type_clashes(std::vector<SyncAction>& actions, const FileScan& target_scan,
                              std::vector<WrittenState>& written);
    // A step whose path lies below a link of the side it writes (the scans
    // list links and never enter them) would write wherever the link points:
    // the first below each link fails naming it, the rest are skipped for
    // the same cause.
    void _refuse_writes_through_links(std::vector<SyncAction>& actions, const FileScan& source_scan,
                                      const FileScan& target_scan);
    // Ends an action that never starts: FAILED (counted as an error) or SKIPPED.
    void _end_unstarted(SyncAction& action, ActionStatus status, const std::string& message);
    // `cache` is the calling worker's own: what the transports keep open
    // between its copies.
    void _execute_action(SyncAction& action, int position, int count, WrittenState& written, std::unique_ptr<CopyCache>& cache);
    // Tells the run's journal which local folders the action may write
    // temporary files into.
    void _note_local_writes(const SyncAction& action) noexcept;
    void _do_copy(SyncAction& action, WrittenState& written, std::unique_ptr<CopyCache>& cache);
    void _do_delete(SyncAction& action);
    void _do_resolve_conflict(SyncAction& action, WrittenState& written, std::unique_ptr<CopyCache>& cache);
    // Delta transfer of a large update when most blocks can be reused;
    // returns the bytes taken from the source, or nullopt for "send the whole
    // file".
    std::optional<std::int64_t> _try_delta(SyncAction& action, BaseTransport& reader, BaseTransport& writer,
                                           const std::string& destination, const ProgressFn& progress);
    // Removes a version kept for a change that then did not happen, so that a
    // deletion skipped on every run does not add a copy on every run.
    static void _discard_version(const std::optional<std::string>& version_path) noexcept;
    // Whether the source of a copy opens and yields its first byte.
    static bool _source_readable(BaseTransport& reader, const std::string& path) noexcept;

    // Whether `now`, the file at the action's destination, was written by
    // another target since the plan and is at least as new as the action's.
    static bool _replaced_by_newer(const FileInfo& now, const SyncAction& action) noexcept;

    // Constant after construction.
    const RunContext& run_;
    const int index_;
    BaseTransport& transport_;
    const SyncEndpoint& endpoint_;
    // Several targets may write into the source at once.
    const bool several_targets_;
    std::optional<std::string> hold_deletions_;
};

}  // namespace tw
