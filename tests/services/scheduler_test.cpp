/*
 * Tests SyncScheduler against a fake clock: interval and fixed-time jobs, lenient parsing of fixed
 * times, which profiles get jobs, missed runs after a sleep or a clock change, skipping a firing
 * that overlaps a run, failure reporting and daylight-saving changes. Most tests use Harness,
 * which starts a scheduler whose run callback records the clock time, profile name and unattended
 * flag under a mutex. A test registers profiles, moves the fake clock with advance or jump, and
 * then reads the record through runs(), which waits for the scheduler to go idle first. Times are
 * built and printed in the process's local zone through local() and local_text().
 */
#include "services/scheduler.h"

#include <cstdlib>
#include <ctime>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "log_capture.h"
#include "utils/event_bus.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using test::FakeClock;

// Builds a wall time from local calendar fields through mktime. tm_isdst = -1 asks mktime to work
// out whether daylight saving is in effect on that date, so callers never pass it.
WallTime local(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 4 May 2026 becomes tm_year 126, tm_mon 4,
    // tm_mday 4.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Renders a time as local text such as "2026-03-29 03:30 CEST". Comparing this text rather than
// time points puts the zone abbreviation into the assertion and gives readable failures. Seconds
// are not shown.
std::string local_text(WallTime t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
    return buf;
}

// Only the name and interval schedule are set; the id, is_active and other fields keep
// SyncProfile's defaults.
SyncProfile interval_profile(std::string name, int minutes) {
    SyncProfile p;
    p.name = std::move(name);
    p.schedule.type = ScheduleType::INTERVAL;
    p.schedule.interval_minutes = minutes;
    return p;
}

// The time strings are stored exactly as given, so the scheduler's own parsing is what gets
// tested.
SyncProfile fixed_profile(std::string name, std::vector<std::string> times) {
    SyncProfile p;
    p.name = std::move(name);
    p.schedule.type = ScheduleType::FIXED_TIME;
    p.schedule.fixed_times = std::move(times);
    return p;
}

// A started scheduler on a fake clock that records the wall time of each
// run (as local text) and the profile and flag it got. A run reads the clock
// when it starts, so wait for the runs (runs()) before moving time again.
struct Harness {
    // The scheduler is started before any test registers a profile, and wait_settled is called
    // before returning so that tests move the clock only afterwards.
    explicit Harness(WallTime start) : clock(std::make_shared<FakeClock>(start)) {
        scheduler.start();
        clock->wait_settled();
    }

    std::vector<std::string> runs() {
        // Waiting first lets every run that is already due record itself; the vector is returned
        // by copy so callers compare it without the lock.
        scheduler.wait_idle();
        std::lock_guard lock(mutex);
        return run_times;
    }

    // Guards the three record fields below, which the scheduler's run thread writes and the test
    // thread reads.
    std::mutex mutex;
    std::vector<std::string> run_times;
    std::vector<std::string> run_names;
    // ANDed with each run's flag, so it stays true only if every run was unattended; with no runs
    // it stays true.
    bool all_unattended = true;
    // Called outside the lock, so a hook that blocks or throws never holds the mutex; tests
    // replace it to stall or fail a run.
    std::function<void()> during_run = [] {};
    // Declared before scheduler on purpose: members are built in declaration order, so clock is
    // already set when it is handed to the scheduler.
    std::shared_ptr<FakeClock> clock;
    SyncScheduler scheduler{[this](const SyncProfile& p, bool unattended) {
                                {
                                    std::lock_guard lock(mutex);
                                    run_times.push_back(local_text(clock->now()));
                                    run_names.push_back(p.name);
                                    all_unattended = all_unattended && unattended;
                                }
                                during_run();
                            },
                            {}, clock};
};

TEST(SyncSchedulerTest, IntervalFirstRunsOneIntervalAfterRegistrationAndReRegistrationMovesIt) {
    Harness h(local(2026, 5, 4, 10, 0));
    const SyncProfile profile = interval_profile("docs", 30);
    h.scheduler.register_all({profile});
    EXPECT_EQ(h.scheduler.next_run_time(profile.id), local(2026, 5, 4, 10, 30));

    // At 10:20 a new registration counts the interval from now, so the next run moves from 10:30
    // to 10:50.
    h.clock->advance(20min);
    h.scheduler.register_all({profile});  // any save re-registers everything
    EXPECT_EQ(h.scheduler.next_run_time(profile.id), local(2026, 5, 4, 10, 50));

    h.clock->advance(10min);  // 10:30: nothing any more
    EXPECT_THAT(h.runs(), IsEmpty());
    h.clock->advance(20min);
    EXPECT_THAT(h.runs(), ElementsAre(local_text(local(2026, 5, 4, 10, 50))));
    // 10:50 plus 30 minutes: the second run is at 11:20.
    h.clock->advance(30min);
    EXPECT_THAT(h.runs(), ElementsAre(local_text(local(2026, 5, 4, 10, 50)), local_text(local(2026, 5, 4, 11, 20))));
    EXPECT_THAT(h.run_names, ElementsAre("docs", "docs"));
    EXPECT_TRUE(h.all_unattended);
}

TEST(SyncSchedulerTest, FixedTimesAreParsedLenientlyAndBadOnesLoggedOnce) {
    test::LogCapture logs("services.scheduler");
    Harness h(local(2026, 5, 4, 8, 0));
    // Six entries: "9:5" tests single digits, " 21:30 " tests surrounding spaces, three are out of
    // range or not numbers, and the final "9:5" duplicates the first.
    const SyncProfile profile = fixed_profile("daily", {"9:5", " 21:30 ", "25:00", "7:60", "x:10", "9:5"});
    h.scheduler.register_profile(profile);

    // A fixed-time job key is the profile id, "_" and the raw time string, spaces included.
    EXPECT_THAT(h.scheduler.job_keys(), UnorderedElementsAre(profile.id + "_9:5", profile.id + "_ 21:30 "));
    EXPECT_EQ(h.scheduler.next_run_time(profile.id + "_9:5"), local(2026, 5, 4, 9, 5));
    EXPECT_EQ(h.scheduler.next_run_time(profile.id + "_ 21:30 "), local(2026, 5, 4, 21, 30));
    // One error per bad entry, in input order; the duplicate fails because its key already exists.
    EXPECT_THAT(logs.at(spdlog::level::err),
                ElementsAre("시간 파싱 오류: 25:00 - hour must be in 0..23, got 25",
                            "시간 파싱 오류: 7:60 - minute must be in 0..59, got 60",
                            "시간 파싱 오류: x:10 - invalid hour in 'x:10'",
                            "시간 파싱 오류: 9:5 - conflicting job id '" + profile.id + "_9:5'"));
    EXPECT_THAT(logs.at(spdlog::level::info), ElementsAre("스케줄러 시작"));  // no success line for fixed times

    // 08:00 plus 65 minutes is 09:05: the one 9:5 job fires once.
    h.clock->advance(65min);
    EXPECT_THAT(h.runs(), ElementsAre(local_text(local(2026, 5, 4, 9, 5))));
}

TEST(SyncSchedulerTest, OnlyActiveScheduledProfilesGetJobs) {
    test::LogCapture logs("services.scheduler");
    Harness h(local(2026, 5, 4, 8, 0));
    SyncProfile inactive_interval = interval_profile("off", 30);
    inactive_interval.is_active = false;
    SyncProfile inactive_fixed = fixed_profile("off too", {"09:00"});
    inactive_fixed.is_active = false;
    SyncProfile manual = interval_profile("manual", 30);
    manual.schedule.type = ScheduleType::MANUAL;
    SyncProfile realtime = interval_profile("watched", 30);
    realtime.schedule.type = ScheduleType::REALTIME;
    const SyncProfile zero = interval_profile("zero", 0);
    const SyncProfile negative = interval_profile("negative", -5);
    const SyncProfile good = interval_profile("good", 15);

    // Of seven profiles only good qualifies. Zero and negative intervals are logged as errors,
    // while the inactive, manual and realtime ones are passed over without a log line.
    h.scheduler.register_all({inactive_interval, inactive_fixed, manual, realtime, zero, negative, good});
    h.scheduler.register_profile(inactive_fixed);  // also when registered one by one

    EXPECT_THAT(h.scheduler.job_keys(), ElementsAre(good.id));
    EXPECT_THAT(logs.at(spdlog::level::err),
                ElementsAre("스케줄 간격 오류: zero - 0분", "스케줄 간격 오류: negative - -5분"));
    EXPECT_THAT(logs.at(spdlog::level::info), ElementsAre("스케줄러 시작", "스케줄 등록: good (interval)"));
}

TEST(SyncSchedulerTest, ASleepRunsAMissedJobOnceWithinSixHoursAndDropsItAfter) {
    struct Case {
        std::chrono::hours sleep;
        std::vector<std::string> expected_runs;
    };
    const std::vector<Case> cases = {
        {4h, {local_text(local(2026, 5, 4, 12, 0))}},  // 3 h late: runs at wake-up
        {8h, {}},                                      // 7 h late: dropped until tomorrow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sleep.count());
        // The missed-run handling logs under services.job_scheduler, not services.scheduler.
        test::LogCapture logs("services.job_scheduler");
        Harness h(local(2026, 5, 4, 8, 0));
        const SyncProfile profile = fixed_profile("daily", {"09:00"});
        h.scheduler.register_profile(profile);

        h.clock->jump(c.sleep);
        EXPECT_EQ(h.runs(), c.expected_runs);
        // Whether the missed run ran or was dropped, the next run is 09:00 the following day.
        EXPECT_EQ(h.scheduler.next_run_time(profile.id + "_09:00"), local(2026, 5, 5, 9, 0));
        EXPECT_THAT(logs.at(spdlog::level::info),
                    ElementsAre(fmt::format("시계 변경 감지: {}분", c.sleep.count() * 60)));
        if (c.expected_runs.empty()) {
            EXPECT_THAT(logs.at(spdlog::level::warn),
                        ElementsAre("실행 시각이 지나 건너뜀: " + profile.id + "_09:00 (420분 지연)"));
        }
    }
}

TEST(SyncSchedulerTest, MissedIntervalRunsAreCoalescedIntoOne) {
    Harness h(local(2026, 5, 4, 8, 0));
    const SyncProfile profile = interval_profile("often", 10);
    h.scheduler.register_profile(profile);
    h.clock->jump(3h + 5min);  // 18 runs missed
    // From 08:00, the grid points 08:10 to 11:00 (18 of them) pass during the jump, and they give
    // a single run at the wake-up time 11:05.
    EXPECT_THAT(h.runs(), ElementsAre(local_text(local(2026, 5, 4, 11, 5))));
    // The period keeps its grid.
    EXPECT_EQ(h.scheduler.next_run_time(profile.id), local(2026, 5, 4, 11, 10));
}

TEST(SyncSchedulerTest, AClockSetBackDoesNotStretchAnInterval) {
    Harness h(local(2026, 5, 4, 10, 0));
    const SyncProfile profile = interval_profile("docs", 30);
    h.scheduler.register_profile(profile);
    h.clock->jump(-2h);
    // Registered at 10:00 for 10:30. After the clock is set back to 08:00, the run stays 30
    // minutes away at 08:30 rather than 2.5 hours away.
    EXPECT_EQ(h.scheduler.next_run_time(profile.id), local(2026, 5, 4, 8, 30));
    h.clock->advance(30min);
    EXPECT_THAT(h.runs(), ElementsAre(local_text(local(2026, 5, 4, 8, 30))));
}

TEST(SyncSchedulerTest, AFiringWhileThePreviousRunIsGoingIsSkipped) {
    test::LogCapture logs("services.job_scheduler");
    std::latch started(1);
    std::latch release(1);
    Harness h(local(2026, 5, 4, 8, 0));
    // started signals that the run is under way. release keeps the run blocked until the test lets
    // it finish.
    h.during_run = [&] {
        started.count_down();
        release.wait();
    };
    const SyncProfile profile = interval_profile("slow", 10);
    h.scheduler.register_profile(profile);

    // 08:10: the run starts and blocks in during_run.
    h.clock->advance(10min);
    started.wait();
    // The 08:20 firing arrives while the 08:10 run is still blocked, so it is skipped and a
    // warning is logged.
    h.clock->advance(10min);  // the 08:10 run is still going
    release.count_down();
    EXPECT_THAT(h.runs(), ElementsAre(local_text(local(2026, 5, 4, 8, 10))));
    // Reset before the next run, because counting the started latch down below zero is undefined.
    h.during_run = [] {};
    EXPECT_THAT(logs.at(spdlog::level::warn), ElementsAre("이전 실행이 아직 진행 중이라 건너뜀: " + profile.id));

    h.clock->advance(10min);
    // 08:30 runs normally, giving two runs in all.
    EXPECT_EQ(h.runs().size(), 2u);
}

TEST(SyncSchedulerTest, ARunThatThrowsIsLoggedAndPublished) {
    // EventBus is process-wide, so it is reset here and at the end to keep subscribers from
    // leaking between tests.
    EventBus::reset();
    auto bus = EventBus::instance();
    std::vector<Event> events;
    bus->subscribe(EventType::SYNC_STARTED, [&](const Event& e) { events.push_back(e); });
    bus->subscribe(EventType::SYNC_ERROR, [&](const Event& e) { events.push_back(e); });
    test::LogCapture logs("services.scheduler");

    Harness h(local(2026, 5, 4, 8, 0));
    h.during_run = [] { throw std::runtime_error("disk full"); };
    const SyncProfile profile = interval_profile("broken", 5);
    h.scheduler.register_profile(profile);
    h.clock->advance(5min);
    h.scheduler.wait_idle();
    // Events are only delivered when process_events is called, so the queue is drained after the
    // failed run has finished.
    bus->process_events();

    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, EventType::SYNC_STARTED);
    EXPECT_EQ(events[0].data,
              (EventData{{"profile_id", profile.id}, {"profile_name", "broken"}, {"trigger", "scheduler"}}));
    EXPECT_EQ(events[1].type, EventType::SYNC_ERROR);
    EXPECT_EQ(events[1].data, (EventData{{"profile_id", profile.id}, {"error", "disk full"}}));
    EXPECT_THAT(logs.at(spdlog::level::info), ::testing::Contains("스케줄 동기화 시작: broken"));
    EXPECT_THAT(logs.at(spdlog::level::err), ElementsAre("스케줄 동기화 실패: broken - disk full"));
    EventBus::reset();
}

TEST(SyncSchedulerTest, UnregisterStopAndRegistrationBeforeStart) {
    test::LogCapture logs("services.scheduler");
    std::vector<SyncProfile> saved = {interval_profile("a", 30), fixed_profile("b", {"09:00", "18:00"})};
    // The loader captures saved by reference, so reassigning saved later changes what
    // reload_schedules sees.
    SyncScheduler scheduler([](const SyncProfile&, bool) {}, [&] { return saved; },
                            std::make_shared<FakeClock>(local(2026, 5, 4, 8, 0)));
    // Registration before start() adds no jobs.
    scheduler.register_all(saved);  // not started: nothing
    EXPECT_THAT(scheduler.job_keys(), IsEmpty());

    scheduler.start();
    // Reload returns 2, one per profile. Profile b's two fixed times make three job keys in all.
    EXPECT_EQ(scheduler.reload_schedules(), 2u);
    EXPECT_EQ(scheduler.job_keys().size(), 3u);
    // Unregistering by profile id removes every fixed-time job of that profile.
    scheduler.unregister_profile(saved[1].id);
    EXPECT_THAT(scheduler.job_keys(), ElementsAre(saved[0].id));

    // A deleted profile's job goes at the next reload.
    saved = {saved[1]};
    // Reloading rebuilds the jobs from the loader, so a's job goes because a is no longer in
    // saved.
    EXPECT_EQ(scheduler.reload_schedules(), 1u);
    EXPECT_THAT(scheduler.job_keys(), UnorderedElementsAre(saved[0].id + "_09:00", saved[0].id + "_18:00"));

    scheduler.stop();
    // A second stop() is allowed; after stopping there are no job keys.
    scheduler.stop();
    EXPECT_THAT(scheduler.job_keys(), IsEmpty());
    EXPECT_THAT(logs.at(spdlog::level::info), ::testing::Contains("스케줄러 중지"));
}

// Sets TZ for one test and puts the old value back.
class TimeZone {
public:
    // tzset makes the C library reread TZ, so the mktime and localtime_r calls in local() and
    // local_text() use the new zone.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was unset, so the destructor unsets it again rather than setting it.
    std::optional<std::string> old_;
};

TEST(SyncSchedulerTest, FixedTimesFollowDaylightSavingChanges) {
    TimeZone zone("Europe/Berlin");
    struct Case {
        WallTime start;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // Clocks go forward at 02:00: 02:30 does not exist that day and runs
        // an hour later, as far into the day as it would be otherwise.
        {local(2026, 3, 28, 12, 0),
         {"2026-03-29 03:30 CEST", "2026-03-29 09:00 CEST", "2026-03-30 02:30 CEST", "2026-03-30 09:00 CEST"}},
        // Clocks go back at 03:00: 02:30 happens twice and runs once.
        {local(2026, 10, 24, 12, 0),
         {"2026-10-25 02:30 CEST", "2026-10-25 09:00 CET", "2026-10-26 02:30 CET", "2026-10-26 09:00 CET"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(local_text(c.start));
        // Each case starts at noon on the day before the change.
        Harness h(c.start);
        h.scheduler.register_profile(fixed_profile("nightly", {"02:30", "09:00"}));
        // 96 half-hour steps cover 48 hours. Every expected run falls exactly on a step, and
        // wait_idle after each step lets each run read its own time before the clock moves on.
        for (int step = 0; step < 4 * 24; ++step) {
            h.clock->advance(30min);
            h.scheduler.wait_idle();
        }
        EXPECT_EQ(h.runs(), c.expected);
    }
}

}  // namespace
}  // namespace tw
