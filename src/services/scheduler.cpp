/*
 * Keeps one in-process job facility and maps sync profiles onto its jobs, handing each due profile
 * to the run function on a worker thread. Every public method that reads or changes the facility
 * takes mutex_. Registration is ignored until start() has created and started the facility, and
 * after stop() the facility object stays allocated until destruction. Registration first drops the
 * profile's earlier jobs by key prefix, then adds new ones according to the schedule type, each
 * job capturing a copy of the profile. reload_schedules() calls the loader outside the lock, then
 * clears and re-registers in separate locked steps.
 */
#include "services/scheduler.h"

#include <chrono>
#include <exception>

#include "utils/event_bus.h"
#include "utils/log.h"

namespace tw {
namespace {

// Looked up once, on first use, and kept in a function-local static.
std::shared_ptr<spdlog::logger> logger() {
    static const auto log = log::get("services.scheduler");
    return log;
}

}  // namespace

SyncScheduler::SyncScheduler(RunFunction run, ProfileLoader loader, std::shared_ptr<SchedulerClock> clock)
    : run_(std::move(run)), loader_(std::move(loader)), clock_(std::move(clock)) {}

SyncScheduler::~SyncScheduler() {
    stop();
    // The facility is moved out under the lock and destroyed after the lock is released, so a run
    // that calls a locking method of this object is not blocked while its thread is joined. Jobs
    // capture this, so the facility must be destroyed before run_ and the other members are.
    std::unique_ptr<JobScheduler> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs = std::move(jobs_);
    }
    // Joins the worker threads once their runs end.
    jobs.reset();
}

void SyncScheduler::start() {
    std::lock_guard lock(mutex_);
    if (started_) {
        return;
    }
    // A facility kept from an earlier stop() is reused instead of replaced.
    if (!jobs_) {
        jobs_ = std::make_unique<JobScheduler>(clock_);
    }
    jobs_->start();
    started_ = true;
    logger()->info("스케줄러 시작");
}

void SyncScheduler::stop() {
    std::lock_guard lock(mutex_);
    if (!started_) {
        return;
    }
    jobs_->shutdown();
    // After this, the table is empty, so a later start() begins with no jobs until profiles are
    // registered again.
    for (const std::string& key : jobs_->job_keys()) {
        jobs_->remove_job(key);
    }
    started_ = false;
    logger()->info("스케줄러 중지");
}

bool SyncScheduler::is_running() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void SyncScheduler::register_profile(const SyncProfile& profile) {
    std::lock_guard lock(mutex_);
    if (!started_ || !profile.is_active) {
        return;
    }
    // Old jobs are removed before the switch, so a profile changed to realtime or manual, or given
    // an invalid interval, is left with no job.
    unregister_prefix(profile.id);
    const ScheduleConfig& schedule = profile.schedule;
    switch (schedule.type) {
        case ScheduleType::INTERVAL: {
            // Zero or negative minutes, e.g. -5, log an error and add no job.
            if (schedule.interval_minutes <= 0) {
                logger()->error("스케줄 간격 오류: {} - {}분", profile.name, schedule.interval_minutes);
                return;
            }
            jobs_->add_job(profile.id, JobTrigger::every(std::chrono::minutes(schedule.interval_minutes)),
                           [this, profile] { run_job(profile); });
            logger()->info("스케줄 등록: {} ({})", profile.name, to_string(schedule.type));
            break;
        }
        case ScheduleType::FIXED_TIME:
            // Each time gets its own key, e.g. "p1_09:30" for profile p1. A time that fails to
            // parse is logged and skipped while the other times are still added.
            for (const std::string& text : schedule.fixed_times) {
                try {
                    jobs_->add_job(profile.id + "_" + text, JobTrigger::daily_at(LocalTimeOfDay::parse(text)),
                                   [this, profile] { run_job(profile); });
                } catch (const std::exception& e) {
                    logger()->error("시간 파싱 오류: {} - {}", text, e.what());
                }
            }
            break;
        case ScheduleType::REALTIME:
        case ScheduleType::MANUAL:
            break;
    }
}

void SyncScheduler::unregister_profile(const std::string& profile_id) {
    std::lock_guard lock(mutex_);
    if (!started_) {
        return;
    }
    unregister_prefix(profile_id);
}

// The caller holds mutex_ and has checked started_, so jobs_ is non-null. An empty prefix matches
// every key.
void SyncScheduler::unregister_prefix(const std::string& prefix) {
    for (const std::string& key : jobs_->job_keys()) {
        if (key.starts_with(prefix)) {
            jobs_->remove_job(key);
        }
    }
}

void SyncScheduler::register_all(const std::vector<SyncProfile>& profiles) {
    // Each register_profile call locks on its own, so jobs can fire between profiles.
    for (const SyncProfile& profile : profiles) {
        if (profile.is_active && profile.schedule.type != ScheduleType::MANUAL) {
            register_profile(profile);
        }
    }
}

void SyncScheduler::unregister_all() {
    std::lock_guard lock(mutex_);
    if (!started_) {
        return;
    }
    unregister_prefix("");
}

std::size_t SyncScheduler::reload_schedules() {
    // is_running() locks only briefly, and the loader then runs without mutex_ held.
    if (!loader_ || !is_running()) {
        return 0;
    }
    const std::vector<SyncProfile> profiles = loader_();
    unregister_all();
    register_all(profiles);
    // The count includes inactive and manual profiles that got no job.
    return profiles.size();
}

std::vector<std::string> SyncScheduler::job_keys() const {
    std::lock_guard lock(mutex_);
    // Before the first start() there is no facility, so the answer is empty.
    return jobs_ ? jobs_->job_keys() : std::vector<std::string>{};
}

std::optional<WallTime> SyncScheduler::next_run_time(const std::string& job_key) const {
    std::lock_guard lock(mutex_);
    return jobs_ ? jobs_->next_run_time(job_key) : std::nullopt;
}

void SyncScheduler::wait_idle() {
    JobScheduler* jobs;
    {
        std::lock_guard lock(mutex_);
        // The wait happens after the lock is released, so running jobs and other callers are not
        // held up by it.
        jobs = jobs_.get();
    }
    if (jobs != nullptr) {
        jobs->wait_idle();
    }
}

void SyncScheduler::run_job(const SyncProfile& profile) {
    logger()->info("스케줄 동기화 시작: {}", profile.name);
    // Published before the run, tagged "scheduler" as its trigger.
    EventBus::instance()->emit(EventType::SYNC_STARTED, EventData{{"profile_id", profile.id},
                                                                  {"profile_name", profile.name},
                                                                  {"trigger", "scheduler"}});
    try {
        run_(profile, true);
    } catch (const std::exception& e) {
        logger()->error("스케줄 동기화 실패: {} - {}", profile.name, e.what());
        EventBus::instance()->emit(EventType::SYNC_ERROR,
                                   EventData{{"profile_id", profile.id}, {"error", e.what()}});
    }
}

}  // namespace tw
