#pragma once

// The application container without its window: it builds the services in a
// fixed order, owns them for the life of the process and is the one place
// through which every run is started — by the scheduler, the file watcher, a
// quick sync or a page — so that duplicate runs and notices are handled alike
// for all of them. The desktop program draws on top of it; `--cli daemon`
// runs it with no window at all.
//
// Thread-safe: run_sync_for_profile is re-entrant for different profiles
// (runs of different profiles proceed in parallel); everything that touches
// active_syncs holds mutex_. shutdown() is called once, by the owner.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sync_engine.h"
#include "data/config_store.h"
#include "data/execution_history.h"
#include "models/sync_action.h"
#include "models/sync_profile.h"
#include "services/crash_reporter.h"
#include "services/file_change_watch.h"
#include "services/job_scheduler.h"
#include "services/auto_updater.h"
#include "services/logger.h"
#include "services/notifier.h"
#include "services/scheduler.h"
#include "services/toast_notification.h"
#include "services/watcher.h"

namespace tw {

// The desktop notice a finished run raises, if any.
struct RunNotice {
    enum class Kind { SYNC_COMPLETE, SYNC_ERROR, SYNC_CANCELLED };
    Kind kind = Kind::SYNC_COMPLETE;
    std::string profile_name;
    int copied = 0;
    int errors = 0;
    int deletions_held = 0;
    std::string text;  // the error notice's text: the run's first failure
    // What the desktop shows (title, message).
    NoticeText shown;
};
// Cancelled → the cancelled notice with how far it got; failed, or errors
// with nothing copied or deleted → the error notice with the first failure;
// partial, any error or held-back deletions → complete with the counts;
// something copied → complete with 0 errors; otherwise none.
std::optional<RunNotice> desktop_notice_for(const SyncResult& result);

// Says in the log, once per process, which data folder is in use, and when
// it is the ~/Tarnwick an earlier build made, that it stays there. `quiet`
// (a one-shot command, whose log also goes to the terminal) keeps the usual
// case at debug level.
void note_data_folder(bool quiet = false);

// What the e-mail/webhook notice of a finished run reports.
struct RunReport {
    std::string profile_name;
    std::string status;  // "success", "warning" or "failure"
    int copied = 0;
    int deleted = 0;
    int errors = 0;
    double duration = 0.0;  // seconds
    std::string error;      // a failed run's first error message
};
RunReport run_report_for(const SyncResult& result);

// How the saved profiles differ from those the container saw last, by id.
struct ProfileChanges {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> changed;
    bool empty() const noexcept { return added.empty() && removed.empty() && changed.empty(); }
};

struct AppOptions {
    // The program's own start-up takes the crash handler; tests building
    // several containers in one process leave it alone.
    bool install_crash_handler = true;
    // Overrides the log_level setting (the daemon's -v).
    std::optional<std::string> log_level;
    std::chrono::milliseconds watcher_debounce{3000};
    // Quiet time after the last change of profiles.json before the
    // schedules and watches follow it (see follow_profiles_file).
    std::chrono::milliseconds profiles_debounce{1000};
    std::shared_ptr<SchedulerClock> clock = std::make_shared<SystemSchedulerClock>();
    // Where finished runs are announced (desktop notice; e-mail/webhook).
    // Empty: the container's own services (the desktop notice service; the
    // notifier built from the notifications settings). Failures inside them
    // never reach a run.
    std::function<void(const RunNotice&)> desktop_notice;
    std::function<void(const RunReport&)> run_notice;
};

class App {
public:
    explicit App(AppOptions options = {});
    // Shuts down as shutdown() does, if the owner has not.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs one profile to its end on the calling thread. Nothing (and the
    // warning "이미 동기화 진행 중: {name}") when this process or another one
    // is running the profile already. An error of the run itself passes on.
    // `on_engine` is called on this thread with the run's engine before the
    // run begins (a caller that may stop the run learns its engine there).
    std::optional<SyncResult> run_sync_for_profile(
        const SyncProfile& profile, bool unattended = false, ConfirmDeleteFn confirm_delete = {},
        const std::function<void(const std::shared_ptr<SyncEngine>&)>& on_engine = {});
    // Re-registers every saved profile's schedule (jobs of deleted profiles go)
    // and brings the system's scheduled runs in line: a profile that asks for
    // them (`use_os_scheduler`, active, not manual) gets them — Windows tasks,
    // or systemd user timers elsewhere — every other profile loses them.
    // A profiles.json that cannot be read changes nothing (logged).
    void reload_schedules();
    // Stops every watch and starts them again from the saved profiles.
    void reload_watchers();
    // Reads the saved profiles and brings this process's schedules and watches
    // in line with what changed since the container last looked (at start or
    // the previous reload), logging each profile added, removed or changed.
    // Only what a change touches is redone: a schedule whose trigger stayed
    // keeps its next run time, and a watch whose folder and filters stayed
    // keeps a change it is waiting on, so a save that changes nothing (the
    // window's own) is harmless. A profile that begins to be watched gets one
    // run at once (what happened in its folder before is unknown); the
    // system's scheduled runs of the touched profiles follow too. A damaged
    // or unreadable profiles.json changes nothing (logged).
    ProfileChanges reload_profiles();
    // Follows profiles.json on disk: once it has changed and been quiet for
    // profiles_debounce, reload_profiles(). What the daemon and the desktop
    // program start with. False (logged) when the data folder cannot be
    // watched; calling it again while it follows does nothing.
    bool follow_profiles_file();
    // Gives every watched profile one run now, so that what changed in its
    // folder while the program was closed does not wait for the next change.
    // Returns how many were started.
    std::size_t catch_up_watched();
    // While set, the desktop notices of finished runs offer to show the log
    // and choosing that calls `show_log` (on another thread); the desktop
    // program sets it while its window exists. See ToastNotification.
    void set_notice_show_log(std::function<void()> show_log) { toast_.set_show_log(std::move(show_log)); }
    // Builds the e-mail/webhook notifier again from the saved settings (after
    // the settings were saved).
    void reload_notifier();
    // Adds or removes the start-at-log-in entry (Windows: the Run key; elsewhere
    // an XDG autostart entry starting the program with --minimized).
    void set_startup_registry(bool enabled);
    // Starts a run of a saved profile on a new worker thread (interactive),
    // as saved when the thread starts; a profile that is gone or inactive by
    // then is skipped with a log line.
    void run_quick_sync(const std::string& profile_id);
    // Whether some run of the profile is going on in this process.
    bool is_running(const std::string& profile_id) const;
    // The engine running the profile in this process; null when none is.
    // Shared, so that a page may cancel it or read its progress after the
    // run has left the map.
    std::shared_ptr<SyncEngine> active_engine(const std::string& profile_id) const;
    std::size_t active_count() const;

    // The first half of the shutdown, which never waits: no run starts any
    // more, and every running engine is asked to cancel (each stops at its
    // next file boundary, removes its temporaries and records what it did).
    // Returns how many runs are still going; active_count() tells when they
    // have ended. Idempotent.
    std::size_t begin_shutdown();
    // The one shutdown path: begin_shutdown(), then waits for the runs at
    // most `wait` (30 checks), stops the scheduler and the watchers, resets
    // the SSH connection pool and stops the logging. Idempotent.
    void shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

    ConfigStore& config_store() { return *config_store_; }
    ExecutionHistory& exec_history() { return *exec_history_; }
    SyncLogger& sync_logger() { return *sync_logger_; }
    AutoUpdater& updater() { return *updater_; }
    SyncScheduler* scheduler() { return scheduler_.get(); }
    FileWatcher* watcher() { return watcher_.get(); }

private:
    // What started a run: the profile must still want it.
    enum class Trigger { SCHEDULE, WATCH, QUICK };
    // The profile `id` as saved now; nullopt (logged, `name` naming it) when
    // it is gone, inactive or no longer asks for `trigger`. A profiles.json
    // that cannot be read passes its error on.
    std::optional<SyncProfile> _current_profile(const std::string& id, const std::string& name,
                                                Trigger trigger) const;
    void _announce(const SyncResult& result) noexcept;
    void _sync_os_schedules(const std::vector<SyncProfile>& touched, const std::vector<std::string>& removed_ids);

    // Constant after construction.
    const AppOptions options_;
    std::unique_ptr<CrashReporter> crash_reporter_;
    std::unique_ptr<ConfigStore> config_store_;
    std::unique_ptr<SyncLogger> sync_logger_;
    std::shared_ptr<ExecutionHistory> exec_history_;
    std::unique_ptr<AutoUpdater> updater_;
    ToastNotification toast_;
    // Null when they could not start; the rest of the program works.
    std::unique_ptr<SyncScheduler> scheduler_;
    std::unique_ptr<FileWatcher> watcher_;

    // Guarded by reload_mutex_: the profiles as the last reload (or the
    // start) saw them, by id. Held for a whole reload so two never interleave.
    std::mutex reload_mutex_;
    std::map<std::string, SyncProfile> known_profiles_;
    // Set once by follow_profiles_file; stopped first at shutdown. After the
    // services it drives, so that it ends before them.
    std::mutex follow_mutex_;
    std::unique_ptr<FileChangeWatch> profiles_watch_;

    // Guarded by mutex_: the duplicate check, the engine's creation and its
    // insertion are one step, so a lookup never finds a profile without its
    // engine.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SyncEngine>> active_syncs_;
    bool shut_down_ = false;
    bool stopping_ = false;  // begin_shutdown() was called
    std::shared_ptr<const SyncNotifier> notifier_;  // replaced whole by reload_notifier

    // Quick syncs in flight; joined at shutdown.
    std::mutex quick_mutex_;
    std::vector<std::jthread> quick_syncs_;
};

}  // namespace tw
