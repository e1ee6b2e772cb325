#pragma once

// The scheduler clock the services tests move by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "services/job_scheduler.h"

namespace tw::test {

// A clock the test moves by hand. advance() returns only after the thread
// that waits on it (a scheduler's timer thread, a debounce) has looked at
// the new time and gone back to sleep, so every due job has been queued by
// then (wait_idle() then waits for the runs). Only use it with exactly one
// such thread started.
class FakeClock final : public SchedulerClock {
public:
    explicit FakeClock(WallTime start) : wall_(start) {}

    // A thread's first reading between two waits counts: a loop that reads
    // the wall clock, then the monotonic one, must look again if time moved
    // between the two readings.
    WallTime now() const override {
        std::lock_guard lock(mutex_);
        read_gen_.try_emplace(std::this_thread::get_id(), gen_);
        return wall_;
    }
    SteadyTime steady_now() const override {
        std::lock_guard lock(mutex_);
        read_gen_.try_emplace(std::this_thread::get_id(), gen_);
        return steady_;
    }

    void wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                    SteadyTime /*deadline*/, const std::function<bool()>& wake) override {
        std::uint64_t seen;
        {
            std::lock_guard guard(mutex_);
            const auto read = read_gen_.find(std::this_thread::get_id());
            seen = read != read_gen_.end() ? read->second : 0;
            if (read != read_gen_.end()) {
                read_gen_.erase(read);
            }
            waiters_[&cv] = lock.mutex();
            if (seen == gen_) {
                settled_gen_ = gen_;
                settled_.notify_all();
            }
        }
        // Any change of time makes the timer look again; the deadline does
        // not matter because time only moves through advance().
        cv.wait(lock, stop, [&] { return wake() || gen() != seen; });
        // Awake, and perhaps about to end with the object that owns `cv`.
        std::lock_guard guard(mutex_);
        waiters_.erase(&cv);
    }

    // Returns once the timer thread has looked at the current time and gone
    // to sleep.
    void wait_settled() {
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [&] { return settled_gen_ == gen_ && !waiters_.empty(); });
    }

    // Moves wall and monotonic time together (the computer is awake).
    void advance(std::chrono::seconds d) { move(d, d); }
    // Moves only the wall clock: a suspend and resume, or the clock set.
    void jump(std::chrono::seconds d) { move(d, std::chrono::seconds(0)); }

private:
    std::uint64_t gen() const {
        std::lock_guard lock(mutex_);
        return gen_;
    }

    void move(std::chrono::seconds wall, std::chrono::seconds steady) {
        std::map<std::condition_variable_any*, std::mutex*> waiters;
        std::uint64_t target;
        {
            std::lock_guard lock(mutex_);
            wall_ += wall;
            steady_ += steady;
            target = ++gen_;
            waiters = waiters_;
        }
        for (auto& [cv, m] : waiters) {
            { std::lock_guard hold(*m); }
            cv->notify_all();
        }
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [&] { return settled_gen_ >= target; });
    }

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    WallTime wall_;
    SteadyTime steady_{std::chrono::hours(1000)};
    std::uint64_t gen_ = 0;
    std::uint64_t settled_gen_ = 0;
    mutable std::map<std::thread::id, std::uint64_t> read_gen_;
    std::map<std::condition_variable_any*, std::mutex*> waiters_;
};

}  // namespace tw::test
