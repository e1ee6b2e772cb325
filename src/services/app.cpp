/*
 * Builds and owns the program's services and is the one path through which runs start, end and are
 * announced. The constructor loads settings and profiles and clears what killed runs left behind.
 * It then starts the scheduler and the file watcher, whose callbacks re-read the saved profile
 * through _current_profile before calling run_sync_for_profile. Each run enters active_syncs_
 * under mutex_ together with a cross-process run lock, leaves the map as soon as it ends, and is
 * then announced by a desktop notice and an e-mail/webhook notice. reload_profiles compares the
 * saved profiles with known_profiles_ and redoes only the jobs, watches and system schedules a
 * change touches, while shutdown runs in two phases: begin_shutdown refuses new runs and cancels
 * running engines, and shutdown waits for them and stops the services.
 */
#include "services/app.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/inflight_journal.h"
#include "platform/platform.h"
#include "services/run_lock.h"
#include "services/startup_entry.h"
#include "services/systemd_timers.h"
#include "services/windows_task_scheduler.h"
#include "services/sync_defaults.h"
#include "transport/factory.h"
#include "transport/ssh/connection_pool.h"
#include "utils/log.h"
#include "version.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("app");
}

// Returns the setting only when the key exists and holds a string; a missing key, or a number,
// null or object under it, gives the fallback, so "log_level": 3 in the file yields "INFO".
std::string setting_text(const ordered_json& settings, const char* key, std::string fallback) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a profile that opts in, is active and is not manual keeps system-scheduled runs;
// _sync_os_schedules removes them from every other touched profile.
bool wants_os_schedule(const SyncProfile& p) {
    return p.schedule.use_os_scheduler && p.is_active && p.schedule.type != ScheduleType::MANUAL;
}

// Only interval and fixed-time profiles get in-process jobs; realtime profiles are left to the
// watcher and manual ones to the user.
bool wants_schedule(const SyncProfile& p) {
    return p.is_active && (p.schedule.type == ScheduleType::INTERVAL || p.schedule.type == ScheduleType::FIXED_TIME);
}

// A realtime profile with a remote source gets neither a watch nor a job here.
bool wants_watch(const SyncProfile& p) {
    return p.is_active && p.schedule.type == ScheduleType::REALTIME && !p.source.is_remote();
}

// Equal apart from what a load fills in afresh (a record without a creation
// time gets the time of the load) and what no run reads.
bool same_profile(SyncProfile a, const SyncProfile& b) {
    // `a` is a by-value copy, so overwriting its fields leaves the caller's profile alone; any
    // other field that differs makes reload_profiles count the profile as changed.
    a.created_at = b.created_at;
    a.last_sync_time = b.last_sync_time;
    return a == b;
}

// Why the run failed, else the first error message of the first failed
// target that has one, else of any target.
std::string first_failure(const SyncResult& result) {
    if (!result.error.empty()) {
        return result.error;
    }
    for (const TargetResult& r : result.target_results) {
        if (r.status == "failed" && !r.error_messages.empty()) {
            return r.error_messages.front();
        }
    }
    // Second pass: targets with another status that still recorded messages; with no message
    // anywhere the result is empty and callers supply their own text.
    for (const TargetResult& r : result.target_results) {
        if (!r.error_messages.empty()) {
            return r.error_messages.front();
        }
    }
    return {};
}

}  // namespace

void note_data_folder(bool quiet) {
    // call_once logs the folder once per process, however many containers are built; only the
    // first call's `quiet` counts, because later calls never run the lambda.
    static std::once_flag noted;
    std::call_once(noted, [quiet] {
        const platform::DataFolder folder = platform::locate_data_folder();
        // The legacy-folder line is logged at info even when quiet, so the note that the older
        // folder stays in use is never hidden.
        if (folder.origin == platform::DataFolder::Origin::HOME_LEGACY) {
            logger()->info("데이터 폴더: {} (이전 빌드가 쓰던 폴더를 옮기지 않고 그대로 씁니다)", folder.path);
        } else {
            logger()->log(quiet ? spdlog::level::debug : spdlog::level::info, "데이터 폴더: {}", folder.path);
        }
    });
}

std::optional<RunNotice> desktop_notice_for(const SyncResult& result) {
    RunNotice notice;
    notice.profile_name = result.profile_name;
    notice.copied = result.total_copied();
    notice.errors = result.total_errors();
    notice.deletions_held = result.total_deletions_held();
    // Cancellation is checked first, so a run cancelled after errors shows the cancelled notice
    // with actions_done of actions_planned, not the error notice.
    if (result.cancelled) {
        notice.kind = RunNotice::Kind::SYNC_CANCELLED;
        notice.shown = sync_cancelled_notice(result.profile_name, result.actions_done, result.actions_planned);
        return notice;
    }
    const std::string status = result.overall_status();
    const bool nothing_done = result.total_copied() == 0 && result.total_deleted() == 0;
    // Errors with nothing copied or deleted count as an error even when the status is not
    // "failed": 3 errors, 0 copied, 0 deleted gives SYNC_ERROR.
    if (status == "failed" || (result.total_errors() > 0 && nothing_done)) {
        notice.kind = RunNotice::Kind::SYNC_ERROR;
        notice.text = first_failure(result);
        // No message anywhere in the result: a fixed fallback text is shown instead of an empty
        // one.
        if (notice.text.empty()) {
            notice.text = "알 수 없는 오류";
        }
        notice.shown = sync_error_notice(result.profile_name, notice.text);
        return notice;
    }
    // Example: status "partial", no counted errors, two of three targets not "success" gives
    // errors = 2 in the complete notice.
    if (status == "partial" && notice.errors == 0) {
        // A target that failed without a counted error still failed.
        notice.errors = static_cast<int>(std::count_if(result.target_results.begin(), result.target_results.end(),
                                                       [](const TargetResult& r) { return r.status != "success"; }));
    }
    // A run that copied nothing, held nothing back and had no errors returns nullopt, so a sync
    // with nothing to do raises no desktop notice.
    if (status == "partial" || notice.errors > 0 || notice.deletions_held > 0 || notice.copied > 0) {
        notice.shown = sync_complete_notice(result.profile_name, notice.copied, notice.errors, notice.deletions_held);
        return notice;
    }
    return std::nullopt;
}

RunReport run_report_for(const SyncResult& result) {
    RunReport report;
    report.profile_name = result.profile_name;
    const std::string status = result.overall_status();
    // "failed" maps to failure; partial, any error, cancellation or held deletions map to warning;
    // anything else is success. A cancelled run with 0 errors is therefore a warning.
    report.status = status == "failed" ? "failure"
                    : (status == "partial" || result.total_errors() > 0 || result.cancelled ||
                       result.total_deletions_held() > 0)
                        ? "warning"
                        : "success";
    report.copied = result.total_copied();
    report.deleted = result.total_deleted();
    report.errors = result.total_errors();
    report.duration = result.duration_seconds();
    // The error text is filled only for a failed run, never for a warning.
    if (status == "failed") {
        report.error = first_failure(result);
    }
    return report;
}

App::App(AppOptions options) : options_(std::move(options)) {
    crash_reporter_ = std::make_unique<CrashReporter>();
    if (options_.install_crash_handler) {
        crash_reporter_->install_handler();
    }
    config_store_ = std::make_unique<ConfigStore>();
    const ordered_json settings = config_store_->load_settings();
    // The command-line level wins over the saved log_level setting, which wins over "INFO".
    sync_logger_ = std::make_unique<SyncLogger>(std::nullopt,
                                                options_.log_level.value_or(setting_text(settings, "log_level", "INFO")));
    note_data_folder();
    // Connections are registered before any scheduler or watcher exists; each run registers them
    // again when it starts.
    TransportFactory::register_ssh_connections(config_store_->load_ssh_connections());
    // Shared because every SyncEngine is handed it too.
    exec_history_ = std::make_shared<ExecutionHistory>();
    // A const notifier is swapped whole by reload_notifier under mutex_, so an announcement in
    // progress keeps its own pointer while a reload replaces the member.
    notifier_ = std::make_shared<const SyncNotifier>(SyncNotifier::from_settings(settings));
    updater_ = std::make_unique<AutoUpdater>(std::string(VERSION), update_check_url(settings));

    // Rows a killed process left "running": no process holds their run lock.
    close_interrupted_runs(*exec_history_, config_store_->data_dir());
    // And the temporary files such a run left in local folders, found through
    // its journal (remote targets: the next mirror run or `cleanup`).
    sweep_inflight(config_store_->data_dir(), [this](const std::string& profile_id) {
        // True when the profile's run lock cannot be taken, which means some process is still
        // running it, so its in-flight files are left alone.
        ProfileRunLock probe(config_store_->data_dir(), profile_id);
        return !probe.try_acquire();
    });

    // A profiles.json that cannot be read leaves the scheduler and the watcher
    // without profiles, not missing: once the file is mended, a reload
    // brings them in.
    std::vector<SyncProfile> profiles;
    // On a read error `profiles` stays empty and so does known_profiles_; the first good
    // reload_profiles then reports every profile as added and starts its jobs and watches.
    try {
        profiles = config_store_->load_profiles();
    } catch (const std::exception& e) {
        logger()->error("프로필을 읽을 수 없음: {}", e.what());
    }
    for (const SyncProfile& p : profiles) {
        known_profiles_.emplace(p.id, p);
    }

    // Jobs and watches keep the profile they were registered with only to
    // know when to run; every run reads the profile again as saved then.
    try {
        scheduler_ = std::make_unique<SyncScheduler>(
            [this](const SyncProfile& registered, bool unattended) {
                // A job that fires after its profile was deleted, deactivated or moved off
                // interval/fixed-time is skipped here, not run with the registered copy.
                if (const auto profile = _current_profile(registered.id, registered.name, Trigger::SCHEDULE)) {
                    run_sync_for_profile(*profile, unattended);
                }
            },
            [this] { return config_store_->load_profiles(); }, options_.clock);
        scheduler_->start();
        scheduler_->register_all(profiles);
        logger()->info("스케줄러 초기화: {}개 프로필 확인", profiles.size());
    } catch (const std::exception& e) {
        logger()->warn("스케줄러 초기화 실패: {}", e.what());
        // With scheduler_ null, every later use checks it, so runs can still be started by hand
        // and by the watcher.
        scheduler_.reset();
    }

    try {
        FileWatcherOptions watch_options;
        watch_options.debounce = options_.watcher_debounce;
        // Lets the watcher see a run of the profile in this process, whatever started it.
        watch_options.is_running = [this](const std::string& id) { return is_running(id); };
        watcher_ = std::make_unique<FileWatcher>(
            [this](const SyncProfile& watched) {
                // Gone or no longer watched: done with, not to be tried again.
                const auto profile = _current_profile(watched.id, watched.name, Trigger::WATCH);
                // False when run_sync_for_profile returned nullopt (already running here or
                // elsewhere, or shutdown begun), so the watcher knows the change is still
                // unhandled.
                return !profile || run_sync_for_profile(*profile, true).has_value();
            },
            watch_options);
        const std::size_t watching = watcher_->start_all(profiles);
        logger()->info("파일 감시 초기화: {}개 감시 중", watching);
    } catch (const std::exception& e) {
        logger()->warn("파일 감시 초기화 실패: {}", e.what());
        watcher_.reset();
    }

    logger()->info("Tarnwick v{} 초기화 완료", VERSION);
}

App::~App() {
    shutdown();
    // Dropped before the watcher and scheduler, because its callback calls reload_profiles, which
    // uses both.
    profiles_watch_.reset();
    // Runs still going use the members below; they end before those do.
    {
        std::lock_guard lock(quick_mutex_);
        // Destroying each std::jthread joins it, so this blocks until every quick sync has
        // returned.
        quick_syncs_.clear();
    }
    watcher_.reset();
    scheduler_.reset();
}

bool App::is_running(const std::string& profile_id) const {
    std::lock_guard lock(mutex_);
    return active_syncs_.contains(profile_id);
}

std::shared_ptr<SyncEngine> App::active_engine(const std::string& profile_id) const {
    std::lock_guard lock(mutex_);
    auto it = active_syncs_.find(profile_id);
    // The returned shared pointer keeps the engine alive after its run leaves the map, for as long
    // as the caller holds it.
    return it == active_syncs_.end() ? nullptr : it->second;
}

std::size_t App::active_count() const {
    std::lock_guard lock(mutex_);
    return active_syncs_.size();
}

std::optional<SyncResult> App::run_sync_for_profile(
    const SyncProfile& profile, bool unattended, ConfirmDeleteFn confirm_delete,
    const std::function<void(const std::shared_ptr<SyncEngine>&)>& on_engine) {
    // The engine's own guard covers this process only; the run lock keeps a
    // command-line run started by the system's scheduler off the same target.
    auto run_lock = std::make_unique<ProfileRunLock>(config_store_->data_dir(), profile.id);
    std::shared_ptr<SyncEngine> engine;
    {
        std::unique_lock lock(mutex_);
        // All four checks are made under mutex_, so two threads cannot both pass for one profile.
        // The run lock is tried last, so it is taken only when the run will really start;
        // otherwise it is released when run_lock goes out of scope at the return.
        if (shut_down_ || stopping_ || active_syncs_.contains(profile.id) || !run_lock->try_acquire()) {
            lock.unlock();
            logger()->warn("이미 동기화 진행 중: {}", profile.name);
            return std::nullopt;
        }
        // Connections edited since start-up are used.
        TransportFactory::register_ssh_connections(config_store_->load_ssh_connections());
        // Engine options are read from the store at each start, so settings saved since start-up
        // apply to the next run.
        engine = std::make_shared<SyncEngine>(profile, exec_history_, sync_engine_options(*config_store_));
        engine->set_unattended(unattended);
        // Only set when given; the scheduler's and the watcher's unattended runs pass none.
        if (confirm_delete) {
            engine->set_confirm_delete_callback(std::move(confirm_delete));
        }
        active_syncs_.emplace(profile.id, engine);
    }
    std::optional<SyncResult> result;
    {
        // The run leaves the map as soon as it has ended, before the notices
        // go out: a start pressed right after its end must find the profile
        // free, not attach to a run that is over.
        struct Release {
            App& app;
            // A reference to profile.id, which outlives the block; the destructor also runs when
            // run() throws, so a throwing run still leaves the map and its error reaches the
            // caller without an announcement.
            const std::string& id;
            ~Release() {
                std::lock_guard lock(app.mutex_);
                app.active_syncs_.erase(id);
            }
        } release{*this, profile.id};
        // The engine is already in the map here, so a caller learning it this way can also find it
        // through active_engine.
        if (on_engine) {
            on_engine(engine);
        }
        result = engine->run();
        // The run lock is given up before Release removes the map entry, so by the time is_running
        // reports false another process can take the profile as well.
        run_lock.reset();
    }
    // Announced outside mutex_; _announce is noexcept and swallows notice failures, so the result
    // is always returned.
    _announce(*result);
    return result;
}

std::optional<SyncProfile> App::_current_profile(const std::string& id, const std::string& name,
                                                 Trigger trigger) const {
    // Read from the store at each call, so every run uses the profile as saved now; QUICK checks
    // only existence and activity.
    std::optional<SyncProfile> profile = config_store_->get_profile(id);
    if (!profile) {
        logger()->info("저장된 프로필에 없어 건너뜀: {}", name);
        return std::nullopt;
    }
    if (!profile->is_active) {
        logger()->info("비활성 프로필이라 건너뜀: {}", profile->name);
        return std::nullopt;
    }
    // Example: a profile switched from realtime to interval while a watched change was pending is
    // skipped here instead of run by the watcher.
    if (trigger == Trigger::WATCH && profile->schedule.type != ScheduleType::REALTIME) {
        logger()->info("실시간 감시 프로필이 아니라 건너뜀: {}", profile->name);
        return std::nullopt;
    }
    if (trigger == Trigger::SCHEDULE && !wants_schedule(*profile)) {
        logger()->info("예약 실행 프로필이 아니라 건너뜀: {}", profile->name);
        return std::nullopt;
    }
    return profile;
}

void App::_announce(const SyncResult& result) noexcept {
    // Two separate try blocks: a failing desktop notice does not stop the e-mail/webhook notice.
    try {
        if (const auto notice = desktop_notice_for(result)) {
            if (options_.desktop_notice) {
                options_.desktop_notice(*notice);
            } else {
                toast_.notify(notice->shown.title, notice->shown.message);
            }
        }
    } catch (const std::exception& e) {
        logger()->debug("데스크톱 알림 실패: {}", e.what());
    }
    try {
        const RunReport report = run_report_for(result);
        if (options_.run_notice) {
            options_.run_notice(report);
        } else {
            std::shared_ptr<const SyncNotifier> notifier;
            {
                std::lock_guard lock(mutex_);
                // Copied under mutex_, then used unlocked, so a slow webhook does not block run
                // starts and a concurrent reload_notifier cannot free the notifier mid-call.
                notifier = notifier_;
            }
            NotificationPayload payload;
            payload.profile_name = report.profile_name;
            payload.status = report.status;
            payload.copied = report.copied;
            payload.deleted = report.deleted;
            payload.errors = report.errors;
            payload.duration_sec = report.duration;
            payload.error_message = report.error;
            notifier->notify_result(std::move(payload));
        }
    } catch (const std::exception& e) {
        logger()->debug("알림 전송 건너뜀: {}", e.what());
    }
}

void App::reload_notifier() {
    // Built before the lock is taken, so reading the settings happens outside mutex_.
    auto rebuilt = std::make_shared<const SyncNotifier>(SyncNotifier::from_settings(config_store_->load_settings()));
    std::lock_guard lock(mutex_);
    notifier_ = std::move(rebuilt);
}

void App::reload_schedules() {
    std::vector<SyncProfile> profiles;
    try {
        profiles = config_store_->load_profiles();
    } catch (const std::exception& e) {
        logger()->error("스케줄 재등록 실패: {}", e.what());
        return;
    }
    if (scheduler_) {
        // Unlike reload_profiles, this restarts every job's period, including jobs whose trigger
        // did not change.
        scheduler_->unregister_all();
        scheduler_->register_all(profiles);
    }
    // Every saved profile counts as touched, so each has its system schedule created, updated or
    // removed according to wants_os_schedule.
    _sync_os_schedules(profiles, {});
    logger()->info("스케줄 재등록 완료");
}

void App::_sync_os_schedules(const std::vector<SyncProfile>& touched, const std::vector<std::string>& removed_ids) {
    // Nothing to do: neither WindowsTaskScheduler nor SystemdTimers is even constructed.
    if (touched.empty() && removed_ids.empty()) {
        return;
    }
    try {
        // On Windows delete_tasks is called unconditionally; elsewhere units are deleted only when
        // exists() reports them.
        if (platform::is_windows()) {
            WindowsTaskScheduler tasks;
            for (const SyncProfile& p : touched) {
                if (wants_os_schedule(p)) {
                    tasks.create_or_update(p);
                } else {
                    tasks.delete_tasks(p.id);
                }
            }
            for (const std::string& id : removed_ids) {
                tasks.delete_tasks(id);
            }
        } else {
            SystemdTimers timers;
            for (const SyncProfile& p : touched) {
                if (wants_os_schedule(p)) {
                    timers.create_or_update(p);
                } else if (timers.exists(p.id)) {
                    timers.delete_units(p.id);
                }
            }
            for (const std::string& id : removed_ids) {
                if (timers.exists(id)) {
                    timers.delete_units(id);
                }
            }
        }
    } catch (const std::exception& e) {
        logger()->warn("Windows 작업 동기화 실패: {}", e.what());
    }
}

ProfileChanges App::reload_profiles() {
    // Held for the whole reload, so the profiles.json watch and a direct caller never compare
    // against known_profiles_ at the same time.
    std::lock_guard reload(reload_mutex_);
    {
        std::lock_guard lock(mutex_);
        // Once shutdown has begun, a reload reports no changes and starts nothing.
        if (shut_down_ || stopping_) {
            return {};
        }
    }
    // A file caught half-written or broken says nothing about what the user
    // wants: everything stays as it is until it reads again.
    std::vector<SyncProfile> profiles;
    try {
        // On damage or a read error known_profiles_ stays as it was, so the next good read is
        // compared with the state from before the damage.
        if (const auto damage = config_store_->profiles_damage()) {
            logger()->warn("프로필 파일을 읽을 수 없어 스케줄과 감시를 그대로 둠: {} ({}행 {}열)", damage->message,
                           damage->line, damage->column);
            return {};
        }
        profiles = config_store_->load_profiles();
    } catch (const std::exception& e) {
        logger()->warn("프로필 파일을 읽을 수 없어 스케줄과 감시를 그대로 둠: {}", e.what());
        return {};
    }
    std::map<std::string, SyncProfile> saved;
    for (SyncProfile& p : profiles) {
        saved.emplace(p.id, std::move(p));
    }

    ProfileChanges changes;
    std::vector<SyncProfile> os_touched;
    // First pass: ids known before but missing from the file are removed, losing their jobs and
    // watches.
    for (const auto& [id, old] : known_profiles_) {
        if (saved.contains(id)) {
            continue;
        }
        changes.removed.push_back(id);
        logger()->info("프로필 삭제: {}", old.name);
        if (scheduler_) {
            scheduler_->unregister_profile(id);
        }
        if (watcher_) {
            watcher_->stop_watching(id);
        }
    }
    for (const auto& [id, p] : saved) {
        const auto known = known_profiles_.find(id);
        const SyncProfile* old = known == known_profiles_.end() ? nullptr : &known->second;
        // same_profile ignores created_at and last_sync_time, so a fresh creation stamp on load or
        // a run's new sync time counts as no change.
        if (old != nullptr && same_profile(*old, p)) {
            continue;
        }
        (old != nullptr ? changes.changed : changes.added).push_back(id);
        if (old != nullptr) {
            logger()->info("프로필 변경: {}", p.name);
        } else {
            logger()->info("프로필 추가: {}", p.name);
        }
        // Only schedule or activity counts here: a profile whose targets alone changed is listed
        // in changes.changed but keeps its job and system schedule untouched.
        const bool when_changed = old == nullptr || old->schedule != p.schedule || old->is_active != p.is_active;
        if (when_changed) {
            os_touched.push_back(p);
        }
        // A job re-registered starts its period again: only a changed
        // trigger does that.
        if (scheduler_ && when_changed) {
            if (wants_schedule(p)) {
                scheduler_->register_profile(p);
            } else {
                scheduler_->unregister_profile(id);
            }
        }
        // A watch begun again drops the change it waits on, so only a
        // different folder or filter begins it again; one that begins runs
        // the profile once, since what happened in the folder meanwhile is
        // unknown.
        if (watcher_) {
            if (!wants_watch(p)) {
                watcher_->stop_watching(id);
            } else if (old == nullptr || !watcher_->is_watching(id) || old->source != p.source ||
                       old->filter_rules != p.filter_rules) {
                if (watcher_->start_watching(p)) {
                    watcher_->run_now(id);
                }
            }
        }
    }
    // Replaced only after every service has been updated from the old map.
    known_profiles_ = std::move(saved);
    _sync_os_schedules(os_touched, changes.removed);
    if (changes.empty()) {
        logger()->debug("프로필 파일 변경 없음");
    } else {
        logger()->info("프로필 파일 변경 반영: 추가 {}개, 삭제 {}개, 변경 {}개", changes.added.size(),
                       changes.removed.size(), changes.changed.size());
    }
    return changes;
}

bool App::follow_profiles_file() {
    // begin_shutdown sets stopping_ before it takes follow_mutex_, so either this sees stopping_
    // and returns, or it installs the watch before begin_shutdown takes the mutex and stops it.
    std::lock_guard follow(follow_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (shut_down_ || stopping_) {
            return false;
        }
    }
    if (profiles_watch_) {
        return true;
    }
    // Watches only profiles.json in the data folder; after profiles_debounce of quiet, the
    // callback reloads.
    auto watch = std::make_unique<FileChangeWatch>(config_store_->data_dir(), std::vector<std::string>{"profiles.json"},
                                                   options_.profiles_debounce, options_.clock,
                                                   [this] { reload_profiles(); });
    if (!watch->start()) {
        logger()->warn("프로필 파일 감시를 시작할 수 없음: 변경은 다시 시작할 때 반영됩니다");
        return false;
    }
    profiles_watch_ = std::move(watch);
    logger()->info("프로필 파일 감시 시작: {}", config_store_->data_dir());
    // An edit between the container's first look and the watch's start.
    reload_profiles();
    return true;
}

std::size_t App::catch_up_watched() {
    if (!watcher_) {
        return 0;
    }
    std::size_t started = 0;
    {
        // Holding reload_mutex_ keeps known_profiles_ from being replaced mid-loop; run_now is
        // asked for every known profile, and only those it reports started are counted.
        std::lock_guard reload(reload_mutex_);
        for (const auto& [id, profile] : known_profiles_) {
            started += watcher_->run_now(id) ? 1 : 0;
        }
    }
    logger()->info("실시간 감시 프로필 {}개 시작 동기화", started);
    return started;
}

void App::set_startup_registry(bool enabled) {
    // executable_path makes the entry start this same binary.
    set_startup_entry(enabled, platform::executable_path());
}

void App::reload_watchers() {
    if (!watcher_) {
        return;
    }
    // Unlike reload_profiles, a read error propagates to the caller, and every watch restarts,
    // dropping the changes it was waiting on.
    const std::vector<SyncProfile> profiles = config_store_->load_profiles();
    watcher_->stop_all();
    watcher_->start_all(profiles);
}

void App::run_quick_sync(const std::string& profile_id) {
    std::lock_guard lock(quick_mutex_);
    // The profile is looked up on the new thread, so the call returns at once; exceptions are
    // logged there, because one escaping a thread would end the process.
    quick_syncs_.emplace_back([this, profile_id] {
        try {
            // The id stands in for the name in the skip log, since the profile may not load.
            if (const auto profile = _current_profile(profile_id, profile_id, Trigger::QUICK)) {
                logger()->info("Quick Sync 시작: {}", profile->name);
                run_sync_for_profile(*profile);
            }
        } catch (const std::exception& e) {
            logger()->error("Quick Sync 실패: {}", e.what());
        }
    });
}

std::size_t App::begin_shutdown() {
    std::vector<std::shared_ptr<SyncEngine>> running;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_ || stopping_) {
            // A repeated call cancels nothing again; it only reports how many runs are still in
            // the map.
            return active_syncs_.size();
        }
        // From here run_sync_for_profile refuses new starts. Engines are copied out so that
        // cancel() runs without mutex_, which each run's Release destructor needs.
        stopping_ = true;
        for (const auto& [id, engine] : active_syncs_) {
            running.push_back(engine);
        }
    }
    logger()->info("Tarnwick 종료 중...");
    // First, so that no reload starts watches or jobs behind the shutdown.
    {
        std::lock_guard follow(follow_mutex_);
        if (profiles_watch_) {
            profiles_watch_->stop();
        }
    }
    if (!running.empty()) {
        logger()->info("진행 중인 동기화 {}개 취소 중...", running.size());
        for (const auto& engine : running) {
            engine->cancel();
        }
    }
    return running.size();
}

void App::shutdown(std::chrono::milliseconds wait) {
    // A second begin_shutdown does nothing; shut_down_ then guards the rest, so a repeated
    // shutdown returns at once.
    begin_shutdown();
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            return;
        }
        shut_down_ = true;
    }
    if (active_count() > 0) {
        // With the default wait of 3000 ms there are 30 checks 100 ms apart, and the loop ends
        // early once active_count() reaches 0.
        const auto check = wait / 30;
        for (int i = 0; i < 30 && active_count() > 0; ++i) {
            std::this_thread::sleep_for(check);
        }
        if (const std::size_t left = active_count(); left > 0) {
            // Runs still going are only warned about here; nothing further stops them.
            logger()->warn("동기화 엔진 {}개가 아직 실행 중 — 강제 종료", left);
        }
    }
    // Each stop has its own try, so a failing scheduler stop still lets the watchers, the
    // connection pool and the logger stop.
    try {
        if (scheduler_) {
            scheduler_->stop();
        }
    } catch (const std::exception&) {
    }
    try {
        if (watcher_) {
            watcher_->stop_all();
        }
    } catch (const std::exception&) {
    }
    // The pool is reset only after the scheduler and watchers, which could start runs using it,
    // have stopped.
    SSHConnectionPool::reset();
    sync_logger_->stop();
}

}  // namespace tw
