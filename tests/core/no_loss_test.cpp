// Runs that must lose nothing when the scans see less than is there: files the
// filters leave out, folders that cannot be listed, a pair made equal by
// hand, a target that moved or lost its files, two targets writing one
// source path; and conflicts that must be counted.
#include "engine_fixture.h"

namespace tw {
namespace {

using namespace tw::test;
namespace fs = std::filesystem;

constexpr double T0 = 1700000000.0;
constexpr double T1 = T0 + 100.0;

// Every kept version below the versions folder, as relative path → content.
std::map<std::string, std::string> versions_of(const fs::path& versions_dir, const SyncProfile& p) {
    return tree(versions_dir / p.id);
}

// ------------------------------------------------ filters on both sides

TEST_F(EngineTest, TwoWayLeavesWhatTheFiltersExcludeAloneOnBothSides) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    p.filter_rules.exclude_folders = {"build"};
    p.filter_rules.exclude_extensions = {".bak"};
    // Hidden entries are excluded by default.
    const std::map<std::string, std::string> left_out_src{
        {"proj/.git/HEAD", "source head"}, {"notes.bak", "source notes"}, {"build/app.o", "source object"}};
    for (const auto& [path, content] : left_out_src) {
        write_text(src / path, content);
        write_text(dst / path, "target's " + content);
        set_mtime(dst / path, T1);  // newer than the source's: a first run would take them
    }
    write_text(src / "proj/main.c", "int main;");

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const SyncResult result = SyncEngine(p, history(), options()).run();
        EXPECT_EQ(result.overall_status(), "success");
        for (const auto& [path, content] : left_out_src) {
            EXPECT_EQ(read_text(src / path), content) << "the source's own file is never replaced";
            EXPECT_EQ(read_text(dst / path), "target's " + content) << "nor the target's deleted";
        }
        EXPECT_EQ(read_text(dst / "proj/main.c"), "int main;");
    }
    EXPECT_TRUE(versions_of(dir.path() / "versions", p).empty()) << "nothing was replaced, so nothing kept";
}

TEST_F(EngineTest, ACopyThatFindsAFileInItsPlaceKeepsThatFileFirst) {
    // The target's file goes to the source, where nothing was when the
    // source was scanned; the user saves a file of that name just before the
    // copy lands.
    SyncProfile p = profile(SyncMode::TWO_WAY);
    write_text(dst / "report.txt", "from the target");
    hooks_["Target-0"] = [this](FaultyLocal& t) {
        t.before = [this, &t](std::string_view op, const std::string&) {
            // After the scans, when the target's actions begin.
            if (op == "exists" && t.calls("exists") >= 2 && !fs::exists(src / "report.txt")) {
                write_text(src / "report.txt", "saved by the user meanwhile");
            }
        };
    };
    SyncEngine(p, nullptr, faulty_options()).run();

    const auto kept = versions_of(dir.path() / "versions", p);
    ASSERT_EQ(kept.size(), 1u) << "the replaced file is kept as a version";
    EXPECT_EQ(kept.begin()->second, "saved by the user meanwhile");
}

// ----------------------------------------------- folders that cannot be listed

struct UnlistedCase {
    const char* name;
    SyncMode mode;
};

class UnlistedFolderTest : public EngineTest, public ::testing::WithParamInterface<UnlistedCase> {};

TEST_P(UnlistedFolderTest, DeletesNothingAndReportsAnError) {
    SyncProfile p = profile(GetParam().mode);
    write_text(src / "locked/a.txt", "a");
    write_text(src / "locked/b.txt", "b");
    write_text(src / "open.txt", "o");
    write_text(src / "gone.txt", "g");
    SyncEngine(p, history(), options()).run();  // both sides hold everything, the pair is stored
    ASSERT_EQ(tree(dst).size(), 4u);

    fs::remove(src / "gone.txt");  // a real deletion, held back too
    write_text(src / "new.txt", "n");
    fs::permissions(src / "locked", fs::perms::none);
    SyncResult result;
    without_privileges([&] { result = SyncEngine(p, history(), options()).run(); });
    fs::permissions(src / "locked", fs::perms::owner_all);

    EXPECT_EQ(read_text(dst / "locked/a.txt"), "a") << "what could not be seen is not absent";
    EXPECT_EQ(read_text(dst / "locked/b.txt"), "b");
    EXPECT_TRUE(fs::exists(dst / "gone.txt")) << "no deletion at all on that target in that run";
    EXPECT_EQ(read_text(dst / "new.txt"), "n") << "copies go on";
    ASSERT_EQ(result.target_results.size(), 1u);
    const TargetResult& r = result.target_results[0];
    EXPECT_EQ(r.files_deleted, 0);
    EXPECT_GE(r.errors, 1);
    EXPECT_NE(result.overall_status(), "success");
    ASSERT_FALSE(r.error_messages.empty());
    EXPECT_NE(r.error_messages[0].find("locked"), std::string::npos) << r.error_messages[0];
    const auto rows = history()->get_executions(p.id);
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(rows.front().value("status", ""), "success");

    // Readable again, the held deletion goes through.
    SyncEngine(p, history(), options()).run();
    EXPECT_FALSE(fs::exists(dst / "gone.txt"));
    EXPECT_EQ(read_text(dst / "locked/a.txt"), "a");
}

INSTANTIATE_TEST_SUITE_P(Modes, UnlistedFolderTest,
                         ::testing::Values(UnlistedCase{"mirror", SyncMode::MIRROR},
                                           UnlistedCase{"two_way", SyncMode::TWO_WAY}),
                         [](const auto& c) { return std::string(c.param.name); });

// ------------------------------------------------------ the stored pair

TEST_F(EngineTest, ATwoWayRunWithNothingToDoStoresWhatItSaw) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    // Made equal by hand (a first copy with another tool).
    for (const fs::path& root : {src, dst}) {
        write_text(root / "keep.txt", "k");
        write_text(root / "drop.txt", "d");
        set_mtime(root / "keep.txt", T0);
        set_mtime(root / "drop.txt", T0);
    }
    const SyncResult nothing = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(nothing.total_copied(), 0);

    fs::remove(src / "drop.txt");
    SyncEngine(p, nullptr, options()).run();
    EXPECT_FALSE(fs::exists(dst / "drop.txt")) << "a deletion after a run that had nothing to do is carried";
    EXPECT_FALSE(fs::exists(src / "drop.txt")) << "and the file does not come back from the target";

    // Gone from both sides in a run with nothing to do: a new file of that
    // name later is new, not a deleted one.
    fs::remove(src / "keep.txt");
    fs::remove(dst / "keep.txt");
    SyncEngine(p, nullptr, options()).run();
    write_text(src / "keep.txt", "new content");
    SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(read_text(dst / "keep.txt"), "new content");
}

TEST_F(EngineTest, ATwoWayTargetMovedToANewPathStartsAFreshPair) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    write_text(src / "a.txt", "a");
    write_text(src / "sub/b.txt", "b");
    SyncEngine(p, nullptr, options()).run();

    const fs::path new_disk = dir.path() / "new disk";
    p.targets[0].path = new_disk.string();
    const SyncResult result = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(tree(new_disk), tree(src)) << "every file reaches the new target";
    EXPECT_EQ(result.overall_status(), "success");

    // The new pair is its own: a deletion on the source is carried there.
    fs::remove(src / "a.txt");
    SyncEngine(p, nullptr, options()).run();
    EXPECT_FALSE(fs::exists(new_disk / "a.txt"));
}

TEST_F(EngineTest, ATwoWayTargetThatLostEveryFileIsNeverLeftEmptySilently) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    write_text(src / "a.txt", "a");
    write_text(src / "b.txt", "b");
    SyncEngine(p, nullptr, options()).run();
    fs::remove_all(dst);
    fs::create_directories(dst);  // a mount that did not come up, or a new disk

    // Unattended without permission: held, and said so.
    {
        SyncEngine engine(p, history(), options());
        engine.set_unattended(true);
        const SyncResult held = engine.run();
        EXPECT_TRUE(tree(dst).empty());
        ASSERT_EQ(held.target_results.size(), 1u);
        EXPECT_EQ(held.target_results[0].status, "blocked");
        EXPECT_NE(held.overall_status(), "success");
        EXPECT_EQ(tree(src).size(), 2u);
    }
    // Asked and confirmed: everything is copied again.
    {
        SyncEngine engine(p, nullptr, options());
        int asked = 0;
        engine.set_confirm_delete_callback([&](const std::string&, int) { return ++asked, true; });
        const SyncResult result = engine.run();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(tree(dst), tree(src));
        EXPECT_EQ(result.overall_status(), "success");
    }
}

// -------------------------------------------- two targets, one source path

TEST_F(EngineTest, TwoTargetsBringingOneFileToTheSourceLeaveTheNewerOne) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    const fs::path older_dst = dir.path() / "older";
    SyncEndpoint second;
    second.path = older_dst.string();
    p.targets.push_back(second);
    write_text(dst / "shared.txt", "newer");
    set_mtime(dst / "shared.txt", T1);
    write_text(older_dst / "shared.txt", "older");
    set_mtime(older_dst / "shared.txt", T0);
    // The older target starts its writes only once the newer one's file is
    // in the source: the order in which an unserialised write would win.
    hooks_["Target-1"] = [this](FaultyLocal& t) {
        t.before = [this, &t](std::string_view op, const std::string&) {
            if (op != "exists" || t.calls("exists") < 2) {
                return;  // the scan's own check
            }
            for (int i = 0; i < 2000 && !(fs::exists(src / "shared.txt") && read_text(src / "shared.txt") == "newer");
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
    };
    SyncEngine(p, nullptr, faulty_options()).run();
    EXPECT_EQ(read_text(src / "shared.txt"), "newer");
}

// ------------------------------------------------------------ conflicts

TEST_F(EngineTest, ConflictsAreCountedAndNamedWhateverTheirOutcome) {
    for (ConflictPolicy policy : {ConflictPolicy::KEEP_BOTH, ConflictPolicy::ASK}) {
        SCOPED_TRACE(std::string(to_string(policy)));
        TempDir case_dir;
        SyncProfile p = profile(SyncMode::TWO_WAY);
        p.source.path = (case_dir.path() / "src").string();
        p.targets[0].path = (case_dir.path() / "dst").string();
        p.conflict_policy = policy;
        write_text(case_dir.path() / "src/plan.txt", "v1");
        write_text(case_dir.path() / "src/calm.txt", "c");
        SyncEngine(p, nullptr, options()).run();
        write_text(case_dir.path() / "src/plan.txt", "source edit");
        set_mtime(case_dir.path() / "src/plan.txt", T1);
        write_text(case_dir.path() / "dst/plan.txt", "the target's edit!");
        set_mtime(case_dir.path() / "dst/plan.txt", T1 + 5);

        const SyncResult result = SyncEngine(p, history(), options()).run();
        EXPECT_EQ(result.total_conflicts(), 1);
        ASSERT_EQ(result.target_results.size(), 1u);
        EXPECT_EQ(result.target_results[0].conflict_paths, std::vector<std::string>{"plan.txt"});
        const auto rows = history()->get_executions(p.id);
        ASSERT_FALSE(rows.empty());
        const auto summary = ordered_json::parse(rows.front().value("summary_json", "{}"));
        EXPECT_EQ(summary.value("conflicts", -1), 1);
        EXPECT_EQ(rows.front().value("conflict_count", -1), 1);
    }
}

TEST_F(EngineTest, AFileReplacingAnEmptiedFolderKeepsNoVersionOfTheFolder) {
    write_text(src / "report", "now a file");
    fs::create_directories(dst / "report/empty");
    test::LogCapture logs("core.version_manager");
    const SyncResult result = SyncEngine(profile(SyncMode::MIRROR), nullptr, options()).run();
    EXPECT_EQ(result.overall_status(), "success");
    EXPECT_EQ(read_text(dst / "report"), "now a file");
    EXPECT_TRUE(logs.at(spdlog::level::warn).empty()) << logs.at(spdlog::level::warn).front();
}

// ------------------------------------------------ leftovers of killed runs

TEST_F(EngineTest, AMirrorRunRemovesTheTemporariesOfKilledRuns) {
    write_text(src / "a.txt", "a");
    write_text(dst / "a.txt.tarnwick.tmp", "half of a");
    write_text(dst / "sub/big.bin.tarnwick.delta.tmp", "half a patch");
    const SyncResult one_way = SyncEngine(profile(SyncMode::ONE_WAY), nullptr, options()).run();
    EXPECT_TRUE(fs::exists(dst / "sub/big.bin.tarnwick.delta.tmp")) << "one-way runs delete nothing";

    const SyncResult mirror = SyncEngine(profile(SyncMode::MIRROR), nullptr, options()).run();
    EXPECT_EQ(mirror.overall_status(), "success");
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

// ------------------------------------------------ the program's own data

TEST_F(EngineTest, TheProgramsOwnDataFolderInsideTheSourceIsLeftOut) {
    SyncProfile p = profile(SyncMode::MIRROR);
    SyncEngineOptions o = options();
    o.versions_dir = (src / "home-data/versions").string();
    o.database_path = (src / "home-data/tarnwick.db").string();
    write_text(src / "doc.txt", "d");
    SyncEngine(p, nullptr, o).run();
    write_text(src / "doc.txt", "changed, so a version is kept");
    set_mtime(src / "doc.txt", T1);
    const SyncResult result = SyncEngine(p, nullptr, o).run();
    EXPECT_EQ(result.total_errors(), 0);
    EXPECT_TRUE(fs::exists(src / "home-data/tarnwick.db"));
    EXPECT_FALSE(fs::exists(dst / "home-data")) << "neither the live database nor the versions are copied";
    EXPECT_EQ(read_text(dst / "doc.txt"), "changed, so a version is kept");
}

}  // namespace
}  // namespace tw
