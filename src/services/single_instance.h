#pragma once

// Only one desktop instance at a time: two would each run the scheduler and
// the watchers and sync the same profile twice at once. The desktop start
// takes the guard before it builds anything; the command line never does.
//
// Windows: the named mutex "Global\Tarnwick_SingleInstance_Mutex"; a second
// start brings the first instance's window (title beginning "Tarnwick") to
// the front. Elsewhere: an exclusive advisory lock on a lock file, which
// holds the first instance's process id. Either token belongs to the process
// and vanishes with it, so an instance that crashed or was killed never
// blocks the next start. The guard fails open: whenever it cannot decide,
// the program runs.

#include <string>

#include "platform/platform.h"

namespace tw {

// Not thread-safe: the program entry owns it for the life of the process.
class SingleInstanceGuard {
public:
    static constexpr const char* kMutexName = "Global\\Tarnwick_SingleInstance_Mutex";
    static constexpr const char* kWindowTitlePrefix = "Tarnwick";

    // `lock_file` is used where there is no named mutex (default:
    // .tarnwick/instance.lock in the home directory).
    explicit SingleInstanceGuard(std::string lock_file = default_lock_file());
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    static std::string default_lock_file();

    // True for the first instance (go on), also when the guard cannot decide;
    // false when another instance runs (the caller exits with code 0). The
    // token is held until release() or the end of the process.
    bool acquire();
    // Gives the token up; nothing when it is not held.
    void release() noexcept;
    bool held() const noexcept { return lock_.held(); }

private:
    platform::InstanceLockHold lock_;
};

}  // namespace tw
