/*
 * Exercises SnapshotStore, which keeps file entries per profile, target index and side in the
 * file_snapshots table of a SQLite database. It also covers the static conversion from a FileScan
 * to entries. Each fixture test opens a store on a new database in a temporary folder. The tests
 * check the schema, whole-side replacement on save, separation by profile, target and side, atomic
 * saves, side validation, debug logging, partial updates, the compact SnapshotIndex and reads that
 * stream a source/target pair in byte order.
 */
#include "data/snapshot_store.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "sqlite_inspect.h"
#include "temp_dir.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

using test::ColumnDef;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Checksum is always empty here; only path, size, mtime and the directory flag vary between
// entries.
SnapshotEntry entry(std::string path, std::int64_t size, double mtime, bool is_directory = false) {
    return {std::move(path), size, mtime, "", is_directory};
}

// Besides collecting the keys, checks that each map key equals its entry's relative_path.
std::vector<std::string> keys_of(const Snapshot& snapshot) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : snapshot) {
        EXPECT_EQ(key, entry.relative_path);
        keys.push_back(key);
    }
    return keys;
}

class SnapshotStoreTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    const std::string db_ = dir_ / "tarnwick.db";
    SnapshotStore store_{db_};
};

TEST_F(SnapshotStoreTest, CreatesTheSchemaEarlierVersionsWrote) {
    // Positions 1 to 4 form the composite primary key of profile, target, side and path.
    const std::vector<ColumnDef> columns = {
        {"profile_id", "TEXT", true, std::nullopt, 1},
        {"target_index", "INTEGER", true, "0", 2},
        {"side", "TEXT", true, std::nullopt, 3},
        {"relative_path", "TEXT", true, std::nullopt, 4},
        {"size", "INTEGER", false, "0", 0},
        {"mtime", "REAL", false, "0", 0},
        {"checksum", "TEXT", false, "''", 0},
        {"is_directory", "INTEGER", false, "0", 0},
    };
    EXPECT_EQ(test::table_columns(db_, "file_snapshots"), columns);
    EXPECT_THAT(test::index_names(db_, "file_snapshots"), ElementsAre("idx_snap_profile"));
    // The index columns match the first three key columns, the ones every per-side lookup filters
    // on.
    EXPECT_THAT(test::index_columns(db_, "idx_snap_profile"), ElementsAre("profile_id", "target_index", "side"));
    EXPECT_EQ(test::query_text(db_, "PRAGMA journal_mode"), "wal\n");
}

TEST_F(SnapshotStoreTest, SaveReplacesTheSideAndLoadReadsItBack) {
    // 6'000'000'000 needs more than 32 bits, and 1700000123.456789 must survive the REAL column
    // with no loss.
    store_.save_snapshot("p", 0, "source",
                         {entry("docs", 0, 1700000000.0, true),
                          entry("docs/big.iso", 6'000'000'000, 1700000123.456789, false),
                          entry("gone.txt", 3, 1.0)});
    const Snapshot first = store_.load_snapshot("p", 0, "source");
    ASSERT_EQ(first.size(), 3u);
    EXPECT_TRUE(first.at("docs").is_directory);
    EXPECT_EQ(first.at("docs/big.iso").size, 6'000'000'000);
    EXPECT_EQ(first.at("docs/big.iso").mtime, 1700000123.456789);
    EXPECT_FALSE(first.at("docs/big.iso").is_directory);
    // The directory flag is stored as the integer 1.
    EXPECT_EQ(test::query_int(db_, "SELECT is_directory FROM file_snapshots WHERE relative_path = 'docs'"), 1);

    // Unchanged rows stay, changed ones are replaced, missing ones go; a path
    // given twice keeps its last entry, as it would in a map.
    store_.save_snapshot("p", 0, "source",
                         {entry("docs", 0, 1700000000.0, true), entry("docs/big.iso", 1, 2.0), entry("new.txt", 5, 6.0),
                          entry("new.txt", 7, 8.0)});
    const Snapshot second = store_.load_snapshot("p", 0, "source");
    // "gone.txt" was left out of the second save and is gone; "new.txt" was given twice and
    // appears once.
    EXPECT_THAT(keys_of(second), UnorderedElementsAre("docs", "docs/big.iso", "new.txt"));
    EXPECT_TRUE(second.at("docs").is_directory);
    EXPECT_EQ(second.at("docs/big.iso").size, 1);
    // The later of the two "new.txt" entries, size 7, is the one kept.
    EXPECT_EQ(second.at("new.txt").size, 7);
}

TEST_F(SnapshotStoreTest, SnapshotsStayApartByProfileTargetAndSide) {
    const std::vector<SnapshotEntry> shared = {entry("same/path.txt", 1, 1.0)};
    store_.save_snapshot("a", 0, "source", shared);
    store_.save_snapshot("a", 0, "target", {entry("same/path.txt", 2, 2.0), entry("target-only", 3, 3.0)});
    store_.save_snapshot("a", 1, "source", {entry("same/path.txt", 4, 4.0)});
    store_.save_snapshot("b", 0, "source", {entry("same/path.txt", 5, 5.0)});

    EXPECT_EQ(store_.load_snapshot("a", 0, "source").at("same/path.txt").size, 1);
    EXPECT_EQ(store_.load_snapshot("a", 0, "target").size(), 2u);
    EXPECT_EQ(store_.load_snapshot("a", 1, "source").at("same/path.txt").size, 4);
    EXPECT_EQ(store_.load_snapshot("b", 0, "source").at("same/path.txt").size, 5);
    // Profile b never saved a target side, so that load is empty rather than an error.
    EXPECT_TRUE(store_.load_snapshot("b", 0, "target").empty());
    EXPECT_TRUE(store_.load_snapshot("c", 0, "source").empty());

    // An empty save clears only its own side.
    store_.save_snapshot("a", 0, "source", {});
    EXPECT_TRUE(store_.load_snapshot("a", 0, "source").empty());
    EXPECT_EQ(store_.load_snapshot("a", 0, "target").size(), 2u);
    EXPECT_EQ(store_.load_snapshot("a", 1, "source").size(), 1u);
    EXPECT_EQ(store_.load_snapshot("b", 0, "source").size(), 1u);

    struct Case {
        std::string profile;
        int target;
        bool expected;
    };
    for (const Case& c : std::vector<Case>{
             {"a", 0, true},  // only the target side is left
             {"a", 1, true},
             {"a", 2, false},
             {"b", 0, true},
             {"b", 1, false},
             {"c", 0, false},
         }) {
        // has_snapshot is true when any side exists for the profile and target, so profile a with
        // target 0 stays true with only its target side left.
        EXPECT_EQ(store_.has_snapshot(c.profile, c.target), c.expected) << c.profile << " " << c.target;
    }

    // Deletes every target and side of profile a while leaving profile b's rows alone.
    store_.delete_snapshot("a");
    EXPECT_FALSE(store_.has_snapshot("a", 0));
    EXPECT_FALSE(store_.has_snapshot("a", 1));
    EXPECT_EQ(store_.load_snapshot("b", 0, "source").size(), 1u);
}

TEST_F(SnapshotStoreTest, PathsReachTheDatabaseByteForByte) {
    std::vector<SnapshotEntry> entries;
    for (const std::string& text : test::hostile_texts()) {
        entries.push_back(entry(text, 1, 2.0));
    }
    for (const std::string& profile : test::hostile_texts()) {
        store_.save_snapshot(profile, 0, "target", entries);
    }
    for (const std::string& profile : test::hostile_texts()) {
        const Snapshot loaded = store_.load_snapshot(profile, 0, "target");
        EXPECT_EQ(loaded.size(), entries.size());
        for (const std::string& text : test::hostile_texts()) {
            EXPECT_TRUE(loaded.contains(text)) << text;
        }
        EXPECT_TRUE(store_.has_snapshot(profile));
    }
    // Every profile stores every text as a path, so the row count is the number of texts squared.
    EXPECT_EQ(test::query_int(db_, "SELECT COUNT(*) FROM file_snapshots"),
              static_cast<std::int64_t>(entries.size() * entries.size()));
}

TEST_F(SnapshotStoreTest, AFailedSaveKeepsThePreviousSnapshot) {
    store_.save_snapshot("p", 0, "source", {entry("kept.txt", 1, 1.0)});
    test::exec_sql(db_,
                   "CREATE TRIGGER poison BEFORE INSERT ON file_snapshots WHEN NEW.relative_path = 'poison' "
                   "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    try {
        store_.save_snapshot("p", 0, "source", {entry("new.txt", 1, 1.0), entry("poison", 1, 1.0)});
        FAIL() << "the save went through";
    } catch (const IoError& e) {
        // The IoError text is the database message exactly, not just something containing it.
        EXPECT_STREQ(e.what(), "disk I/O error");
    }
    // "new.txt" went in before "poison" aborted the save, yet only the earlier snapshot remains,
    // so the save ran as one transaction.
    EXPECT_THAT(keys_of(store_.load_snapshot("p", 0, "source")), ElementsAre("kept.txt"));
}

TEST_F(SnapshotStoreTest, RejectsASideOutsideSourceAndTarget) {
    // Side names are matched exactly: "Source" with a capital letter and an empty side are both
    // rejected.
    EXPECT_THROW(store_.save_snapshot("p", 0, "Source", {entry("a", 1, 1.0)}), InvalidArgumentError);
    EXPECT_THROW(store_.load_snapshot("p", 0, ""), InvalidArgumentError);
    // The rejected save left no row behind.
    EXPECT_FALSE(store_.has_snapshot("p"));
}

TEST_F(SnapshotStoreTest, LogsEachSaveAtDebugLevel) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
    // Name, level and message, without the line end.
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%n|%l|%v", spdlog::pattern_time_type::local, ""));
    log::add_sink(sink);
    // Raised to debug only around the save, since the line below is logged at debug level.
    log::set_level(spdlog::level::debug);
    store_.save_snapshot("p-1", 0, "target", {entry("a", 1, 1.0), entry("b", 1, 1.0)});
    log::set_level(spdlog::level::info);
    log::remove_sink(sink);
    // One line per save, with the entry count of 2 and no line per entry.
    EXPECT_THAT(sink->last_formatted(), ElementsAre("data.snapshot_store|debug|스냅샷 저장: p-1/target (2개)"));
}

TEST(SnapshotConversionTest, OneEntryPerScanKey) {
    FileScan scan;
    scan.add(FileInfo("/src/docs", "docs", 0, 10.0, true));
    // The backslash in the relative path becomes "/", so entries use "docs/a.txt" whatever
    // separator the scan reported.
    scan.add(FileInfo("C:\\src\\docs\\a.txt", "docs\\a.txt", 42, 1700000000.25));
    scan.add(FileInfo("/src/dup", "dup", 1, 1.0));
    scan.add(FileInfo("/src/dup", "dup", 2, 2.0));  // a later record with the same key wins
    const std::vector<SnapshotEntry> entries = SnapshotStore::files_to_snapshot(scan);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].relative_path, "docs");
    EXPECT_TRUE(entries[0].is_directory);
    EXPECT_EQ(entries[0].mtime, 10.0);
    EXPECT_EQ(entries[1].relative_path, "docs/a.txt");
    EXPECT_EQ(entries[1].size, 42);
    EXPECT_EQ(entries[1].mtime, 1700000000.25);
    // The conversion sets no checksum.
    EXPECT_EQ(entries[1].checksum, "");
    EXPECT_FALSE(entries[1].is_directory);
    EXPECT_EQ(entries[2].relative_path, "dup");
    EXPECT_EQ(entries[2].size, 2);
}

// The engine saves one row per scanned file after every run; a tree of a few
// hundred thousand files must not make that the slow part. The time is printed
// for the record, not asserted.
TEST_F(SnapshotStoreTest, SavesAndLoadsALargeTreeInOneGo) {
    constexpr int ROWS = 200'000;
    std::vector<SnapshotEntry> entries;
    entries.reserve(ROWS);
    for (int i = 0; i < ROWS; ++i) {
        // i / 1000 picks the folder and every thousandth entry is marked as a directory, so entry
        // 7000 lands in folder7 as a directory.
        entries.push_back({"folder" + std::to_string(i / 1000) + "/file-" + std::to_string(i) + ".dat", i,
                           1700000000.0 + i, "", i % 1000 == 0});
    }
    const auto start = std::chrono::steady_clock::now();
    store_.save_snapshot("big", 0, "source", entries);
    const auto saved = std::chrono::steady_clock::now();
    const Snapshot loaded = store_.load_snapshot("big", 0, "source");
    const auto done = std::chrono::steady_clock::now();
    using ms = std::chrono::milliseconds;
    std::printf("[ timing   ] save %d rows: %lld ms, load: %lld ms\n", ROWS,
                static_cast<long long>(std::chrono::duration_cast<ms>(saved - start).count()),
                static_cast<long long>(std::chrono::duration_cast<ms>(done - saved).count()));

    ASSERT_EQ(loaded.size(), static_cast<std::size_t>(ROWS));
    // Traced: 123456 / 1000 = 123 gives folder123, and mtime 1700000000.0 + 123456 = 1700123456.0.
    const SnapshotEntry& sample = loaded.at("folder123/file-123456.dat");
    EXPECT_EQ(sample.size, 123456);
    EXPECT_EQ(sample.mtime, 1700123456.0);
    EXPECT_TRUE(loaded.at("folder7/file-7000.dat").is_directory);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST_F(SnapshotStoreTest, SavingAScanStoresWhatItsConversionWould) {
    FileScan scan;
    scan.add(FileInfo("/src/docs", "docs", 0, 10.0, true));
    scan.add(FileInfo("C:\\src\\docs\\a.txt", "docs\\a.txt", 42, 1700000000.25));
    scan.add(FileInfo("/src/dup", "dup", 1, 1.0));
    scan.add(FileInfo("/src/dup", "dup", 2, 2.0));
    // Rows already in place: "stale" has no match in the scan and must go, and "dup" must take the
    // scan's values.
    store_.save_snapshot("p", 0, "target", {entry("stale", 1, 1.0), entry("dup", 1, 1.0)});
    store_.save_scan("p", 0, "target", scan);
    const Snapshot saved = store_.load_snapshot("p", 0, "target");
    const std::vector<SnapshotEntry> expected = SnapshotStore::files_to_snapshot(scan);
    // Equal sizes show "stale" was removed rather than kept beside the scan's entries.
    ASSERT_EQ(saved.size(), expected.size());
    for (const SnapshotEntry& e : expected) {
        const SnapshotEntry& got = saved.at(e.relative_path);
        EXPECT_EQ(got.size, e.size) << e.relative_path;
        EXPECT_EQ(got.mtime, e.mtime) << e.relative_path;
        EXPECT_EQ(got.is_directory, e.is_directory) << e.relative_path;
    }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST_F(SnapshotStoreTest, CompactIndexAndPartialUpdates) {
    store_.save_snapshot("p", 0, "source", {entry("a", 1, 1.0), entry("b/c", 2, 2.5, true)});
    // Short paths: the index must keep finding them after it is moved around.
    std::vector<SnapshotIndex> moved;
    // emplace_back may reallocate the vector and move the first index, so the checks below run on
    // an index that may have been moved twice.
    moved.push_back(store_.load_index("p", 0, "source"));
    moved.emplace_back();
    SnapshotIndex index = std::move(moved.front());
    ASSERT_EQ(index.size(), 2u);
    // find returns a pointer to the entry, or nullptr for a path that is not stored.
    ASSERT_NE(index.find("b/c"), nullptr);
    EXPECT_EQ(index.find("b/c")->size, 2);
    EXPECT_EQ(index.find("b/c")->mtime, 2.5);
    EXPECT_TRUE(index.find("b/c")->is_directory);
    EXPECT_EQ(index.find("missing"), nullptr);

    // The first list is written over or added and the second list is deleted; rows named in
    // neither are kept.
    store_.update_snapshot("p", 0, "source", {entry("a", 9, 9.0), entry("new", 3, 3.0)}, {"b/c"});
    const Snapshot after = store_.load_snapshot("p", 0, "source");
    EXPECT_THAT(keys_of(after), UnorderedElementsAre("a", "new"));
    EXPECT_EQ(after.at("a").size, 9);
    // The update touched only the source side; the target side was never saved and loads empty.
    EXPECT_TRUE(store_.load_index("p", 0, "target").empty());
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Planning reads a pair as one stream of paths in byte order, each with the
// row of either side, instead of holding the rows in memory.
TEST_F(SnapshotStoreTest, StreamsAPairInByteOrderWithBothSidesRows) {
    // '-' < '.' < '/' < 'a' < bytes above 0x7f: the order SQLite's own
    // comparison gives, which a merge with other ordered lists relies on.
    store_.save_snapshot("p", 1, "source",
                         {entry("b/x", 1, 1.0), entry("a.b", 2, 2.0), entry("\xED\x95\x9C", 3, 3.0), entry("a-b", 4, 4.0)});
    // "a.b" is on both sides, so the pair stream gives it once, with both rows.
    store_.save_snapshot("p", 1, "target", {entry("a/b", 5, 5.0), entry("a.b", 6, 6.5, true), entry("zz", 7, 7.0)});
    // Rows under another target index and another profile that the pair stream must skip.
    store_.save_snapshot("p", 0, "source", {entry("other-target", 1, 1.0)});
    store_.save_snapshot("q", 1, "target", {entry("other-profile", 1, 1.0)});

    std::vector<std::string> seen;
    // The callback gets each path once, with the source and target rows; a side that lacks the
    // path gets nullptr.
    store_.for_each_pair_row("p", 1, [&](std::string_view path, const SnapshotIndex::Entry* s,
                                        const SnapshotIndex::Entry* t) {
        auto show = [](const SnapshotIndex::Entry* e) {
            return e == nullptr ? std::string("-")
                                : fmt::format("{}@{}{}", e->size, e->mtime, e->is_directory ? "d" : "");
        };
        seen.push_back(fmt::format("{} {} {}", path, show(s), show(t)));
    });
    // Traced: "a-b", "a.b" and "a/b" differ only at byte 2, where '-' < '.' < '/', then "b/x" and
    // "zz", and the multi-byte path last.
    EXPECT_THAT(seen, ElementsAre("a-b 4@4 -", "a.b 2@2 6@6.5d", "a/b - 5@5", "b/x 1@1 -", "zz - 7@7",
                                  "\xED\x95\x9C 3@3 -"));

    std::vector<std::string> target_side;
    // for_each_row streams one side in the same byte order, giving a reference to the row instead
    // of a pointer.
    store_.for_each_row("p", 1, "target", [&](std::string_view path, const SnapshotIndex::Entry&) {
        target_side.emplace_back(path);
    });
    EXPECT_THAT(target_side, ElementsAre("a.b", "a/b", "zz"));

    // Results line up with the requested paths; "other-target" is stored only under target 0, so
    // under target 1 it is not found.
    const auto found = store_.find_rows("p", 1, "source", {"a.b", "missing", "other-target", "a-b"});
    ASSERT_EQ(found.size(), 4u);
    ASSERT_TRUE(found[0]);
    EXPECT_EQ(found[0]->size, 2);
    EXPECT_FALSE(found[1]);
    EXPECT_FALSE(found[2]);
    ASSERT_TRUE(found[3]);
    EXPECT_EQ(found[3]->mtime, 4.0);

    // count_rows counts one side only; a target index with no rows gives 0.
    EXPECT_EQ(store_.count_rows("p", 1, "source"), 4);
    EXPECT_EQ(store_.count_rows("p", 1, "target"), 3);
    EXPECT_EQ(store_.count_rows("p", 2, "target"), 0);
    int none = 0;
    // For a target index with no rows on either side, the callback is never called.
    store_.for_each_pair_row("p", 2, [&](std::string_view, const SnapshotIndex::Entry*,
                                        const SnapshotIndex::Entry*) { ++none; });
    EXPECT_EQ(none, 0);
}

}  // namespace
}  // namespace tw
