#pragma once

// Real-time trigger for profiles whose schedule is REALTIME: the source folder
// of each watched profile and all its sub-folders are observed, and once the
// folder has been quiet for the debounce delay the profile is handed to the
// change callback, which runs it unattended.
//
// Each watched profile has its own observer (its own watch from the platform
// layer: on Linux one inotify instance, so a full watch limit in one profile
// never stops the others; on Windows one recursive directory watch) on its
// own thread, and its own trigger thread that waits out the debounce and then
// carries the whole run. A change that arrives while a run is going on is remembered and
// leads to one more run after it; a trigger that the callback refuses
// (another run of the profile is in progress elsewhere) is tried again after
// the next quiet interval, so the change is never dropped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/sync_profile.h"
#include "services/job_scheduler.h"

namespace tw {

struct FileWatcherOptions {
    // Quiet time after the last change before the profile is run.
    std::chrono::milliseconds debounce{3000};
    // Optional: true while a run of the profile (by any trigger) is going on.
    // A trigger that finds the profile running waits another interval without
    // calling the change callback, so a long manual run is not met with a
    // refused attempt every few seconds.
    std::function<bool(const std::string& profile_id)> is_running{};
    // Where the quiet time is measured and waited out (tests move it by hand).
    std::shared_ptr<SchedulerClock> clock = std::make_shared<SystemSchedulerClock>();
};

// Thread-safe: every member may be called from any thread. The change
// callback runs on the profile's trigger thread, never under a lock of the
// watcher.
class FileWatcher {
public:
    // Called with the profile as it was when watching began (the callback is
    // expected to read the saved profile again by its id). Returns true when
    // the run was accepted (whatever its outcome), false when it was refused
    // because the profile is already running; a refused trigger is tried again.
    // An exception from it is logged and counts as accepted.
    using ChangeCallback = std::function<bool(const SyncProfile& profile)>;

    explicit FileWatcher(ChangeCallback on_change, FileWatcherOptions options = {});
    // Stops every watch and waits for runs still in progress on trigger threads.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // start_watching for every active, REALTIME profile with a local source.
    // Returns how many are watched afterwards.
    std::size_t start_all(const std::vector<SyncProfile>& profiles);
    // True when watching began. A remote source or a missing folder is logged
    // and refused; an existing watch of the profile is stopped first.
    bool start_watching(const SyncProfile& profile);
    // Cancels a pending trigger and stops the observer. A run already going on
    // is not waited for: it ends on its own thread (the destructor joins it).
    // Ids that are not watched are ignored.
    void stop_watching(const std::string& profile_id);
    void stop_all();
    std::size_t watching_count() const;
    bool is_watching(const std::string& profile_id) const;
    // Hands the watched profile to the change callback on its trigger thread
    // without waiting for a change or the quiet interval, as a change would
    // (a refused run is tried again). False when the profile is not watched.
    bool run_now(const std::string& profile_id);

private:
    class Watch;  // one watched profile

    void stop_and_retire(std::unique_ptr<Watch> watch);

    const ChangeCallback on_change_;
    const FileWatcherOptions options_;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::map<std::string, std::unique_ptr<Watch>> watches_;
    // Guarded by mutex_: stopped watches whose trigger thread may still be in
    // a run; reaped when finished, joined at destruction.
    std::vector<std::unique_ptr<Watch>> retired_;
};

}  // namespace tw
