// The running container and profiles.json on disk: every run takes its
// profile as saved at that moment, the schedules and watches follow the file
// while the program runs, and watched profiles catch up at start. Real data
// folder (APPDATA), real folders, the real scheduler and watcher.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/json_io.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;
using ::testing::Contains;
using ::testing::Not;

// Polls `done` until it holds; false when it still does not after a deadline
// far beyond anything the condition needs (a guard against hanging only).
template <typename Predicate>
bool eventually(Predicate done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}
bool contains(const std::vector<std::string>& lines, const std::string& line) { return count(lines, line) > 0; }

class ProfileReloadTest : public ::testing::Test {
protected:
    AppOptions options() {
        AppOptions o;
        o.install_crash_handler = false;
        o.watcher_debounce = 100ms;
        o.profiles_debounce = 100ms;
        o.desktop_notice = [](const RunNotice&) {};
        o.run_notice = [](const RunReport&) {};
        return o;
    }

    // A one-way profile whose source folder holds `files`; the target
    // folder does not exist yet.
    SyncProfile profile(const std::string& name, ScheduleType type,
                        const std::map<std::string, std::string>& files = {{"a.txt", "a"}}) {
        SyncProfile p;
        p.name = name;
        p.source.path = (dir_.path() / name / "src").string();
        fs::create_directories(p.source.path);
        for (const auto& [relative, content] : files) {
            write_text(fs::path(p.source.path) / relative, content);
        }
        SyncEndpoint target;
        target.path = (dir_.path() / name / "dst").string();
        p.targets.push_back(target);
        p.schedule.type = type;
        p.schedule.interval_minutes = 1;
        return p;
    }

    static fs::path target_of(const SyncProfile& p) { return p.targets.at(0).path; }

    static ordered_json file_content(const std::vector<SyncProfile>& profiles) {
        ordered_json list = ordered_json::array();
        for (const SyncProfile& p : profiles) {
            list.push_back(p.to_dict());
        }
        return ordered_json{{"profiles", list}};
    }

    // As an editor writes it: the file itself, truncated and written again.
    void edit_by_hand(const ordered_json& content) {
        write_text(data_dir_ / "profiles.json", dump_json(content, 2));
    }
    void edit_by_hand(const std::vector<SyncProfile>& profiles) { edit_by_hand(file_content(profiles)); }

    // The finished runs of a profile in the run history.
    std::size_t finished_runs(App& app, const SyncProfile& p) {
        std::size_t n = 0;
        for (const auto& row : app.exec_history().get_executions(p.id)) {
            n += row["status"] != "running" ? 1 : 0;
        }
        return n;
    }

    test::TempDir dir_;
    fs::path data_dir_ = dir_.path() / "appdata" / "Tarnwick";
    test::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
    ConfigStore store_{data_dir_.string()};
};

// The user switched a watched mirror profile to one-way while the program
// ran: the next watched run must not delete what the mirror would have.
TEST_F(ProfileReloadTest, AWatchedRunTakesTheProfileAsSavedNotAsItWasWhenWatchingBegan) {
    SyncProfile p = profile("mirrored", ScheduleType::REALTIME);
    p.sync_mode = SyncMode::MIRROR;
    p.delete_policy = "hard_delete";
    p.allow_bulk_delete = true;
    write_text(target_of(p) / "only-in-target.txt", "keep");
    store_.save_profiles({p});
    App app(options());
    ASSERT_TRUE(app.watcher()->is_watching(p.id));

    p.sync_mode = SyncMode::ONE_WAY;
    edit_by_hand({p});
    write_text(fs::path(p.source.path) / "b.txt", "b");
    ASSERT_TRUE(eventually([&] { return finished_runs(app, p) >= 1; }));
    EXPECT_EQ(read_text(target_of(p) / "b.txt"), "b");
    EXPECT_EQ(read_text(target_of(p) / "only-in-target.txt"), "keep");
}

// Scheduled and watched runs of profiles set inactive or deleted on disk
// after they were registered: none runs, each says why; an untouched one
// still runs.
TEST_F(ProfileReloadTest, RunsOfProfilesNowInactiveOrGoneAreSkippedWithAReason) {
    const auto clock = std::make_shared<test::FakeClock>(std::chrono::system_clock::now());
    AppOptions o = options();
    o.clock = clock;
    SyncProfile kept = profile("kept", ScheduleType::INTERVAL);
    SyncProfile sched_off = profile("sched_off", ScheduleType::INTERVAL);
    const SyncProfile sched_gone = profile("sched_gone", ScheduleType::INTERVAL);
    SyncProfile watch_off = profile("watch_off", ScheduleType::REALTIME);
    const SyncProfile watch_gone = profile("watch_gone", ScheduleType::REALTIME);
    SyncProfile now_manual = profile("now_manual", ScheduleType::REALTIME);
    store_.save_profiles({kept, sched_off, sched_gone, watch_off, watch_gone, now_manual});

    test::LogCapture logs("app");
    App app(o);
    clock->wait_settled();
    ASSERT_EQ(app.scheduler()->job_keys().size(), 3u);
    ASSERT_EQ(app.watcher()->watching_count(), 3u);

    sched_off.is_active = false;
    watch_off.is_active = false;
    now_manual.schedule.type = ScheduleType::MANUAL;
    edit_by_hand({kept, sched_off, watch_off, now_manual});
    for (const SyncProfile& p : {watch_off, watch_gone, now_manual}) {
        write_text(fs::path(p.source.path) / "new.txt", "new");
    }
    clock->advance(60s);
    app.scheduler()->wait_idle();
    ASSERT_TRUE(eventually([&] {
        const auto lines = logs.at(spdlog::level::info);
        return contains(lines, "비활성 프로필이라 건너뜀: watch_off") &&
               contains(lines, "저장된 프로필에 없어 건너뜀: watch_gone") &&
               contains(lines, "실시간 감시 프로필이 아니라 건너뜀: now_manual");
    }));
    const auto lines = logs.at(spdlog::level::info);
    EXPECT_THAT(lines, Contains("비활성 프로필이라 건너뜀: sched_off"));
    EXPECT_THAT(lines, Contains("저장된 프로필에 없어 건너뜀: sched_gone"));
    // From the tray: the profile as saved when its thread starts.
    app.run_quick_sync(sched_off.id);
    app.run_quick_sync(watch_gone.id);
    ASSERT_TRUE(eventually([&] {
        const auto later = logs.at(spdlog::level::info);
        return count(later, "비활성 프로필이라 건너뜀: sched_off") == 2 &&
               contains(later, "저장된 프로필에 없어 건너뜀: " + watch_gone.id);
    }));

    EXPECT_EQ(read_text(target_of(kept) / "a.txt"), "a");
    for (const SyncProfile& p : {sched_off, sched_gone, watch_off, watch_gone, now_manual}) {
        EXPECT_FALSE(fs::exists(target_of(p))) << p.name;
        EXPECT_TRUE(app.exec_history().get_executions(p.id).empty()) << p.name;
    }
}

// Profiles added, removed and changed in profiles.json while the container
// runs reach its schedules and watches; a save that changes nothing leaves
// them as they were.
TEST_F(ProfileReloadTest, EditsOfTheProfilesFileReachSchedulesAndWatches) {
    SyncProfile kept = profile("kept", ScheduleType::INTERVAL);
    kept.schedule.interval_minutes = 60;
    store_.save_profiles({kept});
    App app(options());
    ASSERT_TRUE(app.follow_profiles_file());
    // After the container, whose logging would set the threshold back.
    test::LogCapture logs("app");
    const auto kept_next = app.scheduler()->next_run_time(kept.id);
    ASSERT_TRUE(kept_next.has_value());

    // The window saving what is already there.
    const std::size_t unchanged = count(logs.at(spdlog::level::debug), "프로필 파일 변경 없음");
    store_.save_profiles({kept});
    ASSERT_TRUE(eventually([&] { return count(logs.at(spdlog::level::debug), "프로필 파일 변경 없음") > unchanged; }));
    EXPECT_EQ(app.scheduler()->next_run_time(kept.id), kept_next);

    const SyncProfile watched = profile("watched", ScheduleType::REALTIME, {{"early.txt", "early"}});
    SyncProfile hourly = profile("hourly", ScheduleType::INTERVAL);
    hourly.schedule.interval_minutes = 60;
    edit_by_hand({kept, watched, hourly});
    ASSERT_TRUE(eventually([&] {
        return app.watcher()->is_watching(watched.id) && app.scheduler()->next_run_time(hourly.id).has_value();
    }));
    // What was in the new watch's folder before it began is synced at once.
    ASSERT_TRUE(eventually([&] { return fs::exists(target_of(watched) / "early.txt"); }));
    EXPECT_THAT(logs.at(spdlog::level::info), Contains("프로필 추가: watched"));
    EXPECT_THAT(logs.at(spdlog::level::info), Contains("프로필 추가: hourly"));
    EXPECT_EQ(app.scheduler()->next_run_time(kept.id), kept_next);

    hourly.schedule.interval_minutes = 5;
    edit_by_hand({watched, hourly});
    ASSERT_TRUE(eventually([&] { return !app.scheduler()->next_run_time(kept.id).has_value(); }));
    ASSERT_TRUE(eventually([&] { return contains(logs.at(spdlog::level::info), "프로필 변경: hourly"); }));
    EXPECT_THAT(logs.at(spdlog::level::info), Contains("프로필 삭제: kept"));
    EXPECT_LE(*app.scheduler()->next_run_time(hourly.id), std::chrono::system_clock::now() + 5min);
    EXPECT_TRUE(app.watcher()->is_watching(watched.id));

    // Set inactive on disk: its watch goes.
    SyncProfile paused = watched;
    paused.is_active = false;
    edit_by_hand({paused, hourly});
    ASSERT_TRUE(eventually([&] { return !app.watcher()->is_watching(watched.id); }));
    EXPECT_TRUE(app.scheduler()->next_run_time(hourly.id).has_value());
}

// A profiles.json left half-written or broken changes nothing that runs.
TEST_F(ProfileReloadTest, ABrokenProfilesFileKeepsTheSchedulesAndWatches) {
    const SyncProfile watched = profile("watched", ScheduleType::REALTIME);
    const SyncProfile hourly = profile("hourly", ScheduleType::INTERVAL);
    store_.save_profiles({watched, hourly});
    App app(options());
    write_text(data_dir_ / "profiles.json", R"({"profiles": [ {"name": )");
    EXPECT_TRUE(app.reload_profiles().empty());
    // Valid JSON, but a record the program cannot take.
    ordered_json content = file_content({watched, hourly});
    content["profiles"][1]["schedule"]["type"] = "hourly!";
    edit_by_hand(content);
    EXPECT_TRUE(app.reload_profiles().empty());
    EXPECT_TRUE(app.watcher()->is_watching(watched.id));
    EXPECT_TRUE(app.scheduler()->next_run_time(hourly.id).has_value());
}

// A record the program cannot take at start leaves it running without
// profiles; once the file is mended they come in.
TEST_F(ProfileReloadTest, ABadRecordAtStartIsNoStopAndTheMendedFileIsTakenUp) {
    const SyncProfile watched = profile("watched", ScheduleType::REALTIME);
    const SyncProfile hourly = profile("hourly", ScheduleType::INTERVAL);
    ordered_json content = file_content({watched, hourly});
    content["profiles"][1]["sync_mode"] = "sideways";
    edit_by_hand(content);
    App app(options());
    ASSERT_NE(app.scheduler(), nullptr);
    ASSERT_NE(app.watcher(), nullptr);
    EXPECT_NO_THROW(app.reload_schedules());  // what the daemon does first
    EXPECT_EQ(app.watcher()->watching_count(), 0u);

    edit_by_hand({watched, hourly});
    EXPECT_EQ(app.reload_profiles().added.size(), 2u);
    EXPECT_TRUE(app.watcher()->is_watching(watched.id));
    EXPECT_TRUE(app.scheduler()->next_run_time(hourly.id).has_value());
}

// Changes made while the program was closed are synced when it starts, not
// at the next change in the folder; inactive profiles stay as they are.
TEST_F(ProfileReloadTest, WatchedProfilesCatchUpAtStart) {
    const SyncProfile watched = profile("watched", ScheduleType::REALTIME, {{"while-closed.txt", "x"}});
    SyncProfile inactive = profile("inactive", ScheduleType::REALTIME);
    inactive.is_active = false;
    store_.save_profiles({watched, inactive});
    App app(options());
    EXPECT_EQ(app.catch_up_watched(), 1u);
    ASSERT_TRUE(eventually([&] { return finished_runs(app, watched) >= 1; }));
    EXPECT_EQ(read_text(target_of(watched) / "while-closed.txt"), "x");
    EXPECT_FALSE(fs::exists(target_of(inactive)));
}

}  // namespace
}  // namespace tw
