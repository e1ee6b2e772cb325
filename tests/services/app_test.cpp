// The container without a window, on real folders and a real data folder:
// the one road every run takes, its refusals and its notices.
#include "services/app.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "scoped_env.h"
#include "services/run_lock.h"
#include "temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using ::testing::Contains;

// Every test gets its own data folder; the container finds it through APPDATA.
class AppTest : public ::testing::Test {
protected:

    // Every App in these tests gets these options. Both callbacks append under mutex_, so a run
    // that finishes on another thread can report while the test body reads notices_ and reports_
    // under the same lock.
    AppOptions options() {
        AppOptions o;
        o.install_crash_handler = false;
        o.watcher_debounce = std::chrono::milliseconds(200);
        o.desktop_notice = [this](const RunNotice& n) {
            std::lock_guard lock(mutex_);
            notices_.push_back(n);
        };
        o.run_notice = [this](const RunReport& r) {
            std::lock_guard lock(mutex_);
            reports_.push_back(r);
        };
        return o;
    }

    // A one-way profile from a new source folder holding `files`.
    SyncProfile local_profile(const std::string& name, const std::map<std::string, std::string>& files) {
        // Each profile lives under its own folder named after it, so two profiles in one test
        // never share a source or a target. Only the source is created here; the target folder
        // appears only when a run writes to it, which the refusal checks rely on.
        const fs::path root = dir.path() / name;
        SyncProfile p;
        p.name = name;
        p.source.path = (root / "src").string();
        // Created before any file is written, so an empty map still leaves an existing, empty
        // source folder.
        fs::create_directories(p.source.path);
        for (const auto& [relative, content] : files) {
            write_text(root / "src" / relative, content);
        }
        SyncEndpoint target;
        target.path = (root / "dst").string();
        p.targets.push_back(target);
        return p;
    }

    // Enough data at 1 MB/s for a run that lasts several seconds, in files
    // small enough that a cancel takes effect between them.
    SyncProfile slow_profile(const std::string& name) {
        // Twelve files of 512 KiB are 6 MiB, so at the limit of 1 set below a run needs about six
        // seconds, long enough for a second call or a shutdown to land while it is still going.
        std::map<std::string, std::string> files;
        for (int i = 0; i < 12; ++i) {
            files[fmt::format("f{:02}.bin", i)] = std::string(512 * 1024, 'x');
        }
        SyncProfile p = local_profile(name, files);
        p.bandwidth_limit = 1;
        return p;
    }

    test::TempDir dir;
    // Declared after dir so the folder exists when APPDATA is pointed into it, and the variable is
    // restored before the folder is removed.
    test::ScopedEnv appdata_{"APPDATA", (dir.path() / "appdata").string()};
    // Guards notices_ and reports_, which the option callbacks fill.
    std::mutex mutex_;
    std::vector<RunNotice> notices_;
    std::vector<RunReport> reports_;
};

// Table-driven: each case gives a finished result, the desktop notice kind it should produce (or
// none), the report status, and the exact title and message text.
TEST(RunNotices, FollowTheRunsOutcome) {
    // Builds one TargetResult per (status, errors) pair, each with `copied` files copied and 2
    // deleted. Only a target whose status is "failed" gets an error message, and that message is
    // what the failure notice shows after "P: ".
    auto result_with = [](std::vector<std::pair<std::string, int>> targets, int copied) {
        SyncResult r;
        r.profile_name = "P";
        for (const auto& [status, errors] : targets) {
            TargetResult t;
            t.status = status;
            t.errors = errors;
            t.files_copied = copied;
            t.files_deleted = 2;
            if (status == "failed") {
                t.error_messages.push_back("타겟 오류");
            }
            r.target_results.push_back(t);
        }
        return r;
    };
    SyncResult cancelled = result_with({{"success", 0}}, 3);
    cancelled.cancelled = true;
    cancelled.actions_done = 169;
    cancelled.actions_planned = 300;
    // Status "partial" adds no message in result_with, so the message pushed below is the only one
    // and is what the notice must show.
    SyncResult nothing_copied = result_with({{"partial", 20}}, 0);
    nothing_copied.target_results[0].files_deleted = 0;
    nothing_copied.target_results[0].error_messages.push_back("권한이 없습니다: /backup/a.txt");
    SyncResult held = result_with({{"success", 0}}, 0);
    held.target_results[0].deletions_held = 150;
    // A run-level error of 200 characters; the expected notice keeps only its first 80 after "P:
    // ".
    const std::string long_error(200, 'x');
    SyncResult failed_run;
    failed_run.profile_name = "P";
    failed_run.error = long_error;
    struct Case {
        SyncResult result;
        std::optional<RunNotice::Kind> desktop;
        std::string report_status;
        NoticeText shown;
    };
    for (const Case& c : std::vector<Case>{
             {result_with({{"failed", 0}}, 0), RunNotice::Kind::SYNC_ERROR, "failure", {"✕ 동기화 실패", "P: 타겟 오류"}},
             {failed_run, RunNotice::Kind::SYNC_ERROR, "failure", {"✕ 동기화 실패", "P: " + long_error.substr(0, 80)}},
             {result_with({{"success", 0}, {"failed", 0}}, 1), RunNotice::Kind::SYNC_COMPLETE, "warning",
              {"⚠ 동기화 완료 (오류 1건)", "P: 2개 복사, 1건 오류"}},
             {result_with({{"partial", 3}}, 1), RunNotice::Kind::SYNC_COMPLETE, "warning",
              {"⚠ 동기화 완료 (오류 3건)", "P: 1개 복사, 3건 오류"}},
             {result_with({{"success", 0}}, 4), RunNotice::Kind::SYNC_COMPLETE, "success",
              {"✓ 동기화 완료", "P: 4개 파일 복사 완료"}},
             {result_with({{"success", 0}}, 0), std::nullopt, "success", {}},  // nothing happened: no desktop notice
             // A stop is never a success, whatever the targets reached.
             {cancelled, RunNotice::Kind::SYNC_CANCELLED, "warning", {"⏹ 동기화 취소됨", "P: 취소됨 — 169/300"}},
             // Errors and nothing copied or deleted: a failure, with its reason.
             {nothing_copied, RunNotice::Kind::SYNC_ERROR, "warning",
              {"✕ 동기화 실패", "P: 권한이 없습니다: /backup/a.txt"}},
             {held, RunNotice::Kind::SYNC_COMPLETE, "warning",
              {"⚠ 동기화 완료 (삭제 150건 보류)", "P: 0개 복사, 삭제 150건 보류"}},
         }) {
        // Labels any failure with the expected message; the no-notice case has an empty one.
        SCOPED_TRACE(c.shown.message);
        const auto notice = desktop_notice_for(c.result);
        // ASSERT so a missing notice is never dereferenced below; a failure here also ends the
        // whole loop, skipping later cases.
        ASSERT_EQ(notice.has_value(), c.desktop.has_value()) << c.report_status;
        if (notice) {
            EXPECT_EQ(notice->kind, *c.desktop);
            EXPECT_EQ(notice->shown.title, c.shown.title);
            EXPECT_EQ(notice->shown.message, c.shown.message);
        }
        const RunReport report = run_report_for(c.result);
        EXPECT_EQ(report.status, c.report_status);
        // Only cases that kept the default 2 deletions per target and have no run-level error: the
        // two-target case must report 4. The error check comes first so failed_run, which has no
        // targets, is never indexed.
        if (c.result.error.empty() && c.result.target_results[0].files_deleted == 2) {
            EXPECT_EQ(report.deleted, 2 * static_cast<int>(c.result.target_results.size()));
        }
        // A failure report must always carry an error text.
        if (c.report_status == "failure") {
            EXPECT_FALSE(report.error.empty());
        }
    }
}

// Covers both ways a run is refused: the same App already running the profile, and the profile's
// run lock held by another holder of the same lock file.
TEST_F(AppTest, ARunThatFindsItsProfileRunningAnywhereIsRefused) {
    const SyncProfile slow = slow_profile("slow");
    App app(options());
    test::LogCapture logs("app");
    // The manual run goes on another thread; the loop spins until the App reports the profile
    // running, so the second call is sure to overlap it.
    auto manual = std::async(std::launch::async, [&] { return app.run_sync_for_profile(slow); });
    while (!app.is_running(slow.id)) {
        std::this_thread::yield();
    }
    // As the scheduler would, while the manual run goes on.
    EXPECT_FALSE(app.run_sync_for_profile(slow, true).has_value());
    // The refused call must not have disturbed the run already under way.
    const std::optional<SyncResult> finished = manual.get();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->overall_status(), "success");

    // Another process's run of the profile holds its run lock.
    const SyncProfile quick = local_profile("quick", {{"a.txt", "a"}});
    // Built on the App's own data folder and the profile id, so it names the same lock file the
    // App uses.
    ProfileRunLock elsewhere(app.config_store().data_dir(), quick.id);
    ASSERT_TRUE(elsewhere.try_acquire());
    EXPECT_FALSE(app.run_sync_for_profile(quick, true).has_value());
    // A refused run copies nothing, so the target does not even exist.
    EXPECT_FALSE(fs::exists(fs::path(quick.targets[0].path) / "a.txt"));
    elsewhere.release();
    // With the lock released the identical call goes through.
    EXPECT_TRUE(app.run_sync_for_profile(quick, true).has_value());
    EXPECT_EQ(read_text(fs::path(quick.targets[0].path) / "a.txt"), "a");

    // Each refusal is logged exactly once at warning level, naming the profile.
    const auto warnings = logs.at(spdlog::level::warn);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "이미 동기화 진행 중: slow"), 1);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "이미 동기화 진행 중: quick"), 1);
}

// Three runs yield three reports but only two desktop notices: the second run of "copies" finds
// nothing left to do, so it gets a report and no notice.
TEST_F(AppTest, FinishedRunsAreAnnouncedByTheirOutcome) {
    const SyncProfile copies = local_profile("copies", {{"a.txt", "a"}});
    SyncProfile missing = local_profile("missing", {});
    // A source that does not exist still yields a result, announced as an error with a failure
    // report.
    missing.source.path = (dir.path() / "no such folder").string();
    App app(options());
    ASSERT_TRUE(app.run_sync_for_profile(copies).has_value());
    ASSERT_TRUE(app.run_sync_for_profile(copies).has_value());  // nothing left to copy
    ASSERT_TRUE(app.run_sync_for_profile(missing).has_value());
    // The runs are over, but the vectors are read under the same lock the callbacks used.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[0].kind, RunNotice::Kind::SYNC_COMPLETE);
    EXPECT_EQ(notices_[0].copied, 1);
    EXPECT_EQ(notices_[1].kind, RunNotice::Kind::SYNC_ERROR);
    ASSERT_EQ(reports_.size(), 3u);
    EXPECT_EQ(reports_[1].status, "success");
    EXPECT_EQ(reports_[1].copied, 0);
    EXPECT_EQ(reports_[2].status, "failure");
    EXPECT_THAT(reports_[2].error, ::testing::HasSubstr("소스 경로에 접근할 수 없습니다"));
}

TEST_F(AppTest, ShutdownDuringARunCancelsItAndNothingIsLeftHalfWritten) {
    const SyncProfile slow = slow_profile("long");
    auto app = std::make_unique<App>(options());
    // The run goes on another thread so this thread can shut the App down while it is copying.
    auto run = std::async(std::launch::async, [&] { return app->run_sync_for_profile(slow); });
    const fs::path target = slow.targets[0].path;
    // Once a transfer is on its way.
    while (!fs::exists(target) || fs::is_empty(target)) {
        std::this_thread::yield();
    }
    // Shutdown cancels the running copy; the run still returns a result, flagged cancelled.
    app->shutdown();
    const std::optional<SyncResult> result = run.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->cancelled);
    std::size_t whole = 0;
    // Every entry left in the target must be a whole 512 KiB file and no temporary file may
    // remain; fewer than twelve shows the run really stopped early.
    for (const auto& entry : fs::directory_iterator(target)) {
        EXPECT_FALSE(entry.path().string().ends_with(".tarnwick.tmp")) << entry.path();
        EXPECT_EQ(fs::file_size(entry.path()), 512u * 1024u) << entry.path();
        ++whole;
    }
    EXPECT_LT(whole, 12u);
    // The first entry of the execution history records the run as cancelled.
    EXPECT_EQ(app->exec_history().get_executions().at(0)["status"], "cancelled");
    // Refused after shutdown.
    EXPECT_FALSE(app->run_sync_for_profile(slow).has_value());
    app.reset();
}

TEST_F(AppTest, RealTimeProfilesRunWhenTheirSourceChanges) {
    SyncProfile watched = local_profile("watched", {{"a.txt", "a"}});
    watched.schedule.type = ScheduleType::REALTIME;
    // The profile is saved where the App reads its data under APPDATA before the App is built, so
    // the App picks it up at construction.
    ConfigStore(std::string((dir.path() / "appdata" / "Tarnwick").string())).save_profiles({watched});
    App app(options());
    // A real-time profile gives the App a watcher with exactly one watched source.
    ASSERT_NE(app.watcher(), nullptr);
    EXPECT_EQ(app.watcher()->watching_count(), 1u);
    write_text(fs::path(watched.source.path) / "new.txt", "new");
    const fs::path arrived = fs::path(watched.targets[0].path) / "new.txt";
    // Polls up to 3000 × 10 ms = 30 s for the debounced change to trigger a run that copies the
    // new file.
    for (int i = 0; i < 3000 && !fs::exists(arrived); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_text(arrived), "new");
}


// What runs while the program is closed and what starts it at log-in are
// the system's: unit files and an autostart entry under XDG_CONFIG_HOME.
TEST_F(AppTest, SystemScheduledRunsAndStartAtLogInFollowTheProfilesAndSettings) {
    // Unit files and the autostart entry go under this folder while the ScopedEnv below is alive.
    const fs::path config = dir.path() / "xdg-config";
    test::ScopedEnv xdg_config("XDG_CONFIG_HOME", config.string());

    SyncProfile hourly = local_profile("hourly", {{"a.txt", "a"}});
    hourly.schedule.type = ScheduleType::INTERVAL;
    hourly.schedule.interval_minutes = 60;
    hourly.schedule.use_os_scheduler = true;
    SyncProfile manual = local_profile("manual", {{"b.txt", "b"}});
    // A manual schedule has no interval, so this flag produces no unit.
    manual.schedule.use_os_scheduler = true;  // manual: nothing to schedule
    ConfigStore store((dir.path() / "appdata" / "Tarnwick").string());
    store.save_profiles({hourly, manual});
    {
        App app(options());
        // Writes or removes system timer units to match the saved profiles.
        app.reload_schedules();
        const fs::path units = config / "systemd" / "user";
        // Reads the content of each .timer file; an absent folder gives an empty list.
        auto timers = [&] {
            std::vector<std::string> names;
            if (fs::exists(units)) {
                for (const auto& e : fs::directory_iterator(units)) {
                    if (e.path().extension() == ".timer") {
                        names.push_back(read_text(e.path()));
                    }
                }
            }
            return names;
        };
        // Only the hourly profile gets a timer, and its interval is given as OnUnitActiveSec.
        ASSERT_EQ(timers().size(), 1u);
        EXPECT_THAT(timers()[0], ::testing::HasSubstr("OnUnitActiveSec="));
        // Turned off, the profile's units go at the next reload.
        hourly.schedule.use_os_scheduler = false;
        store.save_profiles({hourly, manual});
        app.reload_schedules();
        EXPECT_TRUE(timers().empty());

        const fs::path entry = config / "autostart" / "tarnwick.desktop";
        // Enabling start at log-in writes an autostart entry that starts minimized; disabling
        // deletes the file.
        app.set_startup_registry(true);
        EXPECT_THAT(read_text(entry), ::testing::HasSubstr("--minimized"));
        app.set_startup_registry(false);
        EXPECT_FALSE(fs::exists(entry));
        app.set_startup_registry(false);  // no entry: nothing to do, no error
    }
}

// A profile id is outside input: its lock file stays in the locks folder
// whatever it holds, and two ids never share a lock.
TEST(ProfileRunLockTest, AnyIdGetsItsOwnLockInsideTheLocksFolder) {
    test::TempDir dir;
    std::set<std::string> files;
    // Ids with parent steps, shell characters, an empty string, a percent escape, a bare "A",
    // non-ASCII text and both kinds of separator.
    for (const std::string id : {"../../etc/passwd", "a b;rm -rf ~", "..", "", "%41", "A", "한글 id", "x/y\\z"}) {
        ProfileRunLock lock(dir.path().string(), id);
        const fs::path file = lock.lock_file();
        // Every lock file must sit directly in the locks folder, whatever the id holds.
        EXPECT_EQ(file.parent_path(), dir.path() / "locks") << id;
        // insert reports false for a name already seen, so two ids mapping to one lock file would
        // fail here.
        EXPECT_TRUE(files.insert(file.filename().string()).second) << id;
        ASSERT_TRUE(lock.try_acquire()) << id;
        ProfileRunLock second(dir.path().string(), id);
        EXPECT_FALSE(second.try_acquire()) << id;  // flock is per open file: held even within one process
    }
    // Counting every regular file under the folder shows no lock landed outside locks or under a
    // second name.
    std::size_t made = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        made += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(made, files.size());
}
}  // namespace
}  // namespace tw
