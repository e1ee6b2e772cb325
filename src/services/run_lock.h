#pragma once

// One run of a profile at a time across every process of the user: the
// desktop program, a command-line run started by hand and one started by the
// system's scheduler all share the same targets, and two runs writing one
// target at once would race on its temporary names, snapshots and deletions.
// The engine's own guard only covers the process it lives in.
//
// Elsewhere than Windows: an exclusive, non-blocking flock on
// locks/<profile id, escaped>.lock in the data folder; Windows: a named mutex
// of the session. Either belongs to the process and vanishes with it, so a
// killed run never blocks the next one — which is also how a history row left
// "running" by a dead process is told from a live one.

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tw {

class ExecutionHistory;

// Not thread-safe; one owner holds it around one run.
class ProfileRunLock {
public:
    // `data_dir`: the data folder (its locks/ folder is created on acquire).
    ProfileRunLock(std::string data_dir, std::string_view profile_id);
    ~ProfileRunLock();
    ProfileRunLock(const ProfileRunLock&) = delete;
    ProfileRunLock& operator=(const ProfileRunLock&) = delete;

    // True when this object now holds the lock (or already held it); false
    // when another process holds it. A lock that cannot be taken for another
    // reason (an unwritable data folder) fails open with a warning: refusing
    // every run would be worse than the race it prevents.
    bool try_acquire();
    void release() noexcept;
    bool held() const noexcept { return lock_.held(); }

    const std::string& lock_file() const noexcept { return lock_.lock_file(); }

    // The profile id as a file and mutex name: letters, digits, '-' and '_'
    // kept, every other byte as %XX, so no id can leave the locks folder.
    static std::string escape_id(std::string_view profile_id);

private:
    platform::InstanceLockHold lock_;
};

// Closes the history rows still "running" whose profile no process holds the
// run lock of (the process was killed mid-run) as "interrupted". Failures
// are logged; a start must not fail over its history.
void close_interrupted_runs(ExecutionHistory& history, const std::string& data_dir) noexcept;

}  // namespace tw
