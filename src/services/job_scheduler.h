#pragma once

// A small timer service: jobs with an interval or a daily local-time trigger,
// run on a pool of worker threads. Every job gets the same rules:
//   - at most one running instance (a job that comes due while its previous
//     run is queued or running is skipped, with a log line);
//   - missed runs are coalesced into one;
//   - a run is started only if it is at most `misfire_grace` late (after a
//     suspend, or when the wall clock was set forward) and dropped otherwise.
// Due times are wall-clock times; daily triggers follow the local time zone
// and its daylight-saving changes. The timer thread compares the wall clock
// with the monotonic clock on each tick, so a wall-clock jump is noticed
// within one tick even while it sleeps.
//
// Time comes from a SchedulerClock, so tests drive it instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tw {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// The scheduler's view of time. Implementations are thread-safe.
class SchedulerClock {
public:
    virtual ~SchedulerClock() = default;
    // Wall-clock time (may jump).
    virtual WallTime now() const = 0;
    // Monotonic time (does not advance while the computer sleeps).
    virtual SteadyTime steady_now() const = 0;
    // Blocks on `cv` with `lock` held on entry and on return, until `wake()`
    // is true, `stop` is requested or steady time reaches `deadline`.
    // Whoever makes `wake()` true notifies `cv` while holding the lock.
    virtual void wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            std::stop_token stop, SteadyTime deadline, const std::function<bool()>& wake) = 0;
};

// The operating system's clocks. Thread-safe.
class SystemSchedulerClock final : public SchedulerClock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                    SteadyTime deadline, const std::function<bool()>& wake) override;
};

// An hour and minute of the local day; parsed from "H:M" with blanks around
// either part allowed ("9:5", " 21:30 "). Throws InvalidArgumentError for
// anything else, including hours outside 0..23 and minutes outside 0..59.
struct LocalTimeOfDay {
    int hour = 0;
    int minute = 0;
    static LocalTimeOfDay parse(std::string_view text);
};

// The one instant at which `time` of the local calendar day holding `day`
// falls. When the clocks go back and the time occurs twice, the earlier
// instant; when they go forward over it, the instant as far after the gap's
// start as the time is after the gap's start on a normal day (02:30 in a
// 02:00→03:00 gap is 03:30). Uses the process's time zone (TZ).
WallTime local_occurrence(WallTime day, LocalTimeOfDay time);

// When a job comes due. A value type.
struct JobTrigger {
    // Exactly one of the two is set.
    std::optional<std::chrono::seconds> interval;
    std::optional<LocalTimeOfDay> daily;

    static JobTrigger every(std::chrono::seconds period) { return JobTrigger{period, std::nullopt}; }
    static JobTrigger daily_at(LocalTimeOfDay time) { return JobTrigger{std::nullopt, time}; }
};

// Thread-safe: jobs may be added and removed from any thread while others
// fire. Job functions run on the pool's threads, never under a lock; an
// exception escaping one is logged and swallowed.
class JobScheduler {
public:
    static constexpr std::chrono::seconds kDefaultMisfireGrace{21600};
    // The longest the timer thread sleeps without looking at the wall clock.
    static constexpr std::chrono::seconds kMaxSleep{30};
    // A difference between wall and monotonic time larger than this counts
    // as a clock change.
    static constexpr std::chrono::seconds kJumpThreshold{5};

    explicit JobScheduler(std::shared_ptr<SchedulerClock> clock, std::size_t workers = 10,
                          std::chrono::seconds misfire_grace = kDefaultMisfireGrace);
    // Stops the timer thread, drops queued runs and waits for running ones.
    ~JobScheduler();

    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    // Starts the timer and worker threads. Calling it twice does nothing.
    void start();
    // Stops the timer thread and drops queued runs; runs already going go on
    // to their end on the worker threads (joined by the destructor).
    // Removes no job.
    void shutdown();
    bool running() const;

    // Adds a job. An interval job first comes due one period from now, a
    // daily job at the next occurrence of its time. Throws
    // InvalidArgumentError when `key` is taken or the interval is not
    // positive.
    void add_job(const std::string& key, JobTrigger trigger, std::function<void()> fn);
    // Returns false when no job has that key. A run already going finishes.
    bool remove_job(const std::string& key);
    std::vector<std::string> job_keys() const;
    std::optional<WallTime> next_run_time(const std::string& key) const;

    // Blocks until no run is queued or going. For shutdown paths and tests.
    void wait_idle();

private:
    struct Job {
        JobTrigger trigger;
        std::function<void()> fn;
        WallTime next_run;
        bool active = false;  // queued or running
    };

    WallTime first_run_after(const JobTrigger& trigger, WallTime now) const;
    void timer_loop(std::stop_token stop);
    void worker_loop(std::stop_token stop);
    // Handles every due job; returns how long to sleep. Called with lock_ held.
    std::chrono::steady_clock::duration tick(WallTime now);
    void finish(const std::string& key, std::uint64_t job_id);

    const std::shared_ptr<SchedulerClock> clock_;
    const std::size_t worker_count_;
    const std::chrono::seconds misfire_grace_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable_any timer_cv_;
    std::condition_variable_any work_cv_;
    std::condition_variable_any idle_cv_;
    std::map<std::string, std::pair<std::uint64_t, Job>> jobs_;
    std::uint64_t next_job_id_ = 1;
    std::uint64_t changes_ = 0;  // bumped on every add/remove so the timer re-plans
    struct Run {
        std::string key;
        std::uint64_t job_id;
        std::function<void()> fn;
    };
    std::deque<Run> queue_;
    std::size_t in_flight_ = 0;  // queued + running
    bool started_ = false;
    std::optional<WallTime> last_wall_;
    std::optional<SteadyTime> last_steady_;

    // Touched only by start(), shutdown() and the destructor.
    std::jthread timer_;
    std::vector<std::jthread> workers_;
};

}  // namespace tw
