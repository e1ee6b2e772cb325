/*
 * Records sync runs and their per-file actions in a SQLite database, opening a fresh Connection
 * per call and doing nearly every call's work in a single Transaction. start_execution inserts a
 * "running" row and returns its generated id, which finish_execution, log_actions and the queries
 * then use as the key. close_interrupted later marks runs still "running" whose profile is
 * reported dead, and cleanup drops runs older than a given number of days together with their
 * actions. ActionLogBuffer queues action rows from many workers under mutex_ and hands them to
 * log_actions in batches. write_mutex_ lets only one batch be written at a time, and a batch that
 * fails is put back at the head of the queue.
 */
#include "data/execution_history.h"

#include <utility>

#include "data/sqlite.h"
#include "models/datetime.h"
#include "models/uuid.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// The stored layout is fixed: every history database ever written carries
// exactly these definitions and must keep opening unchanged, so the text is
// frozen.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS executions (
    execution_id TEXT PRIMARY KEY,
    profile_id TEXT NOT NULL,
    profile_name TEXT,
    execution_type TEXT NOT NULL DEFAULT 'manual',
    started_at TEXT NOT NULL,
    ended_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    files_scanned INTEGER DEFAULT 0,
    actions_planned INTEGER DEFAULT 0,
    actions_done INTEGER DEFAULT 0,
    bytes_transferred INTEGER DEFAULT 0,
    files_copied INTEGER DEFAULT 0,
    files_deleted INTEGER DEFAULT 0,
    conflict_count INTEGER DEFAULT 0,
    error_count INTEGER DEFAULT 0,
    target_count INTEGER DEFAULT 0,
    summary_json TEXT
);
CREATE TABLE IF NOT EXISTS execution_actions (
    action_id TEXT PRIMARY KEY,
    execution_id TEXT NOT NULL,
    target_index INTEGER DEFAULT 0,
    relative_path TEXT NOT NULL,
    action_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'planned',
    file_size INTEGER DEFAULT 0,
    error_message TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (execution_id) REFERENCES executions(execution_id)
);
CREATE INDEX IF NOT EXISTS idx_exec_profile ON executions(profile_id);
CREATE INDEX IF NOT EXISTS idx_exec_actions_exec ON execution_actions(execution_id);
)sql";

// "Newest" is the largest started_at text; runs stamped in the same
// microsecond fall back to insertion order.
constexpr const char* NEWEST_FIRST = " ORDER BY started_at DESC, rowid DESC";

// Ids are 8 hex digits, about 4 billion values: a history of 100,000 actions
// already expects a collision with an earlier id, so an insert that hits one
// draws a new id instead of failing the run's whole batch.
constexpr int MAX_ID_ATTEMPTS = 16;

// The function-local static fetches the logger once, on first use, and every later call reuses it;
// C++ makes that first initialisation thread-safe.
std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("data.execution_history");
    return instance;
}

// An 8-character prefix of a fresh UUID, short enough that repeats happen; insert_with_new_id is
// what copes with them.
std::string new_short_id() {
    return new_uuid().substr(0, 8);
}

// Every stamp goes through this one format because ordering by started_at and the cleanup cutoff
// compare these strings as text.
std::string now_text() {
    return format_local_iso(now());
}

// Runs `insert` with a fresh id bound to parameter `id_param`; returns the id.
std::string insert_with_new_id(Statement& insert, int id_param) {
    // The loop ends only by returning or rethrowing. Only the id parameter is rebound on each
    // attempt; the caller's other bindings stay in place. Example: a primary-key conflict on
    // attempt 1 draws a new id for attempt 2, and a 16th failure rethrows.
    for (int attempt = 1;; ++attempt) {
        std::string id = new_short_id();
        insert.bind(id_param, id);
        try {
            insert.run();
            return id;
        } catch (const IoError&) {
            // Any other failure, such as a NOT NULL violation or a locked database, is rethrown at
            // once, since a new id cannot help it.
            if (attempt >= MAX_ID_ATTEMPTS || !sqlite::is_primary_key_conflict(insert.last_error_code())) {
                throw;
            }
        }
    }
}

// Steps through every row the query yields; an empty vector when none match.
std::vector<ordered_json> all_rows(Statement& query) {
    std::vector<ordered_json> rows;
    while (query.step()) {
        rows.push_back(query.row_json());
    }
    return rows;
}

// Reads only the first row and leaves the rest unread; nullopt when the query yields nothing.
std::optional<ordered_json> first_row(Statement& query) {
    if (query.step()) {
        return query.row_json();
    }
    return std::nullopt;
}

}  // namespace

// The schema runs on every construction, inside a write transaction; the IF NOT EXISTS clauses
// make this harmless for an existing database.
ExecutionHistory::ExecutionHistory(std::optional<std::string> db_path)
    : db_path_(db_path ? std::move(*db_path) : sqlite::default_database_path()) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    db.exec(SCHEMA);
    tx.commit();
}

std::string ExecutionHistory::start_execution(const std::string& profile_id, const std::string& profile_name,
                                              const std::string& execution_type, int target_count) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    Statement insert = db.prepare(
        "INSERT INTO executions (execution_id, profile_id, profile_name, execution_type, started_at, "
        "status, target_count) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Parameter 1 is left unbound here because insert_with_new_id fills it. The status starts as
    // "running" until finish_execution or close_interrupted replaces it.
    insert.bind(2, profile_id)
        .bind(3, profile_name)
        .bind(4, execution_type)
        .bind(5, now_text())
        .bind(6, "running")
        .bind(7, target_count);
    std::string id = insert_with_new_id(insert, 1);
    tx.commit();
    return id;
}

// Fills in the end stamp and totals but leaves started_at and target_count as start_execution
// wrote them. An id that matches no row updates nothing.
void ExecutionHistory::finish_execution(const std::string& execution_id, const ExecutionTotals& totals) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    db.prepare(
          "UPDATE executions SET ended_at = ?, status = ?, files_scanned = ?, actions_planned = ?, "
          "actions_done = ?, bytes_transferred = ?, files_copied = ?, files_deleted = ?, "
          "conflict_count = ?, error_count = ?, summary_json = ? WHERE execution_id = ?")
        .bind_all(now_text(), totals.status, totals.files_scanned, totals.actions_planned,
                  totals.actions_done, totals.bytes_transferred, totals.files_copied, totals.files_deleted,
                  totals.conflict_count, totals.error_count, totals.summary_json, execution_id)
        .run();
    tx.commit();
}

void ExecutionHistory::log_action(const std::string& execution_id, const ActionRow& row) {
    log_actions(execution_id, {row});
}

// An empty batch returns before the database is opened. All rows share one write transaction, so
// if any insert throws, the commit is never reached.
void ExecutionHistory::log_actions(const std::string& execution_id, const std::vector<ActionRow>& rows) {
    if (rows.empty()) {
        return;
    }
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    // One statement for the whole batch: preparing costs more than a row.
    Statement insert = db.prepare(
        "INSERT INTO execution_actions (action_id, execution_id, target_index, relative_path, "
        "action_type, status, file_size, error_message, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Rows without their own created_at all share this single stamp, so get_execution_actions
    // falls back on rowid to keep them in insertion order.
    const std::string stamp = now_text();
    for (const ActionRow& row : rows) {
        insert.bind(2, execution_id)
            .bind(3, row.target_index)
            .bind(4, row.relative_path)
            .bind(5, row.action_type)
            .bind(6, row.status)
            .bind(7, row.file_size)
            .bind(8, row.error_message)
            .bind(9, row.created_at ? *row.created_at : stamp);
        insert_with_new_id(insert, 1);
    }
    tx.commit();
}

// The limit is bound as a parameter; in SQLite a negative LIMIT means no limit.
std::vector<ordered_json> ExecutionHistory::get_executions(std::optional<std::string> profile_id, int limit) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    std::vector<ordered_json> rows;
    if (profile_id) {
        Statement query =
            db.prepare(std::string("SELECT * FROM executions WHERE profile_id = ?") + NEWEST_FIRST + " LIMIT ?");
        query.bind_all(*profile_id, limit);
        rows = all_rows(query);
    } else {
        Statement query = db.prepare(std::string("SELECT * FROM executions") + NEWEST_FIRST + " LIMIT ?");
        query.bind_all(limit);
        rows = all_rows(query);
    }
    tx.commit();
    return rows;
}

// The work runs in three phases: collect the running rows, ask is_alive about each one with no
// transaction open, then mark the dead ones in a single write transaction.
int ExecutionHistory::close_interrupted(const std::function<bool(const std::string& profile_id)>& is_alive) {
    std::vector<std::pair<std::string, std::string>> running;  // (execution id, profile id)
    {
        Connection db(db_path_);
        Transaction tx(db, Transaction::Mode::Read);
        Statement query = db.prepare("SELECT execution_id, profile_id FROM executions WHERE status = 'running'");
        while (query.step()) {
            running.emplace_back(query.column_text(0), query.column_text(1));
        }
        tx.commit();
    }
    // Asked outside any transaction: the answer may take a lock file.
    std::vector<std::string> stale;
    for (const auto& [execution_id, profile_id] : running) {
        if (!is_alive(profile_id)) {
            stale.push_back(execution_id);
        }
    }
    if (stale.empty()) {
        return 0;
    }
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    Statement update =
        db.prepare("UPDATE executions SET status = 'interrupted', ended_at = ? WHERE execution_id = ? AND status = 'running'");
    const std::string stamp = now_text();
    for (const std::string& id : stale) {
        update.bind_all(stamp, id).run();
    }
    tx.commit();
    // The count is the number of runs judged stale, not db.changes().
    return static_cast<int>(stale.size());
}

// Only the status "success" counts; a newer run that failed or is still running is skipped.
std::optional<ordered_json> ExecutionHistory::get_last_success(const std::string& profile_id) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    Statement query = db.prepare(std::string("SELECT * FROM executions WHERE profile_id = ? AND status = ?") +
                                 NEWEST_FIRST + " LIMIT 1");
    query.bind_all(profile_id, "success");
    std::optional<ordered_json> row = first_row(query);
    tx.commit();
    return row;
}

// Any status counts, including a run that is still "running".
std::optional<ordered_json> ExecutionHistory::get_last_execution(const std::string& profile_id) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    Statement query =
        db.prepare(std::string("SELECT * FROM executions WHERE profile_id = ?") + NEWEST_FIRST + " LIMIT 1");
    query.bind_all(profile_id);
    std::optional<ordered_json> row = first_row(query);
    tx.commit();
    return row;
}

// Actions come out in the order they happened (created_at), with rowid ordering rows that share a
// stamp.
std::vector<ordered_json> ExecutionHistory::get_execution_actions(const std::string& execution_id,
                                                                  std::optional<std::string> status) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    std::vector<ordered_json> rows;
    if (status) {
        Statement query = db.prepare(
            "SELECT * FROM execution_actions WHERE execution_id = ? AND status = ? ORDER BY created_at, rowid");
        query.bind_all(execution_id, *status);
        rows = all_rows(query);
    } else {
        Statement query =
            db.prepare("SELECT * FROM execution_actions WHERE execution_id = ? ORDER BY created_at, rowid");
        query.bind_all(execution_id);
        rows = all_rows(query);
    }
    tx.commit();
    return rows;
}

// An aggregate without GROUP BY always yields one row. When no run matches, total is 0 and the SUM
// columns are NULL.
ordered_json ExecutionHistory::get_stats(std::optional<std::string> profile_id) {
    static constexpr const char* COLUMNS =
        "SELECT COUNT(*) AS total, SUM(files_copied) AS total_copied, SUM(bytes_transferred) AS total_bytes, "
        "SUM(error_count) AS total_errors FROM executions";
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Read);
    ordered_json stats;
    if (profile_id) {
        Statement query = db.prepare(std::string(COLUMNS) + " WHERE profile_id = ?");
        query.bind_all(*profile_id);
        stats = first_row(query).value_or(ordered_json::object());
    } else {
        Statement query = db.prepare(COLUMNS);
        stats = first_row(query).value_or(ordered_json::object());
    }
    tx.commit();
    return stats;
}

// Both deletes share one transaction, so a run is never left half removed.
void ExecutionHistory::delete_execution(const std::string& execution_id) {
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    // Actions first: they refer to the run.
    db.prepare("DELETE FROM execution_actions WHERE execution_id = ?").bind_all(execution_id).run();
    db.prepare("DELETE FROM executions WHERE execution_id = ?").bind_all(execution_id).run();
    tx.commit();
    logger()->info("실행 이력 삭제됨: {}", execution_id);
}

int ExecutionHistory::cleanup(int days_to_keep) {
    // Example: with days_to_keep 30, the cutoff is the local time 30 days ago in the same text
    // format, and every run whose started_at sorts before it is removed.
    const std::string cutoff = format_local_iso(now() - std::chrono::days(days_to_keep));
    Connection db(db_path_);
    Transaction tx(db, Transaction::Mode::Write);
    db.prepare(
          "DELETE FROM execution_actions WHERE execution_id IN "
          "(SELECT execution_id FROM executions WHERE started_at < ?)")
        .bind_all(cutoff)
        .run();
    db.prepare("DELETE FROM executions WHERE started_at < ?").bind_all(cutoff).run();
    // changes() reflects only the last statement, so this counts deleted runs and leaves out their
    // actions.
    const auto deleted = static_cast<int>(db.changes());
    tx.commit();
    if (deleted != 0) {
        logger()->info("실행 이력 정리: {}건 삭제 ({}일 이전)", deleted, days_to_keep);
    }
    return deleted;
}

// --- ActionLogBuffer ---

ActionLogBuffer::ActionLogBuffer(ExecutionHistory& history, std::string execution_id, SteadyClock steady_now)
    : history_(history),
      execution_id_(std::move(execution_id)),
      steady_now_(std::move(steady_now)),
      held_open_(std::make_unique<Connection>(history.db_path())),
      last_write_(steady_now_()) {}

// A destructor must not throw, so a failing final flush is only logged. Because _write_pending
// puts a failed batch back, pending_ holds the unsaved rows being reported.
ActionLogBuffer::~ActionLogBuffer() {
    try {
        flush();
    } catch (const std::exception& e) {
        std::size_t lost = 0;
        {
            std::lock_guard lock(mutex_);
            lost = pending_.size();
        }
        logger()->warn("실행 동작 기록 실패 ({}건): {}", lost, e.what());
    }
}

void ActionLogBuffer::add(const std::string& relative_path, const std::string& action_type,
                          const std::string& status, int target_index, std::int64_t file_size,
                          std::optional<std::string> error_message) {
    // The row is stamped when it is added, so created_at records when the action happened rather
    // than when the batch was written.
    ActionRow row{relative_path, action_type, status, target_index, file_size, std::move(error_message),
                  now_text()};
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(row));
        const auto now = steady_now_();
        // A write is due once the queue reaches BATCH_ROWS or MAX_DELAY has passed since the last
        // write. Whichever worker finds it due does the write outside mutex_.
        due = pending_.size() >= BATCH_ROWS || now - last_write_ >= MAX_DELAY;
        if (due) {
            // Claimed: the other workers keep queueing instead of lining up
            // behind this write.
            last_write_ = now;
        }
    }
    if (due) {
        _write_pending();
    }
}

void ActionLogBuffer::flush() {
    _write_pending();
}

void ActionLogBuffer::_write_pending() {
    // write_mutex_ lets only one batch be written at a time, so batches reach the database in the
    // order they were taken. mutex_ is held only for the swap, so add never waits on the database.
    std::lock_guard write_lock(write_mutex_);
    std::vector<ActionRow> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        // Resetting the timer here means a flush also restarts the MAX_DELAY countdown.
        last_write_ = steady_now_();
    }
    if (batch.empty()) {
        return;
    }
    try {
        history_.log_actions(execution_id_, batch);
    } catch (...) {
        // The batch was one transaction, so none of it is stored: put it back
        // ahead of the rows queued meanwhile.
        std::lock_guard lock(mutex_);
        // Example: a batch of 50 fails while 3 rows were queued meanwhile; pending_ becomes 53
        // rows with the 50 first, so the next attempt keeps the original order.
        batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.end()));
        pending_ = std::move(batch);
        throw;
    }
}

}  // namespace tw
