// Whole runs of the engine between real folders: what ends up on disk, what
// the history and snapshot tables hold, and what a subscriber sees.
#include "engine_fixture.h"
#include "core/progress_events.h"
#include "log_capture.h"

#include <fcntl.h>

namespace tw {
namespace {

using namespace tw::test;
namespace fs = std::filesystem;

// ------------------------------------------------------------------ modes

struct ModeCase {
    // The mode under test, also used to name each instance of the suite through to_string.
    SyncMode mode;
    // Whether this mode is expected to remove target-only files. It decides the expected tree, the
    // delete count, and whether 5 or 3 history actions are recorded.
    bool deletes;
};

// A parameterised fixture: each ModeCase runs the same folder layout through a full run of the
// engine.
class ModeTest : public EngineTest, public ::testing::WithParamInterface<ModeCase> {};

// A single layout covers every kind of file for each mode: source-only, changed, equal, nested,
// dot file, filtered, and target-only.
TEST_P(ModeTest, OutcomeOnNewChangedEqualExtraAndFilteredFiles) {
    write_text(src / "new.txt", "new");
    write_text(src / "changed.txt", "new content");
    write_text(dst / "changed.txt", "old");
    write_text(src / "equal.txt", "same");
    write_text(dst / "equal.txt", "same");
    // Same content, with times 0.9 s apart. A gap of at most one second counts as equal, so no
    // action is planned for this file and it is not counted as copied.
    set_mtime(src / "equal.txt", 1700000000.0);
    set_mtime(dst / "equal.txt", 1700000000.9);  // within a second: equal
    // A nested, non-ASCII name. The expected tree shows it arriving under the same relative path,
    // with its folder created on the target.
    write_text(src / "sub/깊은 파일.txt", "deep");
    // Not in any expected tree, and not counted in files_scanned below. The scan leaves the dot
    // file out entirely.
    write_text(src / ".hidden", "dot files stay home");
    // Excluded by the .log rule set below, so the target's older note.log is never overwritten.
    // Only the mirror touches it, by deleting it.
    write_text(src / "note.log", "filtered");
    write_text(dst / "note.log", "old log");
    // Target-only. The non-deleting modes keep it, and a second run plans nothing for it.
    write_text(dst / "extra.txt", "only on target");

    SyncProfile p = profile(GetParam().mode);
    // Filters are part of the profile, so they also apply to the second run below.
    p.filter_rules.exclude_extensions = {".log"};
    // A history store shared by both runs, so the rows and actions of the first run can be read
    // back.
    auto hist = history();
    SyncEngine engine(p, hist, options());
    const SyncResult result = engine.run();

    // The tree a non-deleting mode leaves. A deleting mode differs only by the two target-only
    // files.
    std::map<std::string, std::string> expected = {
        {"new.txt", "new"},          {"changed.txt", "new content"}, {"equal.txt", "same"},
        {"sub/깊은 파일.txt", "deep"}, {"note.log", "old log"},        {"extra.txt", "only on target"},
    };
    if (GetParam().deletes) {
        // The mirror removes target-only files, a file the filters hide included.
        expected.erase("note.log");
        expected.erase("extra.txt");
    }
    EXPECT_EQ(tree(dst), expected);
    EXPECT_EQ(read_text(src / "new.txt"), "new") << "the source is never written";

    // The default profile has a single target.
    ASSERT_EQ(result.target_results.size(), 1u);
    const TargetResult& r = result.target_results[0];
    EXPECT_EQ(r.status, "success");
    // Three copies: new.txt, changed.txt and the nested file. equal.txt is left alone.
    EXPECT_EQ(r.files_copied, 3);
    EXPECT_EQ(r.files_deleted, GetParam().deletes ? 2 : 0);
    EXPECT_EQ(r.errors, 0);
    // The sum of the copied contents: "new" (3) + "new content" (11) + "deep" (4) = 18. The
    // history row below checks the same 18.
    EXPECT_EQ(r.bytes_transferred, 3 + 11 + 4);
    // Four scanned files: new, changed, equal and the nested one. The dot file and the filtered
    // .log file are not counted.
    EXPECT_EQ(result.files_scanned, 4);
    EXPECT_EQ(result.overall_status(), "success");
    // The first enabled target is labelled by its index, so index 0 gives "Target-0".
    EXPECT_EQ(r.target_label, "Target-0");

    // History rows are looked up by profile id.
    const auto runs = hist->get_executions(p.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["status"], "success");
    EXPECT_EQ(runs[0]["files_copied"], 3);
    EXPECT_EQ(runs[0]["bytes_transferred"], 18);
    EXPECT_EQ(runs[0]["target_count"], 1);
    // Compared as text, so key order is checked too. "skipped" is 0 even though equal.txt needed
    // nothing, so a file with no action is not counted as skipped.
    EXPECT_EQ(runs[0]["summary_json"], R"({"skipped":0,"errors":0,"copied":3,"scan_skipped":0})");
    const auto actions = hist->get_execution_actions(runs[0]["execution_id"].get<std::string>());
    // One action per copy (3), plus the two deletions in the mirror (5).
    EXPECT_EQ(actions.size(), GetParam().deletes ? 5u : 3u);

    // A second run finds nothing to do.
    SyncEngine again(p, hist, options());
    // A fresh engine on the same profile. The target now matches, so nothing is copied and the
    // status stays success.
    const SyncResult second = again.run();
    EXPECT_EQ(second.target_results.at(0).files_copied, 0);
    EXPECT_EQ(second.target_results.at(0).status, "success");
}

// Only MIRROR deletes. ONE_WAY, UPDATE and BACKUP all keep target-only files.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{SyncMode::ONE_WAY, false}, ModeCase{SyncMode::MIRROR, true},
                                           ModeCase{SyncMode::UPDATE, false}, ModeCase{SyncMode::BACKUP, false}),
                         [](const auto& c) { return std::string(to_string(c.param.mode)); });

// Equal content, target times offset by 1.0, +1.5 and -1.5 s. An offset of exactly one second
// still counts as equal. Beyond that, an update is planned whichever side is newer.
TEST_F(EngineTest, TimesApartByMoreThanASecondPlanAnUpdateWhicheverIsNewer) {
    for (const auto& [name, delta, expect_update] :
         {std::tuple{"a", 1.0, false}, std::tuple{"b", 1.5, true}, std::tuple{"c", -1.5, true}}) {
        write_text(src / name, "same");
        write_text(dst / name, "same");
        set_mtime(src / name, 1700000000.0);
        set_mtime(dst / name, 1700000000.0 + delta);
        (void)expect_update;
    }
    // No history store is needed, because preview only plans.
    SyncEngine engine(profile(), nullptr, options());
    const PreviewPlan plan = engine.preview();
    // plan.at(0) holds the actions for target index 0. Only "b" and "c" are in it.
    ASSERT_EQ(plan.at(0).size(), 2u);
    for (const SyncAction& a : plan.at(0)) {
        EXPECT_EQ(a.action_type, ActionType::UPDATE);
        EXPECT_NE(a.file_path(), "a");
    }
    EXPECT_TRUE(tree(dst).contains("b")) << "preview writes nothing";
}

// ------------------------------------------------------- events and stores

TEST_F(EngineTest, SubscriberSeesTheRunInOrderWithItsPayloads) {
    // Two files of 4 and 2 bytes, so the total size and byte counts below are 6.
    write_text(src / "a.txt", "aaaa");
    write_text(src / "b/c.txt", "cc");
    SyncProfile p = profile();
    SyncEngine engine(p, nullptr, options());
    engine.run();
    // Collects the events the run put on the fixture's bus, in the order they were sent.
    const std::vector<Event> events = drain();

    std::vector<EventType> kinds;
    for (const Event& e : events) {
        // Per-file and progress events repeat a number of times that depends on files and chunks.
        // They are dropped here so the fixed sequence of run-level events can be compared.
        if (e.type != EventType::SCAN_PROGRESS && e.type != EventType::SYNC_FILE_STARTED &&
            e.type != EventType::SYNC_FILE_DONE && e.type != EventType::SYNC_PROGRESS) {
            kinds.push_back(e.type);
        }
    }
    // Scan comes after the run starts. The total size is announced after a status update and
    // before any target finishes, and completion comes last.
    EXPECT_EQ(kinds, (std::vector<EventType>{EventType::SYNC_STARTED, EventType::SCAN_STARTED,
                                             EventType::SCAN_COMPLETED, EventType::STATUS_UPDATE,
                                             EventType::SYNC_TOTAL_SIZE, EventType::SYNC_TARGET_DONE,
                                             EventType::SYNC_COMPLETED}));
    // Returns the first event of the given kind. The payloads checked below come from that first
    // occurrence.
    auto first = [&](EventType type) {
        return *std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.type == type; });
    };
    // Each progress type parses its fields back out of the event's JSON data.
    const auto started_run = progress::RunStarted::from(first(EventType::SYNC_STARTED).data);
    EXPECT_EQ(started_run.profile_id, p.id);
    EXPECT_EQ(started_run.profile_name, p.name);
    EXPECT_EQ(started_run.targets, 1);
    EXPECT_EQ(progress::ScanCompleted::from(first(EventType::SCAN_COMPLETED).data).count, 2);
    EXPECT_EQ(progress::TotalSize::from(first(EventType::SYNC_TOTAL_SIZE).data).total_bytes, 6);
    const auto position = progress::Position::from(first(EventType::SYNC_PROGRESS).data);
    // The first position update is a status text carrying the number of detected changes (2), not
    // a file name.
    EXPECT_EQ(position.file, "변경사항 2개 감지");
    EXPECT_EQ(position.files_total, 2);
    // Every event of the run names its profile: runs of several profiles share the bus.
    for (const Event& e : events) {
        // The empty default for a missing profile_id makes any event without one fail here.
        EXPECT_EQ(e.data.value("profile_id", ""), p.id) << to_string(e.type);
    }

    // Counts per-file events. Each of the two copies must produce exactly one start marked "copy"
    // and one done marked "done".
    int started = 0;
    int done = 0;
    for (const Event& e : events) {
        if (e.type == EventType::SYNC_FILE_STARTED) {
            ++started;
            EXPECT_EQ(progress::FileStarted::from(e.data).action, "copy");
        } else if (e.type == EventType::SYNC_FILE_DONE) {
            ++done;
            EXPECT_EQ(progress::FileDone::from(e.data).status, "done");
        }
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(done, 2);
    const auto target = progress::TargetDone::from(first(EventType::SYNC_TARGET_DONE).data);
    EXPECT_EQ(target.label, "Target-0");
    EXPECT_EQ(target.status, "success");
    EXPECT_EQ(target.copied, 2);
    EXPECT_EQ(target.errors, 0);
    EXPECT_EQ(target.bytes, 6);
    const auto completed = progress::RunEnded::from(first(EventType::SYNC_COMPLETED).data);
    EXPECT_EQ(completed.status, "success");
    EXPECT_EQ(completed.copied, 2);
    EXPECT_EQ(completed.files_scanned, 2);
    EXPECT_EQ(completed.files_done, 2);
    EXPECT_EQ(completed.files_total, 2);
    ASSERT_EQ(completed.targets.size(), 1u);
    EXPECT_EQ(completed.targets[0].copied, 2);
    EXPECT_EQ(completed.targets[0].status, "success");

    // Stats from the finished engine. Per-target states are keyed by the target index as a string,
    // and "done" is set once that target completes.
    const ordered_json stats = engine.stats();
    EXPECT_EQ(stats["files_copied"], 2);
    EXPECT_EQ(stats["bytes_done"], 6);
    EXPECT_EQ(stats["target_states"]["0"], ordered_json({{"copied", 2}, {"errors", 0}, {"bytes", 6}, {"done", true}}));
}

// After a one-way run, the stored snapshot pair for target 0 holds only the files both sides agree
// on.
TEST_F(EngineTest, SnapshotPairHoldsWhatBothSidesAgreeOnAfterTheRun) {
    write_text(src / "a.txt", "a");
    write_text(src / "same.txt", "s");
    write_text(dst / "same.txt", "s");
    // Half a second apart, so the pair counts as equal and is stored as scanned, without a copy.
    set_mtime(src / "same.txt", 1700000000.0);
    set_mtime(dst / "same.txt", 1700000000.5);
    // Target-only. The one-way run keeps it on disk, but it belongs to neither side of the
    // snapshot.
    write_text(dst / "old.txt", "only on the target");
    SyncProfile p = profile();
    // Opened on the database file under the test folder, which the run then writes its snapshots
    // to.
    SnapshotStore store((dir.path() / "tarnwick.db").string());
    SyncEngine(p, nullptr, options()).run();

    // Snapshots are addressed by profile id, target index and side.
    const Snapshot source_side = store.load_snapshot(p.id, 0, "source");
    const Snapshot target_side = store.load_snapshot(p.id, 0, "target");
    // a.txt and same.txt. The source side does not include old.txt either.
    EXPECT_EQ(source_side.size(), 2u);
    ASSERT_EQ(target_side.size(), 2u) << "a target-only file is nothing both sides agree on";
    // The copy as the target reports it after the write; the agreeing pair as scanned.
    EXPECT_EQ(target_side.at("a.txt").size, 1);
    // The copied file's time is re-read from the target after the write, rather than taken from
    // the source.
    EXPECT_EQ(target_side.at("a.txt").mtime, mtime_of(dst / "a.txt"));
    // Each side keeps its own scanned time, so the 0.5 s difference between sides survives in the
    // pair.
    EXPECT_EQ(target_side.at("same.txt").mtime, 1700000000.5);
    EXPECT_EQ(source_side.at("same.txt").mtime, 1700000000.0);

    // A one-way run with nothing to do never reads the stored pair, and
    // leaves it as it is.
    store.save_snapshot(p.id, 0, "source", {SnapshotEntry{"sentinel", 1, 2.0, "", false}});
    const SyncResult quiet = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(quiet.target_results.at(0).files_copied, 0);
    // The sentinel is still there, so the quiet run neither rewrote nor cleared the source side.
    EXPECT_TRUE(store.load_snapshot(p.id, 0, "source").contains("sentinel"));
}

// Between local folders the copy carries the source's time to the
// nanosecond and its permission bits, as rsync -a does; a time passed
// through a double would lose the last digits and differ from the source.
// What the copy wrote is what the agreed state holds, so the next run has
// nothing to do.
TEST_F(EngineTest, LocalCopiesCarryNanosecondTimesAndPermissionBits) {
    // One nested file and one empty file. The empty one still gets the time and mode set on it.
    write_text(src / "sub/a.txt", "content");
    write_text(src / "b.txt", "");
    // For utimensat, element 0 is the access time and element 1 the modification time. The target
    // should carry the nanoseconds of the latter.
    const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
    for (const char* name : {"sub/a.txt", "b.txt"}) {
        // AT_FDCWD with a path and flags 0: the times are set on the file the path names,
        // following symlinks.
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / name).c_str(), times, 0), 0);
        ASSERT_EQ(::chmod((src / name).c_str(), 0640), 0);
    }
    const SyncProfile p = profile();
    const SyncResult first = SyncEngine(p, nullptr, options()).run();
    ASSERT_EQ(first.overall_status(), "success");
    // total_copied adds up the copies across all targets.
    EXPECT_EQ(first.total_copied(), 2);

    for (const char* name : {"sub/a.txt", "b.txt"}) {
        // Tags each failure below with the file it concerns.
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat((dst / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
        // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(tree(dst), tree(src));
    const Snapshot target_side = SnapshotStore((dir.path() / "tarnwick.db").string()).load_snapshot(p.id, 0, "target");
    EXPECT_EQ(target_side.at("sub/a.txt").size, 7);
    // The target side holds the time as read back from the copy. That is why the second run sees
    // no difference.
    EXPECT_EQ(target_side.at("sub/a.txt").mtime, mtime_of(dst / "sub/a.txt"));

    const SyncResult second = SyncEngine(p, nullptr, options()).run();
    // Nothing is copied on the second run, because the stored target time equals what is on disk.
    EXPECT_EQ(second.total_copied(), 0);
}

// --------------------------------------------------------- run-level faults

TEST_F(EngineTest, MissingSourceFailsBeforeAnyTargetIsScanned) {
    SyncProfile p = profile();
    // A path that does not exist under the test folder, standing in for a source that cannot be
    // reached.
    p.source.path = (dir.path() / "unplugged drive").string();
    auto hist = history();
    // Stays -1 unless the target's wrapper is built. The hook then resets it to 0, so the final
    // check of 0 proves the target existed but was never walked.
    int target_walks = -1;
    // Hooks are registered under an endpoint's label and applied to the FaultyLocal built for it
    // by faulty_options().
    hooks_["Target-0"] = [&](FaultyLocal& t) {
        t.before = [&](std::string_view op, const std::string&) {
            if (op == "walk_info") ++target_walks;
        };
        target_walks = 0;
    };
    const SyncResult result = SyncEngine(p, hist, faulty_options()).run();
    ASSERT_EQ(result.target_results.size(), 1u);
    // A run-level failure is reported as a single result with index -1 and the label "source",
    // rather than one result per target.
    EXPECT_EQ(result.target_results[0].target_index, -1);
    EXPECT_EQ(result.target_results[0].target_label, "source");
    // The message is a fixed text followed by the source path.
    EXPECT_EQ(result.target_results[0].error_messages,
              std::vector<std::string>{"소스 경로에 접근할 수 없습니다: " + p.source.path});
    EXPECT_EQ(result.overall_status(), "failed");
    EXPECT_EQ(target_walks, 0);
    // The failed run still writes its history row, with status "failed".
    EXPECT_EQ(hist->get_executions(p.id).at(0)["status"], "failed");
    const auto events = drain();
    // The error event carries profile_id like every other event of the run.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) {
        return e.type == EventType::SYNC_ERROR && e.data.contains("profile_id");
    }));
}

// Three configured targets, one of them disabled. Indices and labels count only the enabled ones,
// so "Target-0" is the failing target and the original dst becomes index 1.
TEST_F(EngineTest, TwoTargetsInParallelOneFailingItsScanGivesPartial) {
    const fs::path second = dir.path() / "second";
    fs::create_directories(second);
    write_text(src / "a.txt", "a");
    write_text(src / "b.txt", "b");
    SyncProfile p = profile();
    SyncEndpoint disabled;
    disabled.path = (dir.path() / "disabled").string();
    disabled.enabled = false;
    SyncEndpoint other;
    other.path = second.string();
    // The new folder goes first, so it takes index 0 and the label "Target-0".
    p.targets.insert(p.targets.begin(), other);
    // The disabled endpoint sits between the two enabled ones, and is skipped without taking an
    // index.
    p.targets.insert(p.targets.begin() + 1, disabled);
    // The listing fails on this target, and its message carries the system's I/O error text.
    hooks_["Target-0"] = [](FaultyLocal& t) { t.fail_list = true; };

    const SyncResult result = SyncEngine(p, history(), faulty_options()).run();
    ASSERT_EQ(result.target_results.size(), 2u);
    // Targets run in parallel, so results may come in any order. Indexing them by target_index
    // keeps the checks order-free.
    std::map<int, TargetResult> by_index;
    for (const TargetResult& r : result.target_results) {
        by_index[r.target_index] = r;
    }
    EXPECT_EQ(by_index[0].status, "failed");
    ASSERT_EQ(by_index[0].error_messages.size(), 1u);
    EXPECT_NE(by_index[0].error_messages[0].find("Input/output error"), std::string::npos);
    EXPECT_EQ(by_index[1].status, "success") << "index 1 is the second enabled target, not the disabled one";
    EXPECT_EQ(tree(dst).size(), 2u);
    // The disabled target's folder is never created.
    EXPECT_FALSE(fs::exists(dir.path() / "disabled"));
    // One failed target and one successful target make the run partial.
    EXPECT_EQ(result.overall_status(), "partial");
}

TEST_F(EngineTest, SecondRunOfARunningProfileIsRefused) {
    write_text(src / "a.txt", "a");
    SyncProfile p = profile();
    // entered signals that the first run is inside a copy. release lets that copy continue.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    hooks_["Target-0"] = [&](FaultyLocal& t) {
        // Captures the shared future by value, so each call of the hook waits on its own copy.
        t.before = [&, released](std::string_view op, const std::string&) {
            // With a single file to copy, open_binary runs once, so entered is set exactly once.
            if (op == "open_binary") {
                entered.set_value();
                released.wait();
            }
        };
    };
    // The first run starts on another thread and blocks inside its copy while holding the profile
    // guard.
    auto first = std::async(std::launch::async, [&] { return SyncEngine(p, nullptr, faulty_options()).run(); });
    // Waits until the guard is certainly held before trying a second run.
    entered.get_future().wait();
    EXPECT_TRUE(SyncEngine::is_profile_running(p.id));

    auto hist = history();
    // A separate engine for the same profile id. The guard is per profile, not per engine.
    const SyncResult refused = SyncEngine(p, hist, options()).run();
    EXPECT_TRUE(refused.target_results.empty());
    EXPECT_EQ(refused.overall_status(), "failed");
    EXPECT_TRUE(hist->get_executions(p.id).empty()) << "a refused run leaves no history row";
    EXPECT_TRUE(SyncEngine::is_profile_running(p.id)) << "the first run still holds the guard";

    // Lets the blocked copy finish, so the first run completes and releases the guard.
    release.set_value();
    EXPECT_EQ(first.get().overall_status(), "success");
    EXPECT_FALSE(SyncEngine::is_profile_running(p.id));
    const auto events = drain();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) {
        return e.type == EventType::SYNC_ERROR && e.data["error"] == "이미 실행 중인 백업입니다 (중복 실행 방지).";
    }));
}

// ------------------------------------------------------- delete protection

TEST_F(EngineTest, EmptiedSourceBlocksTheWholeTarget) {
    // A mirror with an empty source would delete everything on the target. The whole target is
    // blocked instead.
    write_text(dst / "a.txt", "a");
    write_text(dst / "b.txt", "b");
    SyncProfile p = profile(SyncMode::MIRROR);
    const SyncResult result = SyncEngine(p, nullptr, options()).run();
    ASSERT_EQ(result.target_results.size(), 1u);
    EXPECT_EQ(result.target_results[0].status, "blocked");
    // rfind at position 0 checks the message's prefix. Further text may follow it.
    EXPECT_EQ(result.target_results[0].error_messages.at(0).rfind("삭제 차단: 소스가 비어 있습니다.", 0), 0u);
    EXPECT_EQ(tree(dst).size(), 2u);
    // A blocked target makes the run partial, not failed.
    EXPECT_EQ(result.overall_status(), "partial");
}

struct BulkCase {
    // The suffix used for the test name of each instance.
    const char* name;
    // Passed to set_unattended before the run.
    bool unattended;
    // When present, a confirmation callback is installed that returns this answer.
    std::optional<bool> answer;  // the confirmation callback's, when one is set
    // The profile's own permission for bulk deletes.
    bool allow_bulk_delete;
    // The expected outcome: whether the ten target-only files are removed.
    bool deletes;
};

// A fixture parameterised by each combination of decision inputs.
class BulkDeleteTest : public EngineTest, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(BulkDeleteTest, DeletionsAboveTheThresholdFollowTheDecision) {
    // 20 files on the target, 10 of them gone from the source: 50% > 30%.
    for (int i = 0; i < 20; ++i) {
        // {:02} pads to two digits, giving f00 to f19.
        write_text(dst / fmt::format("f{:02}.txt", i), "x");
        // The first ten exist on both sides with equal content and time, so they need nothing. The
        // other ten are target-only and planned for deletion.
        if (i < 10) {
            write_text(src / fmt::format("f{:02}.txt", i), "x");
            set_mtime(src / fmt::format("f{:02}.txt", i), 1700000000.0);
            set_mtime(dst / fmt::format("f{:02}.txt", i), 1700000000.0);
        }
    }
    // A source-only file, copied whatever the deletion decision is.
    write_text(src / "new.txt", "n");
    SyncProfile p = profile(SyncMode::MIRROR);
    p.allow_bulk_delete = GetParam().allow_bulk_delete;
    SyncEngine engine(p, nullptr, options());
    engine.set_unattended(GetParam().unattended);
    int asked = 0;
    if (GetParam().answer) {
        // The callback is asked with the number of planned deletions and a message giving the
        // share: 10 of 20 is 50%.
        engine.set_confirm_delete_callback([&](const std::string& message, int count) {
            ++asked;
            EXPECT_EQ(count, 10);
            EXPECT_NE(message.find("전체 파일의 50%(10개)가 삭제 예정입니다."), std::string::npos);
            return *GetParam().answer;
        });
    }
    const SyncResult result = engine.run();
    const TargetResult& r = result.target_results.at(0);
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.files_copied, 1) << "copies go on either way";
    EXPECT_TRUE(tree(dst).contains("new.txt"));
    // Deleted: 10 shared files plus new.txt = 11. Held: 20 plus new.txt = 21.
    EXPECT_EQ(tree(dst).size(), GetParam().deletes ? 11u : 21u);
    EXPECT_EQ(r.files_deleted, GetParam().deletes ? 10 : 0);
    // Held deletions are counted as skipped, one per file.
    EXPECT_EQ(r.files_skipped, GetParam().deletes ? 0 : 10);
    // The callback is asked only when installed and the profile does not already allow bulk
    // deletes. In profile_allows no callback exists, so 0.
    EXPECT_EQ(asked, GetParam().answer && !GetParam().allow_bulk_delete ? 1 : 0);
}

// An installed callback decides even in unattended mode (callback_yes_deletes). Without one,
// unattended holds and interactive deletes. A profile that allows bulk deletes deletes without
// asking.
INSTANTIATE_TEST_SUITE_P(
    Decisions, BulkDeleteTest,
    ::testing::Values(BulkCase{"unattended_holds", true, std::nullopt, false, false},
                      BulkCase{"interactive_without_callback_deletes", false, std::nullopt, false, true},
                      BulkCase{"callback_no_holds", false, false, false, false},
                      BulkCase{"callback_yes_deletes", true, true, false, true},
                      BulkCase{"profile_allows", true, std::nullopt, true, true}),
    [](const auto& c) { return std::string(c.param.name); });

// ------------------------------------------------------ per-file outcomes

TEST_F(EngineTest, VersionsKeepWhatIsOverwrittenAndDeleted) {
    // An overwrite and a deletion in a single mirror run, each of which should leave a kept
    // version.
    write_text(src / "doc.txt", "version two");
    write_text(dst / "doc.txt", "v1");
    write_text(dst / "gone.txt", "last words");
    SyncProfile p = profile(SyncMode::MIRROR);
    p.versioning_enabled = true;
    const SyncResult result = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(result.target_results.at(0).status, "success");
    // Kept versions are stored under "versions/<profile id>" in the test folder.
    const auto kept = tree(dir.path() / "versions" / p.id);
    ASSERT_EQ(kept.size(), 2u) << testing::PrintToString(kept);
    std::map<std::string, std::string> by_kind;
    for (const auto& [name, content] : kept) {
        // Names containing "_overwrite" mark overwritten files. Anything else here is the deleted
        // file.
        by_kind[name.find("_overwrite") != std::string::npos ? "overwrite" : "deleted"] = content;
    }
    EXPECT_EQ(by_kind["overwrite"], "v1");
    EXPECT_EQ(by_kind["deleted"], "last words");
}

TEST_F(EngineTest, TrashPolicyMovesLocalFilesToTheTrashAndNeverDeletesWhenItCannot) {
    write_text(dst / "to trash.txt", "recoverable");
    write_text(src / "keep.txt", "k");
    SyncProfile p = profile(SyncMode::MIRROR);
    // Deletions go to the trash instead of being removed.
    p.delete_policy = "move_to_trash";
    p.versioning_enabled = false;
    const SyncResult result = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(result.target_results.at(0).files_deleted, 1);
    EXPECT_FALSE(fs::exists(dst / "to trash.txt"));
    // The trash is the one under $XDG_DATA_HOME, which keeps the file under its own name in
    // Trash/files.
    EXPECT_EQ(read_text(fs::path(std::getenv("XDG_DATA_HOME")) / "Trash/files/to trash.txt"), "recoverable");

    // A trash that refuses the file: the file stays and the action fails.
    write_text(dst / "stuck.txt", "stays");
    test::without_privileges([&] {
        // Read and enter only: entries cannot be removed or moved out of dst, so the trash move of
        // stuck.txt fails.
        fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_exec);
        const SyncResult refused = SyncEngine(p, nullptr, options()).run();
        // Write access is restored before any ASSERT can leave the lambda. A failed check still
        // unlocks the folder.
        fs::permissions(dst, fs::perms::owner_all);
        const TargetResult& r = refused.target_results.at(0);
        // Only stuck.txt fails. keep.txt already matches and needs no action.
        EXPECT_EQ(r.errors, 1);
        ASSERT_FALSE(r.error_messages.empty());
        EXPECT_NE(r.error_messages.back().find("휴지통 이동에 실패했습니다"), std::string::npos);
    });
    // The file the trash refused is still on disk, with its content unchanged.
    EXPECT_EQ(read_text(dst / "stuck.txt"), "stays");
}

TEST_F(EngineTest, TransientAndLockErrorsAreRetried) {
    write_text(src / "flaky.txt", "eventually");
    write_text(src / "locked.txt", "later");
    // Guards the failure counts against calls from concurrent transfers.
    std::mutex mutex;
    std::map<std::string, int> failures;
    hooks_["Target-0"] = [&](FaultyLocal& t) {
        t.before = [&](std::string_view op, const std::string& path) {
            if (op != "open_binary") return;
            std::lock_guard lock(mutex);
            // Counts opens per file name. The name opened is the temp file, "<name>.tarnwick.tmp",
            // as the checks below show.
            const int n = ++failures[fs::path(path).filename().string()];
            // The first two opens of the flaky file fail with a connection reset. The third
            // succeeds, for 3 opens in all.
            if (path.find("flaky") != std::string::npos && n <= 2) {
                throw ConnectionError("[Errno 104] Connection reset by peer");
            }
            // The first three opens of the locked file fail with a sharing violation. The fourth
            // succeeds, for 4 opens in all.
            if (path.find("locked") != std::string::npos && n <= 3) {
                throw IoError("[WinError 32] The process cannot access the file because it is being used by another process");
            }
        };
    };
    SyncProfile p = profile();
    const SyncResult result = SyncEngine(p, nullptr, faulty_options()).run();
    EXPECT_EQ(result.target_results.at(0).files_copied, 2);
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"flaky.txt", "eventually"}, {"locked.txt", "later"}}));
    EXPECT_EQ(failures["flaky.txt.tarnwick.tmp"], 3);
    EXPECT_EQ(failures["locked.txt.tarnwick.tmp"], 4);
    // The waits recorded by the fixture are sorted, so the check does not depend on how the two
    // files' retries interleave.
    std::sort(waits_.begin(), waits_.end());
    EXPECT_EQ(waits_, (std::vector<double>{2.0, 4.0, 5.0, 5.0}));
}

TEST_F(EngineTest, SourceVanishingBeforeItsCopyIsSkippedNotFailed) {
    write_text(src / "a.txt", "a");
    write_text(src / "vanishing.txt", "v");
    // The hook is attached to the source endpoint, under the label "Source".
    hooks_["Source"] = [&](FaultyLocal& t) {
        t.before = [&](std::string_view op, const std::string& path) {
            if (op == "copy_file" && path.find("vanishing") != std::string::npos) {
                // The source file is removed just before its copy reads it, so it vanishes between
                // scan and copy.
                fs::remove(path);
            }
        };
    };
    const SyncResult result = SyncEngine(profile(), nullptr, faulty_options()).run();
    const TargetResult& r = result.target_results.at(0);
    // a.txt is copied, and the vanished file counts as a skip rather than an error. The target
    // status stays success.
    EXPECT_EQ(r.files_copied, 1);
    EXPECT_EQ(r.files_skipped, 1);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.status, "success");
    EXPECT_FALSE(fs::exists(dst / "vanishing.txt"));
    const auto events = drain();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) {
        return e.type == EventType::SYNC_FILE_DONE && e.data["file"] == "vanishing.txt" && e.data["status"] == "skipped";
    }));
}

TEST_F(EngineTest, UnreadableFileFailsAloneAndTheRunGoesOn) {
    write_text(src / "fine.txt", "ok");
    write_text(src / "secret.txt", "no");
    ::chmod((src / "secret.txt").c_str(), 0);
    // secret.txt has mode 0, so only a process that honours permission bits fails to read it.
    SyncProfile p = profile();
    SyncResult result;
    // The run executes through test::without_privileges, so the mode-0 file cannot be read.
    test::without_privileges([&] { result = SyncEngine(p, nullptr, options()).run(); });
    const TargetResult& r = result.target_results.at(0);
    EXPECT_EQ(r.files_copied, 1);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.status, "partial");
    ASSERT_EQ(r.error_messages.size(), 1u);
    // Each error message is the relative path, then ": ", then the system's error text.
    EXPECT_NE(r.error_messages[0].find("secret.txt: "), std::string::npos);
    EXPECT_NE(r.error_messages[0].find("Permission denied"), std::string::npos);
    // A permission failure goes straight to the error count, with no backoff wait recorded.
    EXPECT_TRUE(waits_.empty()) << "a permission failure is not retried";
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"fine.txt", "ok"}}));
    EXPECT_EQ(result.overall_status(), "partial");
}

TEST_F(EngineTest, FullDiskFailsTheFileKeepsTheOldContentAndLeavesNoTemporaryFile) {
    // A 1 MiB tmpfs mounted over dst gives a full disk on demand. Without the right to mount, the
    // test is skipped.
    if (::mount("tarnwick-test", dst.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    }
    // Detaches the mount on every exit from the test. MNT_DETACH unmounts even while files on it
    // are still open.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dst};
    // Written after mounting, so the old content lives on the small filesystem.
    write_text(dst / "big.bin", "old content");
    // 3 << 20 = 3 MiB, which cannot fit in a 1 MiB filesystem.
    write_text(src / "big.bin", std::string(3 << 20, 'n'));
    write_text(src / "small.txt", "fits");
    // Gathers the lines logged under "core.sync_engine" while it exists.
    test::LogCapture logs("core.sync_engine");
    const SyncResult result = SyncEngine(profile(), nullptr, options()).run();
    const TargetResult& r = result.target_results.at(0);
    EXPECT_EQ(r.errors, 1);
    // small.txt still fits and is copied after big.bin fails.
    EXPECT_EQ(r.files_copied, 1);
    EXPECT_EQ(read_text(dst / "big.bin"), "old content");
    // The partly written temp file was removed, so it takes no space on the target.
    EXPECT_FALSE(fs::exists(dst / "big.bin.tarnwick.tmp"));
    EXPECT_EQ(read_text(dst / "small.txt"), "fits");
    const auto errors = logs.at(spdlog::level::err);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        // The error line starts with the file name in brackets, then the disk-full message.
        return line.find("[big.bin] 디스크 공간이 부족합니다.") == 0;
    }));
}

// An error that escapes the copy's own handling (here the destination's
// existence check, which SSH and FTP throw from when the connection drops)
// still ends the action FAILED with its text, counted once everywhere.
TEST_F(EngineTest, AnExceptionEscapingAnActionFailsItAndTheTarget) {
    write_text(src / "doc.txt", "new content");
    write_text(dst / "doc.txt", "old");
    write_text(src / "other.txt", "fine");
    hooks_["Target-0"] = [](FaultyLocal& t) {
        t.before = [](std::string_view op, const std::string& path) {
            // Only the existence check for doc.txt throws. other.txt goes through untouched.
            if (op == "stat" && path.ends_with("doc.txt")) throw ConnectionError("Socket error: connection dropped");
        };
    };
    SyncProfile p = profile();
    p.versioning_enabled = true;  // the version check asks what stands at the destination
    SyncEngine engine(p, nullptr, faulty_options());
    const SyncResult result = engine.run();
    const TargetResult& r = result.target_results.at(0);
    EXPECT_EQ(r.status, "partial");
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.files_copied, 1);
    // Exactly one message, prefixed with the relative path: the failure is not recorded twice.
    EXPECT_EQ(r.error_messages, std::vector<std::string>{"doc.txt: Socket error: connection dropped"});
    // The old content stays, because the copy never started.
    EXPECT_EQ(read_text(dst / "doc.txt"), "old");
    // The engine's stats agree with the target result, counting the failure once in total and once
    // for target 0.
    EXPECT_EQ(engine.stats()["errors"], 1);
    EXPECT_EQ(engine.stats()["target_states"]["0"]["errors"], 1);
    const auto events = drain();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) {
        return e.type == EventType::SYNC_FILE_DONE && e.data["file"] == "doc.txt" && e.data["status"] == "failed";
    }));
}

// The container lists an engine before running it, and a page may stop it in
// between: that stop belongs to the run that follows.
TEST_F(EngineTest, ACancelBeforeRunStopsThatRunAndTheNextRunStartsClean) {
    write_text(src / "a.txt", "a");
    auto hist = history();
    SyncEngine engine(profile(), hist, options());
    // Cancelling before the run starts makes that run stop without copying.
    engine.cancel();
    const SyncResult stopped = engine.run();
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_TRUE(tree(dst).empty());
    // get_executions() with no profile id lists every recorded run. The first is the cancelled
    // one.
    EXPECT_EQ(hist->get_executions().at(0)["status"], "cancelled");

    // The same engine runs again. The earlier cancel does not carry over, and the file is copied.
    const SyncResult again = engine.run();
    EXPECT_FALSE(again.cancelled);
    EXPECT_EQ(again.overall_status(), "success");
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

// The run's closing log line names how it ended: a stopped or failed run
// never reads "동기화 완료" in the log the user reads back.
TEST_F(EngineTest, TheClosingLogLineSaysHowTheRunEnded) {
    // Six files, so a cancel partway through leaves copies not yet done.
    for (int i = 0; i < 6; ++i) {
        write_text(src / ("f" + std::to_string(i) + ".txt"), "x");
    }
    // Set once the engine exists. The hook does nothing while it is still null.
    SyncEngine* running = nullptr;
    hooks_["Target-0"] = [&running](FaultyLocal& t) {
        t.before = [&running, &t](std::string_view op, const std::string&) {
            // Cancels from inside the run when the target's rename count reads 2, leaving later
            // files uncopied.
            if (op == "rename" && t.calls("rename") == 2 && running != nullptr) {
                running->cancel();
            }
        };
    };
    test::LogCapture logs("core.sync_engine");
    SyncEngine engine(profile(), history(), faulty_options());
    running = &engine;
    const SyncResult stopped = engine.run();
    ASSERT_TRUE(stopped.cancelled);

    std::vector<std::string> closing;
    for (const std::string& line : logs.all()) {
        // Keeps only closing lines, whether they say the run completed or was cancelled.
        if (line.find("동기화 완료") != std::string::npos || line.find("동기화 취소됨") != std::string::npos) {
            closing.push_back(line);
        }
    }
    // Exactly one closing line, so a cancelled run never also logs a completion.
    ASSERT_EQ(closing.size(), 1U);
    // The cancel wording is followed by the profile's name.
    EXPECT_NE(closing[0].find("동기화 취소됨: 테스트 프로필"), std::string::npos) << closing[0];
}

// -------------------------------------------------------------- stalls

// The stall monitor's time, moved on by the test. Each advance lets the
// monitor take exactly one look and returns once it has (or once `ended`
// says it never will again), so what the monitor saw is known at every step.
class DrivenClock : public StallMonitor::Clock {
public:
    // ended lets advance stop waiting once the run can no longer look again.
    explicit DrivenClock(std::function<bool()> ended) : ended_(std::move(ended)) {}

    // Time moves only through advance.
    double now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // The requested period is ignored. It returns true when an advance arrived and false when stop
    // was requested first.
    bool wait(double, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++looks_;  // the previous look, if any, is over
        waiting_ = true;
        // Wakes an advance waiting for the monitor to be ready.
        changed_.notify_all();
        // The tick count at entry. The wait ends only when advance changes it.
        const std::uint64_t tick = ticks_;
        // This condition_variable_any overload returns the predicate's value, so a stop request
        // before any tick gives false.
        const bool woke = changed_.wait(lock, stop, [&] { return ticks_ != tick; });
        waiting_ = false;
        return woke;
    }
    void advance(double seconds) {
        std::unique_lock lock(mutex_);
        // The monitor waits for its first tick before the run's first transfer.
        while (!waiting_ && !ended_()) changed_.wait_for(lock, std::chrono::milliseconds(5));
        // The look count before this tick. It rises when the monitor finishes its look and waits
        // again.
        const std::uint64_t looked = looks_;
        // Moves the clock forward before waking the monitor, so its look sees the new time.
        now_ += seconds;
        ++ticks_;
        changed_.notify_all();
        while (looks_ == looked && !ended_()) changed_.wait_for(lock, std::chrono::milliseconds(5));
    }

private:
    // Set once in the constructor. Queried under the lock while advance polls.
    const std::function<bool()> ended_;
    std::mutex mutex_;
    // condition_variable_any, so wait can also wake on the monitor's stop_token.
    std::condition_variable_any changed_;
    double now_ = 1000.0;
    // Counts advances. wait compares against it to tell a real tick from a spurious wakeup.
    std::uint64_t ticks_ = 0;
    // Counts entries into wait, one per look the monitor has finished.
    std::uint64_t looks_ = 0;
    // True while the monitor is parked in wait.
    bool waiting_ = false;
};

// A transfer that moves bytes slowly is never taken for a stall. One that moves nothing for the
// abort period cancels the run.
TEST_F(EngineTest, StalledTransferCancelsTheRunButASlowMovingOneDoesNot) {
    // The walk is top-down, so deeper folders come later in the plan.
    write_text(src / "1-first.txt", "quick");
    write_text(src / "2-slow.bin", std::string(2 << 20, 's'));  // sixteen 128 KiB chunks
    // 1 MiB in a subfolder, so it comes after the slow file.
    write_text(src / "z/3-stuck.bin", std::string(1 << 20, 'x'));
    // Deepest of all, so it is planned last and never started once the run is cancelled.
    write_text(src / "z/zz/4-after.txt", "never reached");
    SyncEngineOptions o = faulty_options();  // the product's 15 s checks, 120 s warning, 300 s abort
    SyncEngine* running = nullptr;
    // The monitor's time is over once the run is cancelled. advance then stops waiting for further
    // looks.
    auto clock = std::make_shared<DrivenClock>([&] { return running->is_cancelled(); });
    o.stall_clock = clock;
    // Makes the stuck block run on the first chunk of that file only. Later chunks write without
    // moving the clock.
    bool stuck_seen = false;
    hooks_["Target-0"] = [&](FaultyLocal& t) {
        // One transfer at a time, as over FTP, so each file is in turn the
        // only transfer in flight.
        t.max_transfers = 1;
        t.before = [&](std::string_view op, const std::string& path) {
            // The hook runs before each chunk is written.
            if (op != "stream.write") return;
            if (path.find("2-slow") != std::string::npos) {
                // A minute per chunk, sixteen minutes in all: far longer than
                // the abort period, but bytes move between any two looks.
                clock->advance(60);
            } else if (path.find("3-stuck") != std::string::npos && !stuck_seen) {
                stuck_seen = true;
                // The first look still sees the slow file's last bytes; then
                // nothing moves for five minutes.
                for (int look = 0; look <= 5; ++look) {
                    clock->advance(60);
                }
            }
        };
    };
    SyncEngine engine(profile(), nullptr, o);
    running = &engine;
    const SyncResult result = engine.run();
    const auto events = drain();
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    for (const Event& e : events) {
        // Stall warnings arrive as status updates with a "warning" field.
        if (e.type == EventType::STATUS_UPDATE && e.data.contains("warning")) warnings.push_back(e.data["warning"]);
        if (e.type == EventType::SYNC_ERROR) errors.push_back(e.data["error"]);
    }
    // One warning at two minutes and the abort at five, both while the stuck
    // file was the only transfer: the slow file was never taken for a stall.
    EXPECT_EQ(warnings, std::vector<std::string>{"전송 정체 감지(120초) — 서버 응답 지연 가능"});
    EXPECT_EQ(errors, std::vector<std::string>{"전송이 300초간 정체되어 취소했습니다. 재실행 시 이어집니다."});
    EXPECT_TRUE(result.cancelled);
    // The stuck file was allowed to finish and nothing started after the
    // cancellation.
    EXPECT_EQ(read_text(dst / "2-slow.bin").size(), 2u << 20);
    EXPECT_EQ(read_text(dst / "z/3-stuck.bin").size(), 1u << 20);
    EXPECT_FALSE(fs::exists(dst / "z/zz/4-after.txt"));
    // The target still reports success: every started file finished, and the cancel stopped only
    // files not yet begun.
    EXPECT_EQ(result.target_results.at(0).status, "success");
}

// ------------------------------------------------------ crash and processes

// Runs `fn` in a child process and returns its pid. The child never returns
// into the test runner.
template <typename Fn>
pid_t fork_child(Fn&& fn) {
    // In the child (fork returns 0), runs fn and leaves through _exit, so no test-runner teardown
    // or atexit handler runs there. The parent gets the pid, or -1 if fork failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 0;
        try {
            code = fn();
        } catch (...) {
            // Exit code 99 marks an exception escaping fn in the child.
            code = 99;
        }
        ::_exit(code);
    }
    return pid;
}

TEST_F(EngineTest, KilledMidCopyLeavesTheOldFileAndTheNextRunCompletes) {
    write_text(dst / "large.bin", "the previous backup");
    // 24 MiB, which at the limit below takes roughly six seconds to copy.
    const std::string content(24 << 20, 'L');
    write_text(src / "large.bin", content);
    SyncProfile p = profile();
    p.bandwidth_limit = 4;  // MB/s: the copy takes seconds, long enough to kill
    // The child exits 0 only when its run succeeds.
    const pid_t child = fork_child([&] { return SyncEngine(p, nullptr, options()).run().overall_status() == "success" ? 0 : 1; });
    ASSERT_GT(child, 0);
    // The copy writes to the name plus TEMP_SUFFIX, not over the old file.
    const fs::path tmp = dst / ("large.bin" + std::string(TEMP_SUFFIX));
    // Polls until the temp file holds bytes. WNOHANG returns 0 while the child is alive, so a
    // child that already ended fails the test.
    while (!(fs::exists(tmp) && fs::file_size(tmp) > 0)) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child finished before it could be killed";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFSIGNALED confirms the child died from the signal rather than exiting.
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(read_text(dst / "large.bin"), "the previous backup");
    // After the kill, only the old file and the leftover temp file may be present.
    for (const auto& [name, _] : tree(dst)) {
        EXPECT_TRUE(name == "large.bin" || name == tmp.filename().string()) << name;
    }
    p.bandwidth_limit = 0;
    const SyncResult again = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(again.overall_status(), "success");
    // A full run afterwards replaces the old file with the whole new content.
    EXPECT_EQ(read_text(dst / "large.bin"), content);
    // The leftover temp file is gone after the successful run.
    EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(EngineTest, TwoProcessesRunningTheSameProfileKeepTheDatabaseWhole) {
    for (int i = 0; i < 300; ++i) {
        // 300 files spread over ten folders, d0 to d9, by i % 10.
        write_text(src / fmt::format("d{}/f{}.txt", i % 10, i), std::to_string(i));
    }
    SyncProfile p = profile();
    SyncEndpoint second;
    second.path = (dir.path() / "second").string();
    // A second target, so each process writes more rows to the shared database.
    p.targets.push_back(second);
    const std::string db = (dir.path() / "tarnwick.db").string();
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        children.push_back(fork_child([&] {
            // Each child opens its own store on the same database file. The exit code fails only
            // on "failed", so a partial run is allowed.
            auto hist = std::make_shared<ExecutionHistory>(db);
            return SyncEngine(p, hist, options()).run().overall_status() == "failed" ? 1 : 0;
        }));
    }
    for (pid_t child : children) {
        int status = 0;
        // Each child must exit normally with 0.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    std::string verdict;
    // integrity_check returns a single row "ok" when the file has no problems. The callback keeps
    // the first column of the last row it sees.
    sqlite3_exec(
        handle, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
            return 0;
        },
        &verdict, nullptr);
    sqlite3_close(handle);
    EXPECT_EQ(verdict, "ok");
    const auto runs = ExecutionHistory(db).get_executions(p.id);
    // One row per process, so neither run's row was lost.
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        // Every row was closed with a final status; none is left "running".
        EXPECT_NE(run["status"], "running");
    }
    // All 300 files arrived on the first target.
    EXPECT_EQ(tree(dst).size(), 300u);
}

}  // namespace
}  // namespace tw
