/*
 * Implements the scheduler. One timer thread and a pool of workers share jobs_, queue_ and
 * in_flight_ under mutex_. timer_loop() calls tick(), which checks wall time against steady time
 * to detect jumps, collapses each due job's missed runs and queues at most one Run per job.
 * Workers call each Run outside the lock and report back through finish(). Daily triggers become
 * instants through mktime and localtime_r.
 */
#include "services/job_scheduler.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "utils/errors.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    // Looked up once into a function-local static, whose initialisation the language makes
    // thread-safe.
    static const auto log = log::get("services.job_scheduler");
    return log;
}


int parse_part(std::string_view text, std::string_view whole, int max, std::string_view what) {
    const std::string_view digits = trim_blanks(text);
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An empty part, a failed parse or trailing text such as "12x" is invalid; "-1" parses and is
    // rejected by the range check below.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        throw InvalidArgumentError(fmt::format("invalid {} in '{}'", what, whole));
    }
    if (value < 0 || value > max) {
        throw InvalidArgumentError(fmt::format("{} must be in 0..{}, got {}", what, max, value));
    }
    return value;
}

std::time_t to_time_t(WallTime t) {
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

std::tm local_tm(std::time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
}

// Step by calendar day, not by 24 hours, so that a day of 23 or 25 hours
// keeps the wall time.
WallTime noon_of_next_day(WallTime t) {
    std::tm next = local_tm(to_time_t(t));
    next.tm_mday += 1;
    next.tm_hour = 12;
    next.tm_min = 0;
    next.tm_sec = 0;
    // With tm_isdst -1, mktime decides for itself whether summer time applies on the target day.
    // It also normalises an overflowing tm_mday, so Jan 31 plus one becomes Feb 1.
    next.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&next));
}

long long whole_minutes(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

}  // namespace

void SystemSchedulerClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                      std::stop_token stop, SteadyTime deadline,
                                      const std::function<bool()>& wake) {
    // The stop_token overload returns early on a stop request and re-checks wake after every
    // wakeup.
    cv.wait_until(lock, stop, deadline, wake);
}

LocalTimeOfDay LocalTimeOfDay::parse(std::string_view text) {
    // Only the first colon splits: "1:2:3" leaves "2:3" as the minute, which parse_part rejects as
    // trailing text.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        throw InvalidArgumentError(fmt::format("no ':' in '{}'", text));
    }
    LocalTimeOfDay out;
    out.hour = parse_part(text.substr(0, colon), text, 23, "hour");
    out.minute = parse_part(text.substr(colon + 1), text, 59, "minute");
    return out;
}

WallTime local_occurrence(WallTime day, LocalTimeOfDay time) {
    const std::tm date = local_tm(to_time_t(day));
    // Read the wall time once as standard time and once as summer time; a
    // reading that maps back to the same wall time is a real instant.
    std::time_t readings[2];
    bool valid[2];
    for (int dst = 0; dst < 2; ++dst) {
        std::tm want{};
        want.tm_year = date.tm_year;
        want.tm_mon = date.tm_mon;
        want.tm_mday = date.tm_mday;
        want.tm_hour = time.hour;
        want.tm_min = time.minute;
        want.tm_sec = 0;
        want.tm_isdst = dst;
        readings[dst] = std::mktime(&want);
        const std::tm back = local_tm(readings[dst]);
        // A reading counts only if mktime succeeded and converting it back gives the same day,
        // hour and minute; a mismatched dst flag or a nonexistent time shifts it.
        valid[dst] = readings[dst] != static_cast<std::time_t>(-1) && back.tm_mday == date.tm_mday &&
                     back.tm_hour == time.hour && back.tm_min == time.minute;
    }
    std::time_t chosen;
    if (valid[0] && valid[1]) {
        // Both readings valid means the wall time occurs twice as the clocks go back; the smaller
        // time_t is the earlier instant.
        chosen = std::min(readings[0], readings[1]);
    } else if (valid[0] || valid[1]) {
        chosen = valid[0] ? readings[0] : readings[1];
    } else {
        // Inside a gap: the offset from before the change carries the time
        // past the gap, which is the later of the two readings.
        chosen = std::max(readings[0], readings[1]);
    }
    return std::chrono::system_clock::from_time_t(chosen);
}

JobScheduler::JobScheduler(std::shared_ptr<SchedulerClock> clock, std::size_t workers,
                           std::chrono::seconds misfire_grace)
    : clock_(std::move(clock)), worker_count_(std::max<std::size_t>(1, workers)), misfire_grace_(misfire_grace) {}

JobScheduler::~JobScheduler() {
    shutdown();
    for (auto& worker : workers_) {
        // Wakes idle workers out of work_cv_'s stop-aware wait.
        worker.request_stop();
    }
    // Joined by the jthreads' destructors; a run going on finishes first.
    workers_.clear();
}

void JobScheduler::start() {
    std::lock_guard lock(mutex_);
    if (started_) {
        return;
    }
    started_ = true;
    // Clearing the baseline keeps the time spent stopped from being reported as a clock change on
    // the first tick.
    last_wall_.reset();
    last_steady_.reset();
    // Workers outlive shutdown(), so a restart reuses them and only the timer thread is created
    // anew.
    if (workers_.empty()) {
        workers_.reserve(worker_count_);
        for (std::size_t i = 0; i < worker_count_; ++i) {
            workers_.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
        }
    }
    timer_ = std::jthread([this](std::stop_token stop) { timer_loop(stop); });
}

void JobScheduler::shutdown() {
    // The timer thread is moved out under the lock and stopped after the lock is released; its
    // destructor joins at the end of this function.
    std::jthread timer;
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            return;
        }
        started_ = false;
        // Queued runs never start; their jobs may come due again.
        for (const Run& run : queue_) {
            const auto it = jobs_.find(run.key);
            // The id check skips a Run whose key now belongs to a different, re-added job.
            if (it != jobs_.end() && it->second.first == run.job_id) {
                it->second.second.active = false;
            }
        }
        // Runs already going stay counted until finish(), so wait_idle() still waits for them.
        in_flight_ -= queue_.size();
        queue_.clear();
        timer = std::move(timer_);
    }
    idle_cv_.notify_all();
    // The timer thread takes mutex_ only briefly and never runs a job, so
    // joining it here is quick.
    timer.request_stop();
}

bool JobScheduler::running() const {
    std::lock_guard lock(mutex_);
    return started_;
}

WallTime JobScheduler::first_run_after(const JobTrigger& trigger, WallTime now) const {
    if (trigger.interval) {
        return now + *trigger.interval;
    }
    WallTime next = local_occurrence(now, *trigger.daily);
    // If today's occurrence is at or before now, tomorrow's is used. Noon is a wall time that
    // falls on the next calendar day even across a DST change.
    if (next <= now) {
        next = local_occurrence(noon_of_next_day(now), *trigger.daily);
    }
    return next;
}

void JobScheduler::add_job(const std::string& key, JobTrigger trigger, std::function<void()> fn) {
    // An interval is checked before a daily time, here and in tick(), so it takes precedence when
    // both are set.
    if (trigger.interval && trigger.interval->count() <= 0) {
        throw InvalidArgumentError(fmt::format("interval must be positive, got {} s", trigger.interval->count()));
    }
    if (!trigger.interval && !trigger.daily) {
        throw InvalidArgumentError("a job needs a trigger");
    }
    const WallTime now = clock_->now();
    {
        std::lock_guard lock(mutex_);
        if (jobs_.contains(key)) {
            throw InvalidArgumentError(fmt::format("conflicting job id '{}'", key));
        }
        Job job{trigger, std::move(fn), first_run_after(trigger, now), false};
        // Each insertion gets a fresh id, letting finish() and shutdown() tell a re-added key from
        // the job a Run was queued for.
        jobs_.emplace(key, std::make_pair(next_job_id_++, std::move(job)));
        // Bumping changes_ and notifying makes the timer re-plan, so a job due sooner than the
        // current sleep does not wait out up to kMaxSleep.
        ++changes_;
    }
    timer_cv_.notify_all();
}

bool JobScheduler::remove_job(const std::string& key) {
    bool removed;
    {
        std::lock_guard lock(mutex_);
        removed = jobs_.erase(key) > 0;
        // Bumped even when nothing was erased; the timer just recomputes its sleep.
        ++changes_;
    }
    timer_cv_.notify_all();
    return removed;
}

std::vector<std::string> JobScheduler::job_keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(jobs_.size());
    for (const auto& entry : jobs_) {
        keys.push_back(entry.first);
    }
    return keys;
}

std::optional<WallTime> JobScheduler::next_run_time(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(key);
    if (it == jobs_.end()) {
        return std::nullopt;
    }
    return it->second.second.next_run;
}

void JobScheduler::wait_idle() {
    std::unique_lock lock(mutex_);
    // in_flight_ counts queued and running Runs; when nothing was ever queued this returns at
    // once.
    idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
}

std::chrono::steady_clock::duration JobScheduler::tick(WallTime now) {
    const SteadyTime steady = clock_->steady_now();
    bool set_back = false;
    if (last_wall_ && last_steady_) {
        // Expected wall time assumes both clocks advanced alike since the last tick: last wall
        // 10:00:00, 30 s of steady time later, and now 09:00:30 give a drift of -1 h, counted as a
        // set-back.
        const auto expected = *last_wall_ + (steady - *last_steady_);
        const auto drift = now - expected;
        if (drift > kJumpThreshold || drift < -kJumpThreshold) {
            logger()->info("시계 변경 감지: {}분", whole_minutes(drift));
            set_back = drift < decltype(drift)::zero();
        }
    }
    last_wall_ = now;
    last_steady_ = steady;

    std::optional<WallTime> earliest;
    for (auto& [key, entry] : jobs_) {
        Job& job = entry.second;
        // Example: period 10 min and clock set back 1 h. A next_run of 10:05 against a now of
        // 09:00 lies 65 min ahead and is pulled in to 09:10.
        if (set_back && job.trigger.interval && job.next_run > now + *job.trigger.interval) {
            // A clock set back must not stretch one period into hours.
            job.next_run = now + *job.trigger.interval;
        }
        if (job.next_run <= now) {
            // Every missed run collapses into the latest one; its lateness
            // decides whether it still runs.
            WallTime latest;
            if (job.trigger.interval) {
                const auto period = *job.trigger.interval;
                // Integer division of durations counts whole periods missed: next_run 10:00,
                // period 15 min and now 10:40 give missed 2, latest 10:30 and next_run 10:45.
                const auto missed = (now - job.next_run) / period;
                latest = job.next_run + missed * period;
                job.next_run = latest + period;
            } else {
                latest = job.next_run;
                // Steps one daily occurrence at a time to the last one not after now; after a
                // three-day suspend that is the most recent occurrence.
                for (WallTime next = first_run_after(job.trigger, latest); next <= now;
                     next = first_run_after(job.trigger, next)) {
                    latest = next;
                }
                job.next_run = first_run_after(job.trigger, now);
            }
            const auto late = now - latest;
            // Lateness is measured from the collapsed run only, so a job missed many times is
            // judged by its latest due time.
            if (late > misfire_grace_) {
                logger()->warn("실행 시각이 지나 건너뜀: {} ({}분 지연)", key, whole_minutes(late));
            } else if (job.active) {
                logger()->warn("이전 실행이 아직 진행 중이라 건너뜀: {}", key);
            } else {
                job.active = true;
                ++in_flight_;
                // The Run holds its own copy of fn, so remove_job() during a run does not destroy
                // the function being called.
                queue_.push_back(Run{key, entry.first, job.fn});
                work_cv_.notify_one();
            }
        }
        if (!earliest || job.next_run < *earliest) {
            earliest = job.next_run;
        }
    }
    std::chrono::steady_clock::duration sleep = kMaxSleep;
    if (earliest) {
        // Capped at kMaxSleep, so a wall-clock jump or a suspend is noticed within that time even
        // when the next job is hours away.
        sleep = std::min(sleep, std::chrono::duration_cast<std::chrono::steady_clock::duration>(*earliest - now));
    }
    return sleep;
}

void JobScheduler::timer_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        // The clock is read with mutex_ released; tick() then runs under it.
        lock.unlock();
        const WallTime now = clock_->now();
        lock.lock();
        const auto sleep = tick(now);
        const std::uint64_t seen = changes_;
        // The deadline is in steady time, so a wall-clock jump during the sleep does not change
        // its length; the changes_ snapshot lets add_job() or remove_job() end it early.
        const SteadyTime deadline = clock_->steady_now() + sleep;
        clock_->wait_until(timer_cv_, lock, stop, deadline, [this, seen] { return changes_ != seen; });
    }
}

void JobScheduler::worker_loop(std::stop_token stop) {
    for (;;) {
        Run run;
        {
            std::unique_lock lock(mutex_);
            // The wait returns false only when stop was requested while the queue is empty, so a
            // worker leaves only when no Run is left for it.
            if (!work_cv_.wait(lock, stop, [this] { return !queue_.empty(); })) {
                return;
            }
            run = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            run.fn();
        } catch (const std::exception& e) {
            logger()->error("작업 실행 오류: {} - {}", run.key, e.what());
        } catch (...) {
            logger()->error("작업 실행 오류: {} - unknown error", run.key);
        }
        // Reached even after a throwing job, because both catches swallow the exception; otherwise
        // the job would stay active and in_flight_ would never reach zero.
        finish(run.key, run.job_id);
    }
}

void JobScheduler::finish(const std::string& key, std::uint64_t job_id) {
    {
        std::lock_guard lock(mutex_);
        const auto it = jobs_.find(key);
        // A job that was removed, or removed and re-added, during the run is left alone;
        // in_flight_ drops either way.
        if (it != jobs_.end() && it->second.first == job_id) {
            it->second.second.active = false;
        }
        --in_flight_;
    }
    idle_cv_.notify_all();
}

}  // namespace tw
