#pragma once

// Starts profiles by their schedules while the desktop program runs: one job
// per interval profile (keyed by the profile id) and one per fixed time of a
// fixed-time profile (keyed "<profile id>_<time text as stored>"). Due
// profiles go to the run function on the job facility's worker threads,
// marked unattended. Real-time profiles are the file watcher's; schedules
// that must fire while the program is closed belong to the OS task scheduler.
//
// Each job carries the profile as it was registered, and a changed schedule
// takes effect only through register_profile / reload_schedules. The run
// function gets that copy; the container's reads the saved profile again by
// its id, so that other edits count from the next run.
//
// Thread-safe: registration comes from the UI thread while jobs fire.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/sync_profile.h"
#include "services/job_scheduler.h"

namespace tw {

class SyncScheduler {
public:
    // Runs one profile to its end on the calling thread; `unattended` is
    // always true from here. An exception is logged and published as
    // SYNC_ERROR.
    using RunFunction = std::function<void(const SyncProfile& profile, bool unattended)>;
    // The saved profiles, read again at every reload_schedules().
    using ProfileLoader = std::function<std::vector<SyncProfile>()>;

    explicit SyncScheduler(RunFunction run, ProfileLoader loader = {},
                           std::shared_ptr<SchedulerClock> clock = std::make_shared<SystemSchedulerClock>());
    // Stops, then waits for runs still going.
    ~SyncScheduler();

    SyncScheduler(const SyncScheduler&) = delete;
    SyncScheduler& operator=(const SyncScheduler&) = delete;

    // Creates and starts the job facility. Does nothing when started.
    void start();
    // Shuts the facility down without waiting for running jobs (they finish
    // on their threads; the destructor joins them) and clears the job table.
    // Does nothing if not started.
    void stop();
    bool is_running() const;

    // (Re)registers one profile: nothing unless started and the profile is
    // active; its old jobs go first.
    void register_profile(const SyncProfile& profile);
    // Removes every job whose key begins with `profile_id`. Does nothing if
    // not started.
    void unregister_profile(const std::string& profile_id);
    // register_profile for each active profile whose schedule is not manual.
    void register_all(const std::vector<SyncProfile>& profiles);
    // Removes every job, whichever profile it belongs to (also those of
    // profiles that no longer exist).
    void unregister_all();
    // unregister_all, then register_all with the loader's profiles. Returns
    // how many profiles were loaded (0 without a loader or when not started).
    std::size_t reload_schedules();

    std::vector<std::string> job_keys() const;
    std::optional<WallTime> next_run_time(const std::string& job_key) const;
    // Blocks until no scheduled run is queued or going.
    void wait_idle();

private:
    void run_job(const SyncProfile& profile);
    void unregister_prefix(const std::string& prefix);

    const RunFunction run_;
    const ProfileLoader loader_;
    const std::shared_ptr<SchedulerClock> clock_;

    // Guarded by mutex_ (the facility itself is thread-safe; the mutex keeps
    // its creation and shutdown apart from registration). A stopped facility
    // is kept so that its destruction joins runs still going.
    mutable std::mutex mutex_;
    std::unique_ptr<JobScheduler> jobs_;
    bool started_ = false;
};

}  // namespace tw
