// Two-way runs: the reconciliation rules against the stored agreed state,
// conflicts, several runs in a row, and one-way runs to targets that cannot
// keep modification times.
#include "engine_fixture.h"

namespace tw {
namespace {

using namespace tw::test;
namespace fs = std::filesystem;

constexpr double T0 = 1700000000.0;
constexpr double T1 = T0 + 100.0;

// One side of one file: its content (absent = no file) and time.
struct Side {
    std::optional<std::string> content;
    double mtime = T0;
};
const Side NONE{};
Side file(std::string content, double mtime = T0) { return Side{std::move(content), mtime}; }

struct RuleCase {
    const char* name;
    bool history;
    Side s, t;    // the two sides now
    Side ps, pt;  // what the last run stored (content stands for its size)
    std::optional<std::string> s_after, t_after;
    int copied = 0;
    int deleted = 0;
    int skipped = 0;
};

class TwoWayRuleTest : public EngineTest, public ::testing::WithParamInterface<RuleCase> {
protected:
    void place(const fs::path& root, const Side& side) {
        if (side.content) {
            write_text(root / "f.txt", *side.content);
            set_mtime(root / "f.txt", side.mtime);
        }
    }
    static std::vector<SnapshotEntry> entries(const Side& side, bool history) {
        std::vector<SnapshotEntry> out;
        if (history) {
            out.push_back(SnapshotEntry{"anchor.txt", 6, T0, "", false});
        }
        if (side.content) {
            out.push_back(SnapshotEntry{"f.txt", static_cast<std::int64_t>(side.content->size()), side.mtime, "", false});
        }
        return out;
    }
};

TEST_P(TwoWayRuleTest, PlansAndCarriesOutTheRule) {
    const RuleCase& c = GetParam();
    place(src, c.s);
    place(dst, c.t);
    SyncProfile p = profile(SyncMode::TWO_WAY);
    if (c.history) {
        // A file both sides agree on, so that the pair counts as history even
        // where the rule's own path has no stored entry.
        for (const fs::path& root : {src, dst}) {
            write_text(root / "anchor.txt", "anchor");
            set_mtime(root / "anchor.txt", T0);
        }
    }
    SnapshotStore store((dir.path() / "tarnwick.db").string());
    store.save_snapshot(p.id, 0, "source", entries(c.ps, c.history));
    store.save_snapshot(p.id, 0, "target", entries(c.pt, c.history));

    const SyncResult result = SyncEngine(p, nullptr, options()).run();
    const TargetResult& r = result.target_results.at(0);
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.files_copied, c.copied);
    EXPECT_EQ(r.files_deleted, c.deleted);
    EXPECT_EQ(r.files_skipped, c.skipped);
    auto content = [](const fs::path& root) -> std::optional<std::string> {
        return fs::exists(root / "f.txt") ? std::optional(read_text(root / "f.txt")) : std::nullopt;
    };
    EXPECT_EQ(content(src), c.s_after);
    EXPECT_EQ(content(dst), c.t_after);

    // Whatever the rule did, the next run finds nothing new to do.
    EXPECT_TRUE(SyncEngine(p, nullptr, options()).preview().at(0).empty() || c.skipped > 0);
}

// Which rule plans what is the planner's table; these carry out one rule of
// each kind of action on real folders, in both directions, and check that
// the agreed state they leave makes the next run plan nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, TwoWayRuleTest,
    ::testing::Values(
        RuleCase{"first_only_target", false, NONE, file("b"), NONE, NONE, "b", "b", 1},
        RuleCase{"first_target_newer", false, file("aa"), file("b", T1), NONE, NONE, "b", "b", 1},
        RuleCase{"r02_source_deleted_target_changed", true, NONE, file("bb", T1), file("a"), file("a"), std::nullopt,
                 "bb", 0, 0, 1},
        RuleCase{"r03_target_deleted_source_changed", true, file("bb", T1), NONE, file("a"), file("a"), "bb",
                 std::nullopt, 0, 0, 1},
        RuleCase{"r04_source_deleted", true, NONE, file("a"), file("a"), file("a"), std::nullopt, std::nullopt, 0, 1},
        RuleCase{"r05_target_deleted", true, file("a"), NONE, file("a"), file("a"), "a", std::nullopt},
        RuleCase{"r09_source_changed", true, file("bb", T1), file("a"), file("a"), file("a"), "bb", "bb", 1},
        RuleCase{"r10_target_changed", true, file("a"), file("bb", T1), file("a"), file("a"), "bb", "bb", 1},
        RuleCase{"r12_conflict_source_newer", true, file("bb", T1 + 10), file("ccc", T1), file("a"), file("a"), "bb",
                 "bb", 1},
        RuleCase{"r12_conflict_target_newer", true, file("bb", T1), file("ccc", T1 + 10), file("a"), file("a"), "bb",
                 "ccc", 0, 0, 1}),
    [](const auto& c) { return std::string(c.param.name); });

// ------------------------------------------------------------- conflicts

struct PolicyCase {
    ConflictPolicy policy;
    std::string s_after, t_after;
    bool conflict_copy;
};

class ConflictPolicyTest : public EngineTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ConflictPolicyTest, BothSidesEditedDifferently) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    p.conflict_policy = GetParam().policy;
    write_text(src / "doc.txt", "base");
    SyncEngine(p, nullptr, options()).run();  // both sides agree on "base"
    write_text(src / "doc.txt", "source edit");
    write_text(dst / "doc.txt", "the target's edit");
    set_mtime(src / "doc.txt", T1);
    set_mtime(dst / "doc.txt", T1 + 60);  // the target is newer

    SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(read_text(src / "doc.txt"), GetParam().s_after);
    EXPECT_EQ(read_text(dst / "doc.txt"), GetParam().t_after);
    std::vector<std::string> copies;
    for (const auto& [name, content] : tree(dst)) {
        if (name.starts_with("doc (conflict-target-")) {
            copies.push_back(content);
        }
    }
    if (GetParam().conflict_copy) {
        EXPECT_EQ(copies, std::vector<std::string>{"the target's edit"});
        // The next run carries the kept copy to the source as a new file.
        SyncEngine(p, nullptr, options()).run();
        EXPECT_EQ(tree(src).size(), 2u);
    } else {
        EXPECT_TRUE(copies.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, ConflictPolicyTest,
    ::testing::Values(PolicyCase{ConflictPolicy::NEWER, "source edit", "the target's edit", false},
                      PolicyCase{ConflictPolicy::SOURCE, "source edit", "source edit", false},
                      PolicyCase{ConflictPolicy::TARGET, "source edit", "the target's edit", false},
                      PolicyCase{ConflictPolicy::KEEP_BOTH, "source edit", "source edit", true},
                      PolicyCase{ConflictPolicy::ASK, "source edit", "the target's edit", false}),
    [](const auto& c) { return std::string(to_string(c.param.policy)); });

TEST_F(EngineTest, AConflictHoldingOnlyTheTargetsEditNeverDeletesIt) {
    for (ConflictPolicy policy : {ConflictPolicy::NEWER, ConflictPolicy::SOURCE, ConflictPolicy::TARGET,
                                  ConflictPolicy::ASK, ConflictPolicy::KEEP_BOTH}) {
        SCOPED_TRACE(std::string(to_string(policy)));
        TempDir case_dir;
        SyncProfile p = profile(SyncMode::TWO_WAY);
        p.source.path = (case_dir.path() / "src").string();
        p.targets[0].path = (case_dir.path() / "dst").string();
        p.conflict_policy = policy;
        write_text(case_dir.path() / "src/plan.txt", "v1");
        SyncEngine(p, nullptr, options()).run();
        fs::remove(case_dir.path() / "src/plan.txt");                   // deleted on the source
        write_text(case_dir.path() / "dst/plan.txt", "v2 with edits");  // changed on the target
        set_mtime(case_dir.path() / "dst/plan.txt", T1);

        const SyncResult result = SyncEngine(p, nullptr, options()).run();
        EXPECT_EQ(read_text(case_dir.path() / "dst/plan.txt"), "v2 with edits");
        if (policy == ConflictPolicy::KEEP_BOTH) {
            // Keeping both brings the edit back to the source.
            EXPECT_EQ(read_text(case_dir.path() / "src/plan.txt"), "v2 with edits");
            EXPECT_EQ(result.target_results.at(0).files_copied, 1);
        } else {
            EXPECT_FALSE(fs::exists(case_dir.path() / "src/plan.txt"));
            EXPECT_EQ(result.target_results.at(0).files_skipped, 1);
        }
    }
}

// --------------------------------------------------------- runs in a row

TEST_F(EngineTest, ThreeTwoWayRunsWithEditsBetweenThem) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    write_text(src / "from-source.txt", "s");
    write_text(dst / "from-target.txt", "t");
    SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(tree(src), tree(dst));
    EXPECT_TRUE(SyncEngine(p, nullptr, options()).preview().at(0).empty()) << "a run with no edits plans nothing";

    // Files each run brought across are deleted on the source; a file is
    // deleted on the target; one is edited on the target; one is new.
    fs::remove(src / "from-source.txt");
    fs::remove(src / "from-target.txt");
    write_text(src / "kept.txt", "k");
    SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"kept.txt", "k"}}))
        << "deletions on the source reach the target whichever run brought the file";

    fs::remove(dst / "kept.txt");
    write_text(dst / "edited-later.txt", "e");
    SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(tree(src), (std::map<std::string, std::string>{{"kept.txt", "k"}, {"edited-later.txt", "e"}}));
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"edited-later.txt", "e"}}))
        << "a deletion on the target is not carried back, and the file is not copied back either";

    for (int run = 0; run < 2; ++run) {
        SyncEngine(p, nullptr, options()).run();
        EXPECT_FALSE(fs::exists(dst / "kept.txt")) << "no deleted file ever reappears";
        EXPECT_FALSE(fs::exists(src / "from-source.txt"));
        EXPECT_FALSE(fs::exists(dst / "from-target.txt"));
    }
    EXPECT_TRUE(SyncEngine(p, nullptr, options()).preview().at(0).empty());
}

TEST_F(EngineTest, PreviewReadsTheStoredPairButNeverWritesIt) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    write_text(src / "a.txt", "a");
    SnapshotStore store((dir.path() / "tarnwick.db").string());
    const PreviewPlan plan = SyncEngine(p, nullptr, options()).preview();
    EXPECT_EQ(plan.at(0).size(), 1u);
    EXPECT_FALSE(store.has_snapshot(p.id, 0));
}

TEST_F(EngineTest, DisabledTargetAheadDoesNotTakeTheEnabledTargetsHistory) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    SyncEndpoint disabled;
    disabled.path = (dir.path() / "disabled").string();
    disabled.enabled = false;
    p.targets.insert(p.targets.begin(), disabled);
    write_text(src / "a.txt", "a");
    write_text(src / "stays.txt", "s");
    SyncEngine(p, nullptr, options()).run();
    SnapshotStore store((dir.path() / "tarnwick.db").string());
    EXPECT_TRUE(store.has_snapshot(p.id, 0)) << "the first enabled target is index 0";
    EXPECT_FALSE(store.has_snapshot(p.id, 1));
    fs::remove(src / "a.txt");
    SyncEngine(p, nullptr, options()).run();
    EXPECT_FALSE(fs::exists(dst / "a.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "disabled"));
}

// ------------------------------------------------ targets without our times

TEST_F(EngineTest, OneWayToATargetThatCannotKeepTimesCopiesNothingTheSecondTime) {
    for (int i = 0; i < 5; ++i) {
        write_text(src / fmt::format("f{}.txt", i), std::string(static_cast<std::size_t>(i + 1), 'x'));
        set_mtime(src / fmt::format("f{}.txt", i), T0);
    }
    // The wrapper plays a remote store, copying through plain streams, and
    // refuses to set times, as FTP, S3 and rclone targets do: every written
    // file gets the write time.
    hooks_["Target-0"] = [](FaultyLocal& t) {
        t.remote = true;
        t.before = [](std::string_view op, const std::string& path) {
            if (op == "set_modified_time") throw IoError("times are not kept here: " + path);
        };
    };
    SyncProfile p = profile();
    EXPECT_EQ(SyncEngine(p, nullptr, faulty_options()).run().target_results.at(0).files_copied, 5);
    EXPECT_NE(mtime_of(dst / "f0.txt"), T0);
    EXPECT_TRUE(SyncEngine(p, nullptr, faulty_options()).preview().at(0).empty());
    EXPECT_EQ(SyncEngine(p, nullptr, faulty_options()).run().target_results.at(0).files_copied, 0);

    // A real change on the source is still seen.
    write_text(src / "f0.txt", "changed!");
    EXPECT_EQ(SyncEngine(p, nullptr, faulty_options()).run().target_results.at(0).files_copied, 1);
    EXPECT_EQ(read_text(dst / "f0.txt"), "changed!");
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

using namespace tw::test;
namespace fs = std::filesystem;

TEST_F(EngineTest, LargeUpdatesSendOnlyChangedBlocksExceptInBackupMode) {
    std::string old(6 << 20, '\0');
    for (std::size_t i = 0; i < old.size(); ++i) {
        old[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    for (const auto& [mode, expected_bytes] :
         {std::pair{SyncMode::ONE_WAY, std::int64_t{65536}}, std::pair{SyncMode::BACKUP, std::int64_t{6 << 20}}}) {
        SCOPED_TRACE(std::string(to_string(mode)));
        std::string updated = old;
        updated[3 * 65536 + 5] = static_cast<char>(updated[3 * 65536 + 5] ^ 0x7F);
        write_text(dst / "big.bin", old);
        write_text(src / "big.bin", updated);
        set_mtime(dst / "big.bin", T0);
        set_mtime(src / "big.bin", T1);
        SyncProfile p = profile(mode);
        p.use_checksum = true;
        const SyncResult result = SyncEngine(p, nullptr, options()).run();
        EXPECT_EQ(result.target_results.at(0).files_copied, 1);
        EXPECT_EQ(result.target_results.at(0).bytes_transferred, expected_bytes);
        EXPECT_EQ(read_text(dst / "big.bin"), updated);
        EXPECT_EQ(mtime_of(dst / "big.bin"), T1);
    }
}

}  // namespace
}  // namespace tw
