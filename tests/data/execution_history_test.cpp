#include "data/execution_history.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "data/snapshot_store.h"
#include "models/datetime.h"
#include "platform/platform.h"
#include "sqlite_inspect.h"
#include "temp_dir.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

using test::ColumnDef;
using test::query_int;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fills every ActionRow field from arguments with defaults, so most tests only name the path and
// action type; an absent error leaves error_message empty, which reads back as JSON null.
ActionRow action(std::string path, std::string type, std::string status = "done", int target = 0,
                 std::int64_t size = 0, std::optional<std::string> error = std::nullopt) {
    ActionRow row;
    row.relative_path = std::move(path);
    row.action_type = std::move(type);
    row.status = std::move(status);
    row.target_index = target;
    row.file_size = size;
    row.error_message = std::move(error);
    return row;
}

// Members are built in declaration order, so the folder exists and db_ holds its path before
// history_ opens the file. They are destroyed in reverse, so history_ goes before dir_. The sink
// is attached only in SetUp, after the constructor, so anything logged while the database is
// opened never reaches logged().
class ExecutionHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Name, level and message, without the line end.
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%n|%l|%v", spdlog::pattern_time_type::local, ""));
        // Paired with remove_sink in TearDown, so the sink only collects lines logged during this
        // test.
        log::add_sink(sink_);
    }
    void TearDown() override { log::remove_sink(sink_); }

    // Holds at most the last 100 formatted lines, the capacity given to the ring buffer below.
    std::vector<std::string> logged() { return sink_->last_formatted(); }

    // Reads one integer from the database through the helper's own query, independent of history_.
    std::int64_t count(const std::string& sql) { return query_int(db_, sql); }

    test::TempDir dir_;
    const std::string db_ = dir_ / "tarnwick.db";
    ExecutionHistory history_{db_};
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
};

// Each ColumnDef reads as name, declared type, NOT NULL, default as SQL text and primary-key
// position, matching the CREATE TABLE text in the earlier-version test below. String defaults keep
// their quotes, as in 'manual'.
TEST_F(ExecutionHistoryTest, CreatesTheSchemaEarlierVersionsWrote) {
    const std::vector<ColumnDef> executions = {
        {"execution_id", "TEXT", false, std::nullopt, 1},
        {"profile_id", "TEXT", true, std::nullopt, 0},
        {"profile_name", "TEXT", false, std::nullopt, 0},
        {"execution_type", "TEXT", true, "'manual'", 0},
        {"started_at", "TEXT", true, std::nullopt, 0},
        {"ended_at", "TEXT", false, std::nullopt, 0},
        {"status", "TEXT", true, "'running'", 0},
        {"files_scanned", "INTEGER", false, "0", 0},
        {"actions_planned", "INTEGER", false, "0", 0},
        {"actions_done", "INTEGER", false, "0", 0},
        {"bytes_transferred", "INTEGER", false, "0", 0},
        {"files_copied", "INTEGER", false, "0", 0},
        {"files_deleted", "INTEGER", false, "0", 0},
        {"conflict_count", "INTEGER", false, "0", 0},
        {"error_count", "INTEGER", false, "0", 0},
        {"target_count", "INTEGER", false, "0", 0},
        {"summary_json", "TEXT", false, std::nullopt, 0},
    };
    const std::vector<ColumnDef> actions = {
        {"action_id", "TEXT", false, std::nullopt, 1},
        {"execution_id", "TEXT", true, std::nullopt, 0},
        {"target_index", "INTEGER", false, "0", 0},
        {"relative_path", "TEXT", true, std::nullopt, 0},
        {"action_type", "TEXT", true, std::nullopt, 0},
        {"status", "TEXT", true, "'planned'", 0},
        {"file_size", "INTEGER", false, "0", 0},
        {"error_message", "TEXT", false, std::nullopt, 0},
        {"created_at", "TEXT", true, std::nullopt, 0},
    };
    EXPECT_EQ(test::table_columns(db_, "executions"), executions);
    EXPECT_EQ(test::table_columns(db_, "execution_actions"), actions);

    EXPECT_THAT(test::index_names(db_, "executions"), ElementsAre("idx_exec_profile"));
    EXPECT_THAT(test::index_columns(db_, "idx_exec_profile"), ElementsAre("profile_id"));
    EXPECT_THAT(test::index_names(db_, "execution_actions"), ElementsAre("idx_exec_actions_exec"));
    EXPECT_THAT(test::index_columns(db_, "idx_exec_actions_exec"), ElementsAre("execution_id"));

    // Prints one line per foreign key as table.column <- column, so the single expected line means
    // execution_actions has exactly one reference, and it points at executions.
    EXPECT_EQ(test::query_text(db_, "SELECT \"table\" || '.' || \"to\" || ' <- ' || \"from\" "
                                    "FROM pragma_foreign_key_list('execution_actions')"),
              "executions.execution_id <- execution_id\n");
    // WAL mode is stored in the database file itself, so even the helper's separate connection
    // reports it.
    EXPECT_EQ(test::query_text(db_, "PRAGMA journal_mode"), "wal\n");
    // Per connection: what every store call opens with.
    EXPECT_EQ(test::query_text(db_, "PRAGMA busy_timeout"), "5000\n");
    EXPECT_EQ(test::query_text(db_, "PRAGMA synchronous"), "1\n");  // NORMAL
}

TEST_F(ExecutionHistoryTest, DefaultsToTheDatabaseInTheDataFolder) {
    // The test main points APPDATA at a temp folder; the Tarnwick folder under
    // it may not exist yet.
    std::filesystem::remove_all(platform::app_data_dir());
    ExecutionHistory history;
    EXPECT_EQ(history.db_path(), (std::filesystem::path(platform::app_data_dir()) / "tarnwick.db").string());
    const std::string id = history.start_execution("p");
    EXPECT_EQ(history.get_last_execution("p").value()["execution_id"], id);
}

TEST_F(ExecutionHistoryTest, RecordsARunFromStartToFinish) {
    // The arguments are profile id, profile name, execution type and target count, as the checks
    // on the running row show.
    const std::string id = history_.start_execution("p1", "사진 백업", "scheduled", 3);
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}"));

    // While the run is active, the newest row is the running one and there is
    // no success yet.
    ordered_json running = history_.get_last_execution("p1").value();
    EXPECT_EQ(running["execution_id"], id);
    EXPECT_EQ(running["profile_name"], "사진 백업");
    EXPECT_EQ(running["execution_type"], "scheduled");
    EXPECT_EQ(running["status"], "running");
    EXPECT_TRUE(running["ended_at"].is_null());
    EXPECT_EQ(running["target_count"], 3);
    EXPECT_EQ(running["files_copied"], 0);
    EXPECT_TRUE(running["summary_json"].is_null());
    // started_at must be in the local ISO form that parse_local_iso accepts, or this throws.
    EXPECT_NO_THROW(parse_local_iso(running["started_at"].get<std::string>()));
    // Still running, so there is no completed success to return.
    EXPECT_FALSE(history_.get_last_success("p1"));

    ExecutionTotals totals;
    totals.status = "partial";
    totals.files_scanned = 10;
    totals.actions_planned = 9;
    totals.actions_done = 8;
    totals.bytes_transferred = 5'000'000'000;  // beyond 32 bits
    totals.files_copied = 6;
    totals.files_deleted = 2;
    totals.conflict_count = 1;
    totals.error_count = 1;
    totals.summary_json = R"({"skipped": 1, "errors": ["x"], "copied": 6, "scan_skipped": 0})";
    // finish_execution writes the totals into the same row and sets ended_at; started_at and
    // target_count stay untouched.
    history_.finish_execution(id, totals);

    const ordered_json done = history_.get_last_execution("p1").value();
    EXPECT_EQ(done["status"], "partial");
    // Both stamps use the same local ISO layout, so comparing them as strings stands in for
    // comparing times.
    EXPECT_GE(done["ended_at"].get<std::string>(), done["started_at"].get<std::string>());
    EXPECT_EQ(done["files_scanned"], 10);
    EXPECT_EQ(done["actions_planned"], 9);
    EXPECT_EQ(done["actions_done"], 8);
    EXPECT_EQ(done["bytes_transferred"], 5'000'000'000);
    EXPECT_EQ(done["files_copied"], 6);
    EXPECT_EQ(done["files_deleted"], 2);
    EXPECT_EQ(done["conflict_count"], 1);
    EXPECT_EQ(done["error_count"], 1);
    // summary_json comes back as the exact string that was given, not as parsed JSON.
    EXPECT_EQ(done["summary_json"], *totals.summary_json);
    EXPECT_EQ(done["target_count"], 3);
    // A "partial" run is not a success, so get_last_success still finds nothing.
    EXPECT_FALSE(history_.get_last_success("p1"));

    const std::string second = history_.start_execution("p1");
    // Default totals are enough for get_last_success to pick this run, so the default status
    // counts as success.
    history_.finish_execution(second, {});
    EXPECT_EQ(history_.get_last_success("p1").value()["execution_id"], second);
    // start_execution without a name stores an empty string, not NULL; rows written by other code
    // can still hold NULL, as the earlier-version test shows.
    EXPECT_EQ(history_.get_last_execution("p1").value()["profile_name"], "");
    // An unknown profile yields an empty optional rather than throwing.
    EXPECT_FALSE(history_.get_last_execution("other"));
}

// Five starts in a tight loop can share a second, so the newest-first order checked below cannot
// rest on seconds in started_at alone.
TEST_F(ExecutionHistoryTest, RunsStartedInTheSameSecondListNewestFirst) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(history_.start_execution(i % 2 == 0 ? "even" : "odd"));
    }
    // As many distinct ids as starts: no id was handed out twice.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

    auto ids_of = [](const std::vector<ordered_json>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row["execution_id"]);
        return out;
    };
    // With no profile, get_executions lists every profile's runs together.
    EXPECT_THAT(ids_of(history_.get_executions()), ElementsAre(ids[4], ids[3], ids[2], ids[1], ids[0]));
    EXPECT_THAT(ids_of(history_.get_executions("even")), ElementsAre(ids[4], ids[2], ids[0]));
    // The second argument caps the number of rows, keeping the newest ones.
    EXPECT_THAT(ids_of(history_.get_executions("even", 2)), ElementsAre(ids[4], ids[2]));
    EXPECT_THAT(ids_of(history_.get_executions(std::nullopt, 1)), ElementsAre(ids[4]));
    EXPECT_TRUE(history_.get_executions("none").empty());
    // "odd" received i = 1 and i = 3, so its newest run is ids[3].
    EXPECT_EQ(history_.get_last_execution("odd").value()["execution_id"], ids[3]);
}

// SQL COUNT gives 0 over no rows while SUM gives NULL, which is why total is 0 and the sums are
// null.
TEST_F(ExecutionHistoryTest, StatsSumPerProfileAndAreNullWithoutRows) {
    EXPECT_EQ(history_.get_stats(),
              ordered_json::parse(R"({"total": 0, "total_copied": null, "total_bytes": null, "total_errors": null})"));

    // Sums traced: profile a gives copied 2+3=5, bytes 100+50=150, errors 0+1=1; over all profiles
    // copied 5+7=12, bytes 150+1000=1150, errors 1+4=5.
    for (const auto& [profile, copied, bytes, errors] :
         std::vector<std::tuple<std::string, int, std::int64_t, int>>{
             {"a", 2, 100, 0}, {"a", 3, 50, 1}, {"b", 7, 1000, 4}}) {
        ExecutionTotals totals;
        totals.files_copied = copied;
        totals.bytes_transferred = bytes;
        totals.error_count = errors;
        history_.finish_execution(history_.start_execution(profile), totals);
    }
    EXPECT_EQ(history_.get_stats("a"),
              ordered_json::parse(R"({"total": 2, "total_copied": 5, "total_bytes": 150, "total_errors": 1})"));
    EXPECT_EQ(history_.get_stats(),
              ordered_json::parse(R"({"total": 3, "total_copied": 12, "total_bytes": 1150, "total_errors": 5})"));
    // A profile with no runs gets the same shape as an empty database: a zero count and null sums.
    EXPECT_EQ(history_.get_stats("none")["total"], 0);
    EXPECT_TRUE(history_.get_stats("none")["total_copied"].is_null());
}

TEST_F(ExecutionHistoryTest, ActionsComeBackInOrderAndFilteredByStatus) {
    const std::string id = history_.start_execution("p");
    const std::string other = history_.start_execution("p");
    // One row through log_action for this run and one for the other run; reads of this run must
    // leave the other's row out.
    history_.log_action(id, action("a.txt", "copy", "done", 0, 12));
    history_.log_action(other, action("elsewhere.txt", "copy"));
    // 7'000'000'000 does not fit in 32 bits, so the read-back checks that file_size keeps the full
    // 64-bit value.
    history_.log_actions(id, {action("b/c.txt", "update", "done", 1, 7'000'000'000),
                              action("old.txt", "delete", "failed", 1, 0, "휴지통 이동 실패: busy")});

    // Rows come back in the order they were logged, whether they arrived through the single or the
    // batch call.
    const auto rows = history_.get_execution_actions(id);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["relative_path"], "a.txt");
    EXPECT_EQ(rows[0]["execution_id"], id);
    EXPECT_EQ(rows[0]["file_size"], 12);
    EXPECT_TRUE(rows[0]["error_message"].is_null());
    EXPECT_EQ(rows[1]["relative_path"], "b/c.txt");
    EXPECT_EQ(rows[1]["action_type"], "update");
    EXPECT_EQ(rows[1]["target_index"], 1);
    EXPECT_EQ(rows[1]["file_size"], 7'000'000'000);
    EXPECT_EQ(rows[2]["status"], "failed");
    EXPECT_EQ(rows[2]["error_message"], "휴지통 이동 실패: busy");
    // Action ids follow the same 8-hex-digit form as execution ids.
    EXPECT_THAT(rows[0]["action_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{8}"));
    EXPECT_NO_THROW(parse_local_iso(rows[0]["created_at"].get<std::string>()));

    const auto failed = history_.get_execution_actions(id, "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["relative_path"], "old.txt");
    // Every row here was logged with an explicit status, so the column default "planned" never
    // applies and the filter finds nothing.
    EXPECT_TRUE(history_.get_execution_actions(id, "planned").empty());
    // An unknown execution id returns an empty list rather than throwing.
    EXPECT_TRUE(history_.get_execution_actions("missing").empty());
}

TEST_F(ExecutionHistoryTest, ABatchOfActionsIsStoredWholeOrNotAtAll) {
    const std::string id = history_.start_execution("p");
    // A trigger stands in for a write that fails half-way through the batch.
    test::exec_sql(db_,
                   "CREATE TRIGGER poison BEFORE INSERT ON execution_actions WHEN NEW.relative_path = 'poison' "
                   "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    // Reaching FAIL means log_actions returned normally; the expected path is an IoError that
    // carries the message raised by the trigger.
    try {
        history_.log_actions(id, {action("first", "copy"), action("poison", "copy"), action("last", "copy")});
        FAIL() << "the batch was stored";
    } catch (const IoError& e) {
        EXPECT_THAT(e.what(), HasSubstr("injected failure"));
    }
    // "first" was inserted before the trigger aborted on "poison", yet no row is left, so the
    // batch ran as one transaction and was rolled back whole.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions"), 0);
}

TEST_F(ExecutionHistoryTest, DeleteRemovesTheRunWithItsActionsOnly) {
    const std::string keep = history_.start_execution("p");
    const std::string drop = history_.start_execution("p");
    history_.log_actions(keep, {action("k1", "copy"), action("k2", "copy")});
    history_.log_actions(drop, {action("d1", "copy"), action("d2", "delete")});

    // Deleting an unknown id neither throws nor touches other rows.
    history_.delete_execution("nonexist");
    EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions"), 4);

    history_.delete_execution(drop);
    const auto rows = history_.get_executions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["execution_id"], keep);
    EXPECT_EQ(history_.get_execution_actions(keep).size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions"), 2);
    // The info line names the deleted id, so a deletion can be traced in the log.
    EXPECT_THAT(logged(), ::testing::Contains("data.execution_history|info|실행 이력 삭제됨: " + drop));
}

TEST_F(ExecutionHistoryTest, CleanupDropsRunsOlderThanTheCutoff) {
    // Rows as an old run would have left them, placed in time by hand.
    const std::string old_stamp = format_local_iso(now() - std::chrono::days(100));
    const std::string recent_stamp = format_local_iso(now() - std::chrono::days(10));
    {
        sqlite::Connection db(db_);
        // Rows are written through a separate connection with hand-chosen stamps, and that
        // connection closes at the end of the block before history_ is used. Action ids are built
        // as the first three letters plus "act01", giving "oldact01" and "newact01".
        for (const auto& [id, stamp] : {std::pair{"old00001", old_stamp}, std::pair{"new00001", recent_stamp}}) {
            db.prepare("INSERT INTO executions (execution_id, profile_id, started_at) VALUES (?, 'p', ?)")
                .bind_all(id, stamp)
                .run();
            db.prepare("INSERT INTO execution_actions (action_id, execution_id, relative_path, action_type, "
                       "created_at) VALUES (?, ?, 'f', 'copy', ?)")
                .bind_all(std::string(id).substr(0, 3) + "act01", id, stamp)
                .run();
        }
    }
    // A third run stamped now, which every cutoff below except zero days keeps.
    const std::string today = history_.start_execution("p");
    history_.log_action(today, action("f", "copy"));

    // The default cutoff is 90 days, as the log line confirms: only the 100-day-old run goes, and
    // its action with it.
    EXPECT_EQ(history_.cleanup(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM executions WHERE execution_id = 'old00001'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions WHERE execution_id = 'old00001'"), 0);
    // Two actions remain: the 10-day-old run's and today's.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions"), 2);
    EXPECT_THAT(logged(), ::testing::Contains("data.execution_history|info|실행 이력 정리: 1건 삭제 (90일 이전)"));

    // Neither remaining run, 10 days old or started just now, is older than 30 days.
    EXPECT_EQ(history_.cleanup(30), 0);
    // A cutoff of zero days removes every run started before the call, so both remaining runs and
    // their actions go.
    EXPECT_EQ(history_.cleanup(0), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions"), 0);
    EXPECT_THAT(logged(), ::testing::Contains("data.execution_history|info|실행 이력 정리: 2건 삭제 (0일 이전)"));
}

TEST_F(ExecutionHistoryTest, ValuesReachTheDatabaseByteForByte) {
    // Each hostile text serves as profile id, profile name, path and error message at once, so one
    // pass checks every text column.
    for (const std::string& text : test::hostile_texts()) {
        SCOPED_TRACE(text);
        const std::string id = history_.start_execution(text, text, "manual");
        history_.log_action(id, action(text, "copy", "failed", 0, 1, text));
        const ordered_json run = history_.get_last_execution(text).value();
        EXPECT_EQ(run["execution_id"], id);
        EXPECT_EQ(run["profile_id"], text);
        EXPECT_EQ(run["profile_name"], text);
        const auto actions = history_.get_execution_actions(id, "failed");
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0]["relative_path"], text);
        EXPECT_EQ(actions[0]["error_message"], text);
        // A total of one shows the profile filter matched this exact text and none of the texts
        // stored before it.
        EXPECT_EQ(history_.get_stats(text)["total"], 1);
    }
    // One run and one action per text, so both tables hold exactly as many rows as there are
    // texts.
    const auto count_all = static_cast<std::int64_t>(test::hostile_texts().size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), count_all);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions"), count_all);
}

// A database made outside this class: created with the same definitions,
// filled by other code that relied on the column defaults.
TEST_F(ExecutionHistoryTest, OpensADatabaseOfAnEarlierVersionUnchanged) {
    const std::string path = dir_ / "earlier.db";
    // Builds the tables and indexes with the same definitions the stores create, and fills rows
    // that rely on column defaults.
    test::exec_sql(path, R"sql(
        CREATE TABLE executions (
            execution_id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, profile_name TEXT,
            execution_type TEXT NOT NULL DEFAULT 'manual', started_at TEXT NOT NULL, ended_at TEXT,
            status TEXT NOT NULL DEFAULT 'running', files_scanned INTEGER DEFAULT 0,
            actions_planned INTEGER DEFAULT 0, actions_done INTEGER DEFAULT 0,
            bytes_transferred INTEGER DEFAULT 0, files_copied INTEGER DEFAULT 0,
            files_deleted INTEGER DEFAULT 0, conflict_count INTEGER DEFAULT 0,
            error_count INTEGER DEFAULT 0, target_count INTEGER DEFAULT 0, summary_json TEXT);
        CREATE TABLE execution_actions (
            action_id TEXT PRIMARY KEY,
            execution_id TEXT NOT NULL REFERENCES executions(execution_id),
            target_index INTEGER DEFAULT 0, relative_path TEXT NOT NULL, action_type TEXT NOT NULL,
            status TEXT NOT NULL DEFAULT 'planned', file_size INTEGER DEFAULT 0, error_message TEXT,
            created_at TEXT NOT NULL);
        CREATE INDEX idx_exec_profile ON executions(profile_id);
        CREATE INDEX idx_exec_actions_exec ON execution_actions(execution_id);
        CREATE TABLE file_snapshots (
            profile_id TEXT NOT NULL, target_index INTEGER NOT NULL DEFAULT 0, side TEXT NOT NULL,
            relative_path TEXT NOT NULL, size INTEGER DEFAULT 0, mtime REAL DEFAULT 0,
            checksum TEXT DEFAULT '', is_directory INTEGER DEFAULT 0,
            PRIMARY KEY (profile_id, target_index, side, relative_path));
        CREATE INDEX idx_snap_profile ON file_snapshots(profile_id, target_index, side);
        INSERT INTO executions (execution_id, profile_id, started_at)
            VALUES ('0a1b2c3d', 'prof', '2023-05-01T10:00:00');
        INSERT INTO executions (execution_id, profile_id, profile_name, started_at, ended_at, status,
                                files_copied, bytes_transferred, summary_json)
            VALUES ('9f8e7d6c', 'prof', 'Docs', '2023-05-02T10:00:00.250000', '2023-05-02T10:01:00',
                    'success', 2, 300, '{"copied": 2}');
        INSERT INTO execution_actions (action_id, execution_id, relative_path, action_type, created_at)
            VALUES ('11112222', '9f8e7d6c', 'a.txt', 'copy', '2023-05-02T10:00:30');
        INSERT INTO file_snapshots (profile_id, side, relative_path, size, mtime, checksum)
            VALUES ('prof', 'source', 'a.txt', 150, 1683021630.5, NULL);
    )sql");
    // Schema text for every object, taken before either store opens the file, to compare after.
    const std::string schema_before = test::query_text(path, "SELECT sql FROM sqlite_master ORDER BY name");

    // Opening both stores on the existing file must only read or add, never change what is already
    // defined.
    ExecutionHistory history(path);
    SnapshotStore snapshots(path);
    // The earlier tables stay exactly as they were; the table that ties a
    // stored pair to its target is new and only added beside them.
    EXPECT_EQ(test::query_text(path, "SELECT sql FROM sqlite_master WHERE tbl_name != 'snapshot_pairs' ORDER BY name"),
              schema_before);

    const auto runs = history.get_executions("prof");
    ASSERT_EQ(runs.size(), 2u);
    // Newest first by started_at, so the second inserted row leads. Omitted columns come back with
    // their defaults, and the fractional started_at comes back exactly as written.
    EXPECT_EQ(runs[0], ordered_json::parse(R"({
        "execution_id": "9f8e7d6c", "profile_id": "prof", "profile_name": "Docs", "execution_type": "manual",
        "started_at": "2023-05-02T10:00:00.250000", "ended_at": "2023-05-02T10:01:00", "status": "success",
        "files_scanned": 0, "actions_planned": 0, "actions_done": 0, "bytes_transferred": 300,
        "files_copied": 2, "files_deleted": 0, "conflict_count": 0, "error_count": 0, "target_count": 0,
        "summary_json": "{\"copied\": 2}"})"));
    // The first row gave only the required columns, so status has its default and profile_name is
    // NULL, unlike the empty string start_execution writes.
    EXPECT_EQ(runs[1]["status"], "running");
    EXPECT_TRUE(runs[1]["profile_name"].is_null());
    EXPECT_EQ(history.get_last_success("prof").value()["execution_id"], "9f8e7d6c");
    const auto actions = history.get_execution_actions("9f8e7d6c");
    ASSERT_EQ(actions.size(), 1u);
    // status and target_index were omitted on insert, so they read back as the column defaults.
    EXPECT_EQ(actions[0]["status"], "planned");
    EXPECT_EQ(actions[0]["target_index"], 0);
    EXPECT_EQ(history.get_stats("prof")["total_copied"], 2);

    // Snapshot rows left by other code load with the earlier schema, including a target_index
    // filled by its default.
    const Snapshot snapshot = snapshots.load_snapshot("prof", 0, "source");
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot.at("a.txt").size, 150);
    EXPECT_EQ(snapshot.at("a.txt").mtime, 1683021630.5);
    // A NULL checksum in the row loads as an empty string.
    EXPECT_EQ(snapshot.at("a.txt").checksum, "");

    // New runs land after the old ones.
    const std::string id = history.start_execution("prof");
    // Its started_at is now, later than the stored dates, so it sorts first.
    EXPECT_EQ(history.get_executions("prof")[0]["execution_id"], id);
}

// Action ids are 8 hex digits: among 300,000 of them about ten collisions are
// expected, and one must not fail the run's batch.
TEST_F(ExecutionHistoryTest, StoresEveryActionOfAVeryLargeRun) {
    constexpr int ROWS = 300'000;
    const std::string id = history_.start_execution("p");
    std::vector<ActionRow> rows;
    rows.reserve(ROWS);
    for (int i = 0; i < ROWS; ++i) {
        rows.push_back(action("dir/file" + std::to_string(i), "copy", "done", 0, i));
    }
    // All rows go through one log_actions call, so a single id collision inside the batch would
    // otherwise abort the whole call.
    history_.log_actions(id, rows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions"), ROWS);
    // Every distinct path is present, so no row was dropped or merged with another.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT relative_path) FROM execution_actions"), ROWS);
}

// --- ActionLogBuffer ---

TEST_F(ExecutionHistoryTest, BufferedActionsFromSeveralThreadsAllLandInTheirRun) {
    const std::string id = history_.start_execution("p");
    const std::string other = history_.start_execution("p");
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 700;  // crosses the batch size several times
    {
        // Both buffers are declared before the workers vector, so they are destroyed after it.
        ActionLogBuffer buffer(history_, id);
        ActionLogBuffer other_buffer(history_, other);
        // Destroyed first at the closing brace, so every jthread joins before either buffer is
        // destroyed and no thread can call add on a buffer that is gone.
        std::vector<std::jthread> workers;
        for (int t = 0; t < THREADS; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    const std::string path = "t" + std::to_string(t) + "/f" + std::to_string(i);
                    // target_index carries the thread number and file_size the loop counter, so
                    // each thread's order can be checked after the run.
                    buffer.add(path, "copy", "done", t, i);
                    // i runs from 0 to 699, and the multiples of 7 in that range are 0, 7, …, 693,
                    // which is 100 rows per thread.
                    if (i % 7 == 0) other_buffer.add(path, "delete", "failed", 0, 0, "locked");
                }
            });
        }
    }  // workers join, then the buffers write their rest

    const auto rows = history_.get_execution_actions(id);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    std::set<std::string> paths;
    for (const auto& row : rows) {
        paths.insert(row["relative_path"].get<std::string>());
        EXPECT_EQ(row["status"], "done");
    }
    EXPECT_EQ(paths.size(), rows.size());
    EXPECT_EQ(history_.get_execution_actions(other, "failed").size(), static_cast<std::size_t>(THREADS * 100));
    // 4 × 700 rows for this run plus 4 × 100 for the other, 3200 in all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_actions"), THREADS * PER_THREAD + THREADS * 100);

    // Each thread's rows keep their order, however the batches were cut.
    std::map<std::int64_t, std::int64_t> last_size_per_thread;
    for (const auto& row : rows) {
        // The loop below is valid only if file_size grows with each row from the same thread.
        const std::int64_t thread = row["target_index"];
        const std::int64_t seq = row["file_size"];
        if (last_size_per_thread.contains(thread)) {
            EXPECT_GT(seq, last_size_per_thread[thread]);
        }
        last_size_per_thread[thread] = seq;
    }
}

TEST_F(ExecutionHistoryTest, BufferWritesAFullBatchAndOnFlush) {
    const std::string id = history_.start_execution("p");
    ActionLogBuffer buffer(history_, id);
    // Adds one row fewer than a full batch.
    for (std::size_t i = 0; i + 1 < ActionLogBuffer::BATCH_ROWS; ++i) {
        buffer.add("f" + std::to_string(i), "copy");
    }
    // This add brings the count to BATCH_ROWS and writes the batch without any flush call.
    buffer.add("last of batch", "copy");
    // The add that filled the batch wrote it; readers see it mid-run.
    EXPECT_EQ(history_.get_execution_actions(id).size(), ActionLogBuffer::BATCH_ROWS);

    buffer.add("tail", "update");
    // flush writes the one row held back since the last batch.
    buffer.flush();
    EXPECT_EQ(history_.get_execution_actions(id).size(), ActionLogBuffer::BATCH_ROWS + 1);
    buffer.flush();  // nothing left: no duplicate rows
    EXPECT_EQ(history_.get_execution_actions(id).size(), ActionLogBuffer::BATCH_ROWS + 1);
}

TEST_F(ExecutionHistoryTest, BufferWritesOnceTheDelaySinceTheLastWriteHasPassed) {
    using namespace std::chrono_literals;
    const std::string id = history_.start_execution("p");
    // Moved by hand: what the buffer sees as the time since its last write.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The third argument replaces the clock; capturing now by reference lets the test move time
    // between adds.
    ActionLogBuffer buffer(history_, id, [&now] { return now; });
    buffer.add("early", "copy");
    // The delay counts from the buffer's start, which here is the same instant as the first add,
    // so one millisecond short of MAX_DELAY nothing is written.
    now += ActionLogBuffer::MAX_DELAY - 1ms;
    buffer.add("just before", "copy");
    EXPECT_TRUE(history_.get_execution_actions(id).empty());
    now += 1ms;
    // Exactly MAX_DELAY has passed, which is enough: the add writes all three held rows, its own
    // included.
    buffer.add("due", "copy");
    EXPECT_EQ(history_.get_execution_actions(id).size(), 3u);

    // The delay counts again from that write.
    now += ActionLogBuffer::MAX_DELAY - 1ms;
    buffer.add("held", "copy");
    EXPECT_EQ(history_.get_execution_actions(id).size(), 3u);
    now += 1ms;
    buffer.add("due again", "copy");
    // Exactly MAX_DELAY after the previous write again, so "held" and "due again" go out together.
    EXPECT_EQ(history_.get_execution_actions(id).size(), 5u);
}

TEST_F(ExecutionHistoryTest, BufferKeepsRowsAFailedWriteCouldNotStore) {
    const std::string id = history_.start_execution("p");
    // With no WHEN clause every insert fails, so any write the buffer tries throws.
    test::exec_sql(db_,
                   "CREATE TRIGGER poison BEFORE INSERT ON execution_actions "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    {
        ActionLogBuffer buffer(history_, id);
        buffer.add("a", "copy");
        // flush rethrows the store's IoError, and the row "a" stays in the buffer.
        EXPECT_THROW(buffer.flush(), IoError);
        buffer.add("b", "copy");

        test::exec_sql(db_, "DROP TRIGGER poison");
        // With the trigger gone, one flush writes the kept row and the newer one, in the order
        // they were added.
        buffer.flush();
        const auto rows = history_.get_execution_actions(id);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["relative_path"], "a");
        EXPECT_EQ(rows[1]["relative_path"], "b");

        // A failure at destruction is logged, never thrown.
        test::exec_sql(db_,
                       "CREATE TRIGGER poison BEFORE INSERT ON execution_actions "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        // "c" is still held when the buffer is destroyed; the destructor's write fails and is
        // logged instead.
        buffer.add("c", "copy");
    }
    // Still only the two earlier rows: the failed write at destruction stored nothing.
    EXPECT_EQ(history_.get_execution_actions(id).size(), 2u);
    EXPECT_THAT(logged(), ::testing::Contains(::testing::AllOf(HasSubstr("data.execution_history|warning|"),
                                                               HasSubstr("database or disk is full"))));
}

// --- Several writers on one file ---

TEST(SharedDatabaseTest, ConcurrentWritersNeitherFailNorCorruptTheFile) {
    test::TempDir dir;
    const std::string db = dir / "tarnwick.db";
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 15;  // the checks below expect rounds 13 and 14 last
    constexpr int SNAPSHOT_ROWS = 2000;
    // Counted atomically because every thread may increment it; the text goes under the mutex.
    std::atomic<int> failures = 0;
    std::mutex message_mutex;
    std::string first_failure;
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < THREADS; ++t) {
            workers.emplace_back([&, t] {
                // Any exception is counted here rather than leaving the thread, since one escaping
                // a thread's function calls std::terminate.
                try {
                    // Each worker builds its own stores, as separate processes would.
                    ExecutionHistory history(db);
                    SnapshotStore snapshots(db);
                    const std::string profile = "profile-" + std::to_string(t);
                    for (int round = 0; round < ROUNDS; ++round) {
                        const std::string id = history.start_execution(profile, "name", "manual", 1);
                        history.log_action(id, action("single", "copy"));
                        std::vector<ActionRow> batch;
                        for (int i = 0; i < 20; ++i) batch.push_back(action("b" + std::to_string(i), "copy"));
                        history.log_actions(id, batch);
                        {
                            // Scoped to the round, so its destructor writes all 30 rows before the
                            // snapshot save and finish_execution.
                            ActionLogBuffer buffer(history, id);
                            for (int i = 0; i < 30; ++i) buffer.add("buf" + std::to_string(i), "update");
                        }
                        std::vector<SnapshotEntry> entries;
                        for (int i = 0; i < SNAPSHOT_ROWS; ++i) {
                            // Paths carry the round number, so the checks below can tell which
                            // round's save survived.
                            entries.push_back({"r" + std::to_string(round) + "/" + std::to_string(i), i, 1.5 * i, "", false});
                        }
                        // Even rounds save the source side and odd rounds the target side, each
                        // replacing the previous save of that side.
                        snapshots.save_snapshot(profile, 0, round % 2 == 0 ? "source" : "target", entries);
                        history.get_executions(profile);
                        // Default totals mark the run as a success, which the count below relies
                        // on.
                        history.finish_execution(id, {});
                    }
                } catch (const std::exception& e) {
                    ++failures;
                    std::lock_guard lock(message_mutex);
                    first_failure = e.what();
                }
            });
        }
    }
    // Prints the stored failure message if any thread failed.
    ASSERT_EQ(failures, 0) << first_failure;
    EXPECT_EQ(test::query_text(db, "PRAGMA integrity_check"), "ok\n");
    // 4 threads × 15 rounds = 60 successful runs.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM executions WHERE status = 'success'"), THREADS * ROUNDS);
    // Each round logs 1 single, 20 batched and 30 buffered actions: 60 × 51 = 3060 rows.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM execution_actions"), THREADS * ROUNDS * (1 + 20 + 30));
    // Only the latest save of each side remains: 4 profiles × 2 sides × 2000 = 16000 rows.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM file_snapshots"), THREADS * 2 * SNAPSHOT_ROWS);
    SnapshotStore snapshots(db);
    for (int t = 0; t < THREADS; ++t) {
        const std::string profile = "profile-" + std::to_string(t);
        // Even rounds wrote the source side, odd rounds the target side; each
        // save replaced the one before.
        const Snapshot source = snapshots.load_snapshot(profile, 0, "source");
        const Snapshot target = snapshots.load_snapshot(profile, 0, "target");
        EXPECT_EQ(source.size(), static_cast<std::size_t>(SNAPSHOT_ROWS));
        EXPECT_EQ(target.size(), static_cast<std::size_t>(SNAPSHOT_ROWS));
        // Round 14 is even and last for the source side; round 13 is odd and last for the target
        // side.
        EXPECT_TRUE(source.contains("r14/1999"));
        EXPECT_TRUE(target.contains("r13/0"));
    }
}

}  // namespace
}  // namespace tw
