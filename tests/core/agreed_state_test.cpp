// The agreed state after a target ran, as plain data: actions with their
// outcomes, the scans and the stored pair in, rows to write and remove out.
#include "core/agreed_state.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/sync_planner.h"
#include "temp_dir.h"

namespace tw {
namespace {

constexpr double T0 = 1700000000.0;
constexpr double T1 = T0 + 100.0;

struct F {
    std::string key;
    std::int64_t size = 1;
    double mtime = T0;
};

FileScan scan(const std::string& root, const std::vector<F>& files) {
    FileScan out;
    for (const F& f : files) {
        out.add(FileInfo(root + "/" + f.key, f.key, f.size, f.mtime));
    }
    return out;
}

std::vector<SnapshotEntry> side_entries(const std::vector<F>& files) {
    std::vector<SnapshotEntry> entries;
    for (const F& f : files) {
        entries.push_back(SnapshotEntry{f.key, f.size, f.mtime, "", false});
    }
    return entries;
}

AgreedSide side(const std::vector<F>& files) {
    return AgreedSide(side_entries(files));
}

// One action and what the writing side reported after it (nullopt: unknown).
struct Done {
    ActionType type;
    Direction direction;
    std::optional<F> read;       // source_file: the file the action read
    std::optional<F> replaced;   // target_file
    ActionStatus status;
    std::optional<std::pair<std::int64_t, double>> written;
};

struct UpdateCase {
    const char* name;
    std::vector<F> s, t, ps, pt;
    std::vector<Done> actions;
    std::set<std::string> expected;  // "S+ key size@mtime-T0", "T- key", ...
};

class AgreedStateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(AgreedStateTest, WritesOnlyWhatChanged) {
    const UpdateCase& c = GetParam();
    std::vector<SyncAction> actions;
    std::vector<WrittenState> written;
    for (const Done& d : c.actions) {
        const bool to_target = d.direction == Direction::SOURCE_TO_TARGET;
        std::optional<FileInfo> read;
        std::optional<FileInfo> replaced;
        if (d.read) read = FileInfo((to_target ? "/src/" : "/dst/") + d.read->key, d.read->key, d.read->size, d.read->mtime);
        if (d.replaced) replaced = FileInfo("/dst/" + d.replaced->key, d.replaced->key, d.replaced->size, d.replaced->mtime);
        SyncAction a = make_action(d.type, read ? &*read : nullptr, replaced ? &*replaced : nullptr, d.direction, 0);
        a.status = d.status;
        actions.push_back(std::move(a));
        written.push_back(d.written ? WrittenState{true, d.written->first, d.written->second} : WrittenState{});
    }
    const FileScan source_scan = scan("/src", c.s);
    const FileScan target_scan = scan("/dst", c.t);

    // The same pair held in memory and read back from a real store as a
    // stream: both must come to the same rows.
    test::TempDir dir;
    SnapshotStore store(dir / "tarnwick.db");
    std::vector<SnapshotEntry> stored_source = side_entries(c.ps);
    std::vector<SnapshotEntry> stored_target = side_entries(c.pt);
    store.save_snapshot("p", 2, "source", stored_source);
    store.save_snapshot("p", 2, "target", stored_target);
    // Rows of another target and profile that must not leak in.
    store.save_snapshot("p", 1, "source", {SnapshotEntry{"gone", 1, T0, "", false}});
    store.save_snapshot("q", 2, "target", {SnapshotEntry{"gone", 1, T0, "", false}});
    AgreedPair stored;
    stored.loaded = true;
    stored.stored = AgreedStore{store, "p", 2};

    const AgreedPair in_memory{side(c.ps), side(c.pt), true};
    const AgreedPair* const pairs[] = {&in_memory, &stored};
    for (const AgreedPair* previous : pairs) {
        SCOPED_TRACE(previous->stored ? "stored" : "in memory");
        std::set<std::string> rows;
        for (const auto& [name, tag] :
             {std::pair{AgreedSideName::Source, "S"}, std::pair{AgreedSideName::Target, "T"}}) {
            const AgreedSideUpdate update =
                agreed_side_update(name, actions, written, source_scan, target_scan, *previous);
            for (const SnapshotRow& r : update.upserts) {
                rows.insert(fmt::format("{}+ {} {}@{}", tag, r.relative_path, r.size, r.mtime - T0));
            }
            for (const std::string& key : update.removals) {
                rows.insert(fmt::format("{}- {}", tag, key));
            }
        }
        EXPECT_EQ(rows, c.expected);
    }
}

constexpr auto S2T = Direction::SOURCE_TO_TARGET;
constexpr auto T2S = Direction::TARGET_TO_SOURCE;
constexpr auto DONE = ActionStatus::DONE;

INSTANTIATE_TEST_SUITE_P(
    Cases, AgreedStateTest,
    ::testing::Values(
        // A copy agrees on what was read and on what the writer reports,
        // its times included when it could not keep ours.
        UpdateCase{"copy_to_target", {{"a", 4, T0}}, {}, {}, {},
                   {{ActionType::COPY, S2T, F{"a", 4, T0}, {}, DONE, std::pair{4, T1}}},
                   {"S+ a 4@0", "T+ a 4@100"}},
        // Paths written with "\\" are stored with "/", however many there are.
        UpdateCase{"windows_separators",
                   {{"d\\a", 4, T0}, {"d\\b", 2, T0}, {"d\\c", 3, T0}}, {{"d\\b", 2, T0}, {"d\\c", 3, T0}}, {}, {},
                   {{ActionType::COPY, S2T, F{"d\\a", 4, T0}, {}, DONE, std::pair{4, T1}}},
                   {"S+ d/a 4@0", "T+ d/a 4@100", "S+ d/b 2@0", "T+ d/b 2@0", "S+ d/c 3@0", "T+ d/c 3@0"}},
        // A copy that leaves a side as its row already says (a target
        // emptied and filled again) writes nothing for that side.
        UpdateCase{"recopy_matching_the_rows_writes_nothing", {{"a", 4, T0}, {"b", 2, T0}}, {},
                   {{"a", 4, T0}, {"b", 2, T0}}, {{"a", 4, T0}, {"b", 2, T1}},
                   {{ActionType::COPY, S2T, F{"a", 4, T0}, {}, DONE, std::pair{4, T0}},
                    {ActionType::COPY, S2T, F{"b", 2, T0}, {}, DONE, std::pair{2, T0}}},
                   {"T+ b 2@0"}},
        UpdateCase{"copy_to_source", {}, {{"a", 4, T0}}, {}, {},
                   {{ActionType::COPY, T2S, F{"a", 4, T0}, {}, DONE, std::pair{4, T1}}},
                   {"S+ a 4@100", "T+ a 4@0"}},
        UpdateCase{"update_with_unknown_result", {{"a", 4, T1}}, {{"a", 1, T0}}, {{"a", 1, T0}}, {{"a", 1, T0}},
                   {{ActionType::UPDATE, S2T, F{"a", 4, T1}, F{"a", 1, T0}, DONE, std::nullopt}},
                   {}},
        UpdateCase{"delete_forgets_both_sides", {}, {{"x"}}, {{"x"}}, {{"x"}},
                   {{ActionType::DELETE, S2T, {}, F{"x"}, DONE, std::nullopt}},
                   {"S- x", "T- x"}},
        // What did not finish keeps its earlier rows, even when the path is
        // gone from both sides now, so the next run decides the same way.
        UpdateCase{"failed_and_skipped_keep_their_rows", {{"a", 2, T1}}, {{"a", 2, T1}}, {{"a"}, {"gone"}},
                   {{"a"}, {"gone"}},
                   {{ActionType::UPDATE, S2T, F{"a", 2, T1}, F{"a"}, ActionStatus::FAILED, std::nullopt},
                    {ActionType::DELETE, S2T, {}, F{"gone"}, ActionStatus::SKIPPED, std::nullopt}},
                   {}},
        // A conflict resolved by skipping stays a conflict next time.
        UpdateCase{"done_conflict_writes_nothing", {{"c", 2, T1}}, {{"c", 3, T1}}, {{"c"}}, {{"c"}},
                   {{ActionType::CONFLICT, S2T, F{"c", 2, T1}, F{"c", 3, T1}, DONE, std::nullopt}},
                   {}},
        // Without an action: equal sides agree on their current state; rows
        // already as stored are not written again.
        UpdateCase{"agreeing_without_action",
                   {{"new", 1, T0}, {"same", 1, T0}, {"moved", 1, T0}},
                   {{"new", 1, T0 + 0.5}, {"same", 1, T0}, {"moved", 1, T0 + 1.0}},
                   {{"same", 1, T0}, {"moved", 1, T0}},
                   {{"same", 1, T0}, {"moved", 1, T0}},
                   {},
                   {"S+ new 1@0", "T+ new 1@0.5", "T+ moved 1@1"}},
        UpdateCase{"differing_without_action_is_left_alone", {{"d", 2, T0}}, {{"d", 1, T0}}, {{"d"}}, {{"d"}}, {}, {}},
        // Gone from both sides: the absence is agreed; gone from one side
        // only: the rows stay for the rule that judges it.
        UpdateCase{"vanished", {{"half"}}, {}, {{"both-gone"}, {"half"}}, {{"both-gone"}, {"half"}, {"target-row"}},
                   {},
                   {"S- both-gone", "T- both-gone", "T- target-row"}}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace tw
