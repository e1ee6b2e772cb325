#pragma once

// The history of every run in tarnwick.db: one `executions` row per run with
// its counters and outcome, one `execution_actions` row per carried-out file
// action.
//
// Every call opens its own connection and works in one transaction, committed
// when the call succeeds and rolled back when it throws; database errors
// propagate as IoError with SQLite's message. Thread-safe: any number of
// threads and processes may use the same file at once; writers wait for each
// other for up to 5 seconds.
//
// Rows come back as JSON objects keyed by column name in table order
// (NULL → null, INTEGER → integer, REAL → double, TEXT → string). Date-times
// are local ISO text, so "newest" is the largest text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json_io.h"

namespace tw {

namespace sqlite {
class Connection;
}

// The outcome of a run as finish_execution stores it.
struct ExecutionTotals {
    std::string status = "success";
    std::int64_t files_scanned = 0;
    std::int64_t actions_planned = 0;
    std::int64_t actions_done = 0;
    std::int64_t bytes_transferred = 0;
    std::int64_t files_copied = 0;
    std::int64_t files_deleted = 0;
    std::int64_t conflict_count = 0;
    std::int64_t error_count = 0;
    std::optional<std::string> summary_json;
};

// One file action of a run.
struct ActionRow {
    std::string relative_path;
    std::string action_type;
    std::string status = "done";
    int target_index = 0;
    std::int64_t file_size = 0;
    std::optional<std::string> error_message;
    // When the action happened; the time of the write when absent. A buffered
    // writer stamps rows as they come so that their order survives batching.
    std::optional<std::string> created_at;
};

class ExecutionHistory {
public:
    // Opens `db_path`, or tarnwick.db in the per-user data folder (created
    // when missing), and creates the tables and indexes that do not exist yet.
    explicit ExecutionHistory(std::optional<std::string> db_path = std::nullopt);

    const std::string& db_path() const noexcept { return db_path_; }

    // Inserts a "running" row started now; returns its new id (8 hex digits).
    std::string start_execution(const std::string& profile_id, const std::string& profile_name = "",
                                const std::string& execution_type = "manual", int target_count = 1);
    // Stamps ended_at and stores the totals. An unknown id changes nothing.
    void finish_execution(const std::string& execution_id, const ExecutionTotals& totals);

    void log_action(const std::string& execution_id, const ActionRow& row);
    // All rows in one transaction: either every row is stored or none.
    void log_actions(const std::string& execution_id, const std::vector<ActionRow>& rows);

    // Newest first, at most `limit` rows; every profile when none is given.
    std::vector<ordered_json> get_executions(std::optional<std::string> profile_id = std::nullopt,
                                             int limit = 50);
    std::optional<ordered_json> get_last_success(const std::string& profile_id);
    // Whatever its status, a running row included.
    std::optional<ordered_json> get_last_execution(const std::string& profile_id);
    // Oldest first; only rows with `status` when it is given.
    std::vector<ordered_json> get_execution_actions(const std::string& execution_id,
                                                    std::optional<std::string> status = std::nullopt);
    // {total, total_copied, total_bytes, total_errors}; the sums are null when
    // no row matches.
    ordered_json get_stats(std::optional<std::string> profile_id = std::nullopt);

    // Closes the rows still "running" whose run no process carries any more
    // (a process killed mid-run cannot finish its own row): each row for
    // whose profile `is_alive` answers false gets status "interrupted" and
    // ended_at now. Returns how many rows were closed.
    int close_interrupted(const std::function<bool(const std::string& profile_id)>& is_alive);

    // The run and its action rows; an unknown id changes nothing.
    void delete_execution(const std::string& execution_id);
    // Deletes the runs started more than `days_to_keep` days ago, with their
    // action rows; returns how many runs went.
    int cleanup(int days_to_keep = 90);

private:
    // Constant after construction.
    const std::string db_path_;
};

// Collects the action rows of one run from several worker threads and writes
// them in batches, so that a run of 100,000 files costs a few dozen
// transactions instead of 100,000 connections. A batch is written by the
// add() that finds BATCH_ROWS rows waiting or MAX_DELAY passed since the last
// write, so other readers see the rows within about a second; flush() and the
// destructor write the rest. Batches are large because the rows' random
// keys land all over the key's index: a commit rewrites most of its pages
// however few rows it carries.
//
// Thread-safe. The history must outlive the buffer.
class ActionLogBuffer {
public:
    static constexpr std::size_t BATCH_ROWS = 5000;
    static constexpr std::chrono::milliseconds MAX_DELAY{1000};

    // Where the delay since the last write is measured (tests pass their
    // own clock to move it by hand).
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    ActionLogBuffer(ExecutionHistory& history, std::string execution_id,
                    SteadyClock steady_now = &std::chrono::steady_clock::now);
    // Writes what is left; a failure is logged as a warning, never thrown.
    ~ActionLogBuffer();
    ActionLogBuffer(const ActionLogBuffer&) = delete;
    ActionLogBuffer& operator=(const ActionLogBuffer&) = delete;

    // Queues a row stamped now. When this call writes a batch and the write
    // fails, it throws the database error as log_action would; the rows stay
    // queued and go with the next write.
    void add(const std::string& relative_path, const std::string& action_type,
             const std::string& status = "done", int target_index = 0, std::int64_t file_size = 0,
             std::optional<std::string> error_message = std::nullopt);
    // Writes every row added before the call, including a batch another
    // thread is writing at this moment. Throws the database error; the rows
    // then stay queued.
    void flush();

    const std::string& execution_id() const noexcept { return execution_id_; }

private:
    void _write_pending();

    // Constant after construction.
    ExecutionHistory& history_;
    const std::string execution_id_;
    const SteadyClock steady_now_;

    // Open, and idle, while the buffer lives (a run): SQLite copies the
    // write-ahead log into the database, syncs both and removes the log
    // whenever its last connection closes, which every batch, and every other
    // write of the run to the same file, would otherwise pay. The log is
    // still copied back as it grows, and when this closes.
    std::unique_ptr<sqlite::Connection> held_open_;

    // Held across the database write: batches go out one at a time and in
    // order, and flush() waits for a batch already on its way.
    std::mutex write_mutex_;

    // Guarded by mutex_ (never held across I/O).
    std::mutex mutex_;
    std::vector<ActionRow> pending_;
    std::chrono::steady_clock::time_point last_write_;
};

}  // namespace tw
