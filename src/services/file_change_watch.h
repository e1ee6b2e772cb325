#pragma once

// Calls back once some named files of one folder have changed and then stayed
// quiet for a while: how the running program notices that profiles.json was
// edited — by hand, by another process of the program, or by its own window.
// Only the folder itself is watched, not its sub-folders. Any change of a
// named file counts: written in place, replaced by a rename, created or
// removed; so do lost notices (an overflow). Other files are passed over.
//
// Two threads: one reads the system's notices, the other waits out the quiet
// time on the given clock (tests move it by hand) and calls back. Changes that
// come while a callback runs lead to one more callback after it.
//
// Thread-safe: start() and stop() may be called from any thread; the
// callback runs on the waiting thread, never under a lock of this object, and
// an exception from it is logged and swallowed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "services/job_scheduler.h"

namespace tw {

class FileChangeWatch {
public:
    using Callback = std::function<void()>;

    FileChangeWatch(std::string folder, std::vector<std::string> names, std::chrono::milliseconds quiet,
                    std::shared_ptr<SchedulerClock> clock, Callback on_change);
    // Stops as stop() does.
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    // Starts watching. False (logged) when the folder cannot be watched, or
    // when already started or stopped.
    bool start();
    // Ends both threads; a callback going on finishes first. A change still
    // waiting out its quiet time is dropped. Idempotent; never from inside
    // the callback.
    void stop();

private:
    void observe(std::stop_token stop);
    void wait_and_call(std::stop_token stop);
    // Starts (or restarts) the quiet time.
    void arm();

    // Constant after construction.
    const std::string folder_;
    const std::vector<std::string> names_;
    const std::chrono::milliseconds quiet_;
    const std::shared_ptr<SchedulerClock> clock_;
    const Callback on_change_;

    // wake() from any thread; the rest from the observer thread (and start()
    // before it exists).
    platform::FolderWatch folder_watch_;

    // Guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool pending_ = false;
    SteadyTime deadline_{};
    std::uint64_t arms_ = 0;  // bumped by every arm() so the waiting thread re-plans

    // Guarded by start_mutex_; the threads last, so that they end before the
    // state they use.
    std::mutex start_mutex_;
    bool used_ = false;  // started or stopped once: a watch is not restarted
    std::jthread observer_;
    std::jthread caller_;
};

}  // namespace tw
