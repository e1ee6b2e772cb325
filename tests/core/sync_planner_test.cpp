// Planning as plain data: scans and the agreed pair in, actions out.
#include "core/sync_planner.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace tw {
namespace {

constexpr double T0 = 1700000000.0;
constexpr double T1 = T0 + 100.0;

// One file of one side: size and time (the content does not matter to
// planning).
struct F {
    std::int64_t size = 1;
    double mtime = T0;
};
using Files = std::vector<std::pair<std::string, F>>;

// Source files live under /src, target files under /dst, so an action shows
// which side each of its files came from.
FileScan scan(const std::string& root, const Files& files) {
    FileScan out;
    for (const auto& [key, f] : files) {
        out.add(FileInfo(root + "/" + key, key, f.size, f.mtime));
    }
    return out;
}

AgreedSide side(const Files& files) {
    std::vector<SnapshotEntry> entries;
    for (const auto& [key, f] : files) {
        entries.push_back(SnapshotEntry{key, f.size, f.mtime, "", false});
    }
    return AgreedSide(entries);
}

// The same agreed pair twice: held in memory, and stored in a real database
// that planning reads as a stream. Rows of other targets and profiles lie
// beside it and must not leak in.
struct Pairs {
    Pairs(const Files& ps, const Files& pt) : in_memory{side(ps), side(pt), true} {
        auto entries = [](const Files& files) {
            std::vector<SnapshotEntry> out;
            for (const auto& [key, f] : files) {
                out.push_back(SnapshotEntry{key, f.size, f.mtime, "", false});
            }
            return out;
        };
        store.save_snapshot("p", 3, "source", entries(ps));
        store.save_snapshot("p", 3, "target", entries(pt));
        store.save_snapshot("p", 2, "source", {SnapshotEntry{"elsewhere", 1, T0, "", false}});
        store.save_snapshot("q", 3, "target", {SnapshotEntry{"elsewhere", 1, T0, "", false}});
        stored.loaded = true;
        stored.stored = AgreedStore{store, "p", 3};
    }
    test::TempDir dir;
    SnapshotStore store{dir / "tarnwick.db"};
    AgreedPair in_memory;
    AgreedPair stored;
};

std::string from(const std::optional<FileInfo>& file) {
    if (!file) return "-";
    return file->path().starts_with("/src/") ? "s" : "t";
}

// "type arrow key source_file-side target_file-side", e.g. "update <- a ts".
std::vector<std::string> describe(const std::vector<SyncAction>& actions) {
    std::vector<std::string> out;
    for (const SyncAction& a : actions) {
        EXPECT_EQ(a.target_index, 3);
        EXPECT_EQ(a.status, ActionStatus::PENDING);
        out.push_back(fmt::format("{} {} {} {}{}", to_string(a.action_type),
                                  a.direction == Direction::SOURCE_TO_TARGET ? "->" : "<-", a.file_path(),
                                  from(a.source_file), from(a.target_file)));
    }
    return out;
}

// ------------------------------------------------------------- two-way

struct TwoWayCase {
    const char* name;
    Files s, t;    // the sides now
    Files ps, pt;  // the agreed pair; both empty = a first run
    std::vector<std::string> expected;
};

class TwoWayPlanTest : public ::testing::TestWithParam<TwoWayCase> {};

TEST_P(TwoWayPlanTest, PlansTheRule) {
    const TwoWayCase& c = GetParam();
    const Pairs pairs(c.ps, c.pt);
    for (const AgreedPair* previous : {&pairs.in_memory, &pairs.stored}) {
        SCOPED_TRACE(previous->stored ? "stored" : "in memory");
        EXPECT_EQ(describe(compare_two_way(scan("/src", c.s), scan("/dst", c.t), 3, *previous)), c.expected);
    }
}

// With history, an entry for a path no side holds any more keeps the pair
// from counting as a first run.
const std::pair<std::string, F> GONE{"gone-long-ago", F{}};

INSTANTIATE_TEST_SUITE_P(
    Rules, TwoWayPlanTest,
    ::testing::Values(
        // First run: no agreed state at all.
        TwoWayCase{"first_only_source", {{"a", F{}}}, {}, {}, {}, {"copy -> a s-"}},
        TwoWayCase{"first_only_target", {}, {{"a", F{}}}, {}, {}, {"copy <- a t-"}},
        TwoWayCase{"first_equal_within_a_second", {{"a", F{1, T0}}}, {{"a", F{1, T0 + 1.0}}}, {}, {}, {}},
        TwoWayCase{"first_equal_times_source_wins", {{"a", F{2, T0}}}, {{"a", F{1, T0}}}, {}, {}, {"update -> a st"}},
        TwoWayCase{"first_target_newer", {{"a", F{2, T0}}}, {{"a", F{1, T1}}}, {}, {}, {"update <- a ts"}},
        // With history, the twelve rules in order.
        TwoWayCase{"r01_both_deleted", {}, {}, {{"a", F{}}}, {{"a", F{}}}, {}},
        TwoWayCase{"r02_source_deleted_target_changed", {}, {{"a", F{2, T1}}}, {{"a", F{}}}, {{"a", F{}}},
                   {"conflict <- a t-"}},
        TwoWayCase{"r03_target_deleted_source_changed", {{"a", F{2, T1}}}, {}, {{"a", F{}}}, {{"a", F{}}},
                   {"conflict -> a s-"}},
        TwoWayCase{"r04_source_deleted", {}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}}, {"delete -> a -t"}},
        TwoWayCase{"r05_target_deleted", {{"a", F{}}}, {}, {{"a", F{}}}, {{"a", F{}}}, {}},
        TwoWayCase{"r06_new_on_target", {}, {{"a", F{}}}, {GONE}, {GONE}, {"copy <- a t-"}},
        TwoWayCase{"r07_new_on_source", {{"a", F{}}}, {}, {GONE}, {GONE}, {"copy -> a s-"}},
        TwoWayCase{"r08_unchanged", {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}}, {}},
        TwoWayCase{"r08_touched_within_a_second", {{"a", F{1, T0 + 1.0}}}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}},
                   {}},
        TwoWayCase{"r09_source_changed", {{"a", F{2, T1}}}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}},
                   {"update -> a st"}},
        TwoWayCase{"r09_source_touched", {{"a", F{1, T0 + 1.5}}}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}},
                   {"update -> a st"}},
        TwoWayCase{"r10_target_changed", {{"a", F{}}}, {{"a", F{2, T1}}}, {{"a", F{}}}, {{"a", F{}}},
                   {"update <- a ts"}},
        // A target edit stays a target edit even when the source is newer.
        TwoWayCase{"r10_target_changed_source_newer", {{"a", F{1, T1 + 50}}}, {{"a", F{2, T1}}},
                   {{"a", F{1, T1 + 50}}}, {{"a", F{}}}, {"update <- a ts"}},
        TwoWayCase{"r11_same_edit_both", {{"a", F{2, T1}}}, {{"a", F{2, T1 + 0.5}}}, {{"a", F{}}}, {{"a", F{}}}, {}},
        TwoWayCase{"r12_both_changed", {{"a", F{2, T1}}}, {{"a", F{3, T1 + 10}}}, {{"a", F{}}}, {{"a", F{}}},
                   {"conflict -> a st"}},
        // Several paths: source order first, then target-only paths.
        TwoWayCase{"order",
                   {{"s1", F{}}, {"both", F{2, T1}}, {"s2", F{}}},
                   {{"t1", F{}}, {"both", F{}}},
                   {{"both", F{}}},
                   {{"both", F{}}},
                   {"copy -> s1 s-", "update -> both st", "copy -> s2 s-", "copy <- t1 t-"}},
        // The stored rows come in key order; the plan still follows the scans.
        TwoWayCase{"order_not_the_stored_order",
                   {{"z", F{2, T1}}, {"m", F{}}, {"a", F{2, T1}}, {"k", F{}}},
                   {{"t", F{}}, {"z", F{}}, {"a", F{}}, {"b", F{}}},
                   {{"a", F{}}, {"b", F{}}, {"k", F{}}, {"z", F{}}},
                   {{"a", F{}}, {"b", F{}}, {"k", F{}}, {"z", F{}}},
                   {"update -> z st", "copy -> m s-", "update -> a st", "copy <- t t-", "delete -> b -t"}}),
    [](const auto& c) { return std::string(c.param.name); });

// Two-way planning reads every stored row beside the scans, and so tells a
// save which sides need no row written for the paths it left alone; a wrong
// "settled" would leave stale rows behind for good.
struct SettledCase {
    const char* name;
    Files s, t, ps, pt;
    bool source, target;
};

TEST(TwoWaySettled, KnowsWhichSidesRowsAlreadyMatch) {
    const std::vector<SettledCase> cases = {
        {"all_as_stored", {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}}, true, true},
        {"source_touched_within_a_second", {{"a", F{1, T0 + 0.5}}}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}}, false,
         true},
        {"target_row_a_little_off", {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{1, T0 + 0.5}}}, true, false},
        {"new_and_equal_on_both", {{"a", F{}}, {"n", F{}}}, {{"a", F{}}, {"n", F{}}}, {{"a", F{}}}, {{"a", F{}}},
         false, false},
        {"gone_from_both", {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}, {"g", F{}}}, {{"a", F{}}}, false, true},
        // Paths with an action are the save's own business.
        {"changed_with_an_action", {{"a", F{2, T1}}}, {{"a", F{}}}, {{"a", F{}}}, {{"a", F{}}}, true, true},
        {"one_side_only_left_alone", {{"a", F{}}}, {}, {{"a", F{}}}, {{"a", F{}}}, true, true},
        {"first_run", {{"a", F{}}}, {{"a", F{}}}, {}, {}, false, false},
    };
    for (const SettledCase& c : cases) {
        const Pairs pairs(c.ps, c.pt);
        for (const AgreedPair* previous : {&pairs.in_memory, &pairs.stored}) {
            SCOPED_TRACE(fmt::format("{} {}", c.name, previous->stored ? "stored" : "in memory"));
            AgreedSettled settled{!c.source, !c.target};
            compare_two_way(scan("/src", c.s), scan("/dst", c.t), 3, *previous, &settled);
            EXPECT_EQ(settled.source, c.source);
            EXPECT_EQ(settled.target, c.target);
        }
    }
}

// ------------------------------------------------------------- one-way

struct OneWayCase {
    const char* name;
    Files s, t;
    Files ps, pt;  // the agreed pair
    std::vector<std::string> one_way;  // ONE_WAY, UPDATE and BACKUP alike
    std::vector<std::string> mirror;
    bool reads_agreed;  // whether the plan needed the agreed pair
};

class OneWayPlanTest : public ::testing::TestWithParam<OneWayCase> {};

TEST_P(OneWayPlanTest, PlansEachMode) {
    const OneWayCase& c = GetParam();
    const FileScan source = scan("/src", c.s);
    const FileScan target = scan("/dst", c.t);
    for (SyncMode mode : {SyncMode::ONE_WAY, SyncMode::UPDATE, SyncMode::BACKUP, SyncMode::MIRROR}) {
        SCOPED_TRACE(std::string(to_string(mode)));
        const Pairs pairs(c.ps, c.pt);
        for (const AgreedPair* previous : {&pairs.in_memory, &pairs.stored}) {
            SCOPED_TRACE(previous->stored ? "stored" : "in memory");
            int reads = 0;
            const auto actions = plan_target(source, target, mode, 3, [&]() -> const AgreedPair& {
                ++reads;
                return *previous;
            });
            EXPECT_EQ(describe(actions), mode == SyncMode::MIRROR ? c.mirror : c.one_way);
            EXPECT_EQ(reads > 0, c.reads_agreed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, OneWayPlanTest,
    ::testing::Values(
        OneWayCase{"new_file", {{"a", F{}}}, {}, {}, {}, {"copy -> a s-"}, {"copy -> a s-"}, false},
        OneWayCase{"equal_within_a_second", {{"a", F{1, T0}}}, {{"a", F{1, T0 + 1.0}}}, {}, {}, {}, {}, false},
        OneWayCase{"times_apart", {{"a", F{1, T0}}}, {{"a", F{1, T0 + 1.5}}}, {}, {}, {"update -> a st"},
                   {"update -> a st"}, true},
        // One-way never asks which side is newer.
        OneWayCase{"older_source_still_updates", {{"a", F{2, T0}}}, {{"a", F{1, T1}}}, {}, {}, {"update -> a st"},
                   {"update -> a st"}, true},
        OneWayCase{"target_only", {}, {{"x", F{}}}, {}, {}, {}, {"delete -> x -t"}, false},
        // The target reports the upload time, and both sides are as the last
        // write left them: nothing to do.
        OneWayCase{"as_last_written", {{"a", F{1, T0}}}, {{"a", F{1, T1}}}, {{"a", F{1, T0}}}, {{"a", F{1, T1}}}, {},
                   {}, true},
        OneWayCase{"changed_since_last_written", {{"a", F{2, T0 + 50}}}, {{"a", F{1, T1}}}, {{"a", F{1, T0}}},
                   {{"a", F{1, T1}}}, {"update -> a st"}, {"update -> a st"}, true},
        OneWayCase{"target_changed_since_last_written", {{"a", F{1, T0}}}, {{"a", F{3, T1 + 9}}}, {{"a", F{1, T0}}},
                   {{"a", F{1, T1}}}, {"update -> a st"}, {"update -> a st"}, true},
        // Copies in source order, then updates, then deletions in target order.
        OneWayCase{"order",
                   {{"u", F{2, T0}}, {"c1", F{}}, {"same", F{}}, {"c2", F{}}},
                   {{"x2", F{}}, {"u", F{1, T0}}, {"same", F{}}, {"x1", F{}}},
                   {},
                   {},
                   {"copy -> c1 s-", "copy -> c2 s-", "update -> u st"},
                   {"copy -> c1 s-", "copy -> c2 s-", "update -> u st", "delete -> x2 -t", "delete -> x1 -t"},
                   true}),
    [](const auto& c) { return std::string(c.param.name); });

// A plan holds an action per file of a first copy for the whole run: it
// keeps no spare room, and its files share their text with the scan's.
TEST(PlanMemory, ActionsHoldNoSpareRoomAndShareTheScansText) {
    Files many;
    for (int i = 0; i < 1100; ++i) {  // past 1024, where a doubled vector has most room spare
        many.emplace_back(fmt::format("dir{}/file_{}.dat", i % 7, i), F{});
    }
    const FileScan source = scan("/src", many);
    const FileScan target = scan("/dst", {{"extra.txt", F{}}, {"dir1/file_1.dat", F{2, T1}}});
    const AgreedPair none;
    for (const SyncMode mode : {SyncMode::ONE_WAY, SyncMode::MIRROR, SyncMode::TWO_WAY}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto actions = plan_target(source, target, mode, 0, [&]() -> const AgreedPair& { return none; });
        ASSERT_GE(actions.size(), 1100u);
        EXPECT_LE(actions.capacity() - actions.size(), actions.size() / 8);
        const SyncAction& first = actions.front();
        ASSERT_TRUE(first.source_file);
        EXPECT_EQ(first.source_file->path().data(), source.find(first.file_path())->path().data());
    }
}

TEST(PlannedBytes, CountsWhatCopiesAndUpdatesRead) {
    const FileScan source = scan("/src", {{"new", F{10}}, {"changed", F{7, T1}}});
    const FileScan target = scan("/dst", {{"changed", F{3}}, {"extra", F{100}}});
    AgreedPair none;
    const auto actions = compare_one_way(source, target, SyncMode::MIRROR, 3, [&]() -> const AgreedPair& { return none; });
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(planned_bytes(actions), 17);
}

}  // namespace
}  // namespace tw
