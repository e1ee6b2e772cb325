/*
 * Tracks one RunSnapshot per profile on the interface thread, built from the bus events of every
 * run it hears about, whether the run is its own or one it follows. start() launches
 * app_.run_sync_for_profile on a jthread per profile, and a shared Handle passes stop requests and
 * the live engine between that thread and stop(). The worker ends by emitting RUN_RETURNED, which
 * joins the thread and settles any run whose end event never came. Bulk-delete questions go from
 * the worker to the interface thread through promises. touch() and flush() merge many changes into
 * one `changed` signal per profile.
 */
#include "gui/bridge/run_controller.h"

#include <cmath>
#include <exception>

#include <QWidget>

#include "core/progress_events.h"
#include "core/sync_engine.h"
#include "gui/i18n/language.h"
#include "services/app.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw::gui {

namespace {

QString qstr(const std::string& s) { return QString::fromStdString(s); }

std::string num(std::int64_t n) { return std::to_string(n); }

// The payload of RUN_RETURNED: what the starter's call gave back.
EventData returned_payload(const std::string& profile_id, const std::optional<SyncResult>& result,
                           const std::string& error) {
    // "ran" tells whether the call returned a result. "error" is empty unless it threw.
    // on_returned reads exactly these keys.
    EventData data{{"profile_id", profile_id}, {"ran", result.has_value()}, {"error", error}};
    if (result) {
        data["ended"] = progress::RunEnded::of(*result).to_data();
    }
    return data;
}

// Checks run in order; for example, with 2 errors and nothing copied or deleted the outcome is
// FAILED, with 2 errors and 5 copied it is WARNING, and with no errors but 1 held deletion it is
// also WARNING.
RunOutcome outcome_of(const progress::RunEnded& ended) {
    if (ended.cancelled()) {
        return RunOutcome::CANCELLED;
    }
    const bool changed_nothing = ended.copied == 0 && ended.deleted == 0;
    if (ended.status == "failed" || (ended.errors > 0 && changed_nothing)) {
        return RunOutcome::FAILED;
    }
    if (ended.status != "success" || ended.errors > 0 || ended.deletions_held > 0) {
        return RunOutcome::WARNING;
    }
    return RunOutcome::SUCCESS;
}

}  // namespace

QString format_duration(double seconds) {
    // Fractions are cut off and negative values become 0. For example, 125 s gives "2m 5s" and
    // 3725 s gives "1h 2m": 3725/3600 = 1 and (3725%3600)/60 = 2. Seconds are dropped above an
    // hour.
    const long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
    if (s < 60) {
        return QStringLiteral("%1s").arg(s);
    }
    if (s < 3600) {
        return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
    }
    return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
}

QString outcome_text(const RunSnapshot& run) {
    QString line;
    switch (run.outcome) {
    // NONE gives an empty string, which log() skips. REFUSED returns early, so it never gets the
    // held-deletions suffix.
    case RunOutcome::NONE: return {};
    case RunOutcome::SUCCESS: line = text("run.done", {{"copied", num(run.copied)}}); break;
    case RunOutcome::WARNING:
        line = run.errors > 0 ? text("run.done_warning", {{"copied", num(run.copied)}, {"errors", num(run.errors)}})
                              : text("run.done", {{"copied", num(run.copied)}});
        break;
    case RunOutcome::FAILED:
        // A missing error falls back to the generic text, and the error is cut to 80 characters so
        // one line stays short.
        line = text("run.failed", {{"error", (run.error.isEmpty() ? text("run.unknown_error") : run.error)
                                                 .left(80)
                                                 .toStdString()}});
        break;
    case RunOutcome::CANCELLED:
        line = text("run.cancelled", {{"done", num(run.files_done)}, {"total", num(run.files_planned)}});
        break;
    case RunOutcome::REFUSED: return text("run.refused");
    }
    if (run.deletions_held > 0) {
        line += text("run.held", {{"count", num(run.deletions_held)}});
    }
    return line;
}

QString progress_text(const RunSnapshot& run) {
    // Checks run in order: stopping wins over everything, then "starting" until the source scan is
    // reported, then the scan count until some target has reported its plan, then the percentage.
    if (run.phase == RunPhase::STOPPING) {
        return text("run.stopping");
    }
    if (run.phase == RunPhase::STARTING || (run.phase == RunPhase::RUNNING && !run.scanned_source)) {
        return text("sync.starting");
    }
    if (run.phase == RunPhase::RUNNING && run.files_planned == 0) {
        return text("run.analysing", {{"count", num(run.scanned)}});
    }
    if (run.phase == RunPhase::RUNNING) {
        // The percentage is floored, so it shows 100 only when the fraction itself reaches 1.
        return text("run.progress", {{"percent", num(static_cast<std::int64_t>(std::floor(run.fraction() * 100)))},
                                     {"done", num(run.files_done)},
                                     {"total", num(run.files_planned)}});
    }
    return outcome_text(run);
}

QString outcome_tone(const RunSnapshot& run) {
    // Any active run is "info" whatever its outcome field holds. NONE falls through to "muted".
    if (run.active()) {
        return QStringLiteral("info");
    }
    switch (run.outcome) {
    case RunOutcome::SUCCESS: return QStringLiteral("success");
    case RunOutcome::WARNING:
    case RunOutcome::CANCELLED:
    case RunOutcome::REFUSED: return QStringLiteral("warning");
    case RunOutcome::FAILED: return QStringLiteral("error");
    case RunOutcome::NONE: break;
    }
    return QStringLiteral("muted");
}

RunController::RunController(App& app, QObject* parent)
    : QObject(parent), app_(app), bus_(EventBus::instance()), prompter_(std::make_shared<Prompter>(&app)) {
    subscribe();
}

// Order matters here. Unsubscribing comes first so no event reaches a half-destroyed controller.
// Waiting questions are then answered false, and closing_ makes later asks return false at once,
// so no worker stays blocked in future.get(). Engines are cancelled next, and only then are the
// jthreads joined.
RunController::~RunController() {
    for (const auto& [type, id] : subscriptions_) {
        bus_->unsubscribe(type, id);
    }
    {
        std::lock_guard lock(questions_mutex_);
        closing_ = true;
        for (auto& question : questions_) {
            try {
                question->set_value(false);
            } catch (const std::future_error&) {
                // Answered already.
            }
        }
        questions_.clear();
    }
    for (auto& [id, handle] : handles_) {
        std::lock_guard lock(handle->mutex);
        handle->stop = true;
        if (handle->engine) {
            handle->engine->cancel();
        }
    }
    workers_.clear();  // joins
}

void RunController::set_prompter(std::shared_ptr<Prompter> prompter) {
    // Passing null restores a fresh default prompter instead of leaving none.
    prompter_ = prompter ? std::move(prompter) : std::make_shared<Prompter>(&app_);
}

void RunController::subscribe() {
    for (EventType type : {EventType::SYNC_STARTED, EventType::SCAN_COMPLETED, EventType::SYNC_TOTAL_SIZE,
                           EventType::SYNC_PROGRESS, EventType::SYNC_FILE_STARTED, EventType::SYNC_FILE_DONE,
                           EventType::SYNC_TARGET_DONE, EventType::SYNC_COMPLETED, EventType::SYNC_ERROR,
                           EventType::STATUS_UPDATE, EventType::RUN_RETURNED}) {
        // Each subscription uses this as its context. The returned ids are kept so the destructor
        // can unsubscribe them.
        subscriptions_.emplace_back(type, bus_->subscribe(type, [this](const Event& e) { on_event(e); }, this));
    }
}

// ---------------------------------------------------------------- commands

bool RunController::start(const SyncProfile& profile) {
    // A profile can have only one run through this controller at a time. A second start while the
    // snapshot is active is refused.
    if (const RunSnapshot* run = snapshot(profile.id); run && run->active()) {
        return false;
    }
    if (auto worker = workers_.find(profile.id); worker != workers_.end()) {
        // Its run ended (the snapshot says so); the thread is returning.
        workers_.erase(worker);
    }
    // The new Handle replaces the map entry. An older worker still holds its own copy of its
    // Handle.
    auto handle = std::make_shared<Handle>();
    handles_[profile.id] = handle;
    RunSnapshot& run = begin_run(profile.id, qstr(profile.name), true);
    // begin_run sets RUNNING, and this overrides it with STARTING. That way on_event treats the
    // engine's SYNC_STARTED as this start, and drops other events until it arrives.
    run.phase = RunPhase::STARTING;
    log(profile.id, text("run.log_started", {{"profile", profile.name}, {"targets", num(static_cast<std::int64_t>(
                                                                                      profile.active_targets().size()))}}));
    Q_EMIT run_started(qstr(profile.id));

    // The worker holds what it needs by value and reaches the controller only
    // through the bus and posted calls.
    workers_[profile.id] = std::jthread([this, profile, handle, bus = bus_] {
        std::optional<SyncResult> result;
        std::string error;
        try {
            result = app_.run_sync_for_profile(
                profile, false,
                [this, id = profile.id](const std::string& message, int count) {
                    // This blocks the worker thread until the interface thread answers, or until
                    // the controller closes.
                    return ask_bulk_delete(id, message, count);
                },
                [handle](const std::shared_ptr<SyncEngine>& engine) {
                    // The engine is stored so that stop() can cancel it. If stop() came before the
                    // engine existed, the flag is already set and the engine is cancelled as soon
                    // as it appears. Checking both under one mutex closes that gap.
                    std::lock_guard lock(handle->mutex);
                    handle->engine = engine;
                    if (handle->stop) {
                        engine->cancel();
                    }
                });
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            // A non-standard exception still gives a non-empty error, so on_returned ends the run
            // as failed.
            error = "?";
        }
        {
            std::lock_guard lock(handle->mutex);
            // The engine is cleared so that a later stop() does not cancel an engine that has
            // already finished.
            handle->engine.reset();
        }
        // This is emitted on every path, success or failure, so on_returned always gets to join
        // the thread and drop the handle.
        bus->emit(EventType::RUN_RETURNED, returned_payload(profile.id, result, error));
    });
    touch(profile.id);
    return true;
}

void RunController::stop(const std::string& profile_id) {
    auto it = runs_.find(profile_id);
    // Unknown, ended or already-stopping runs are ignored, so repeated clicks do nothing.
    if (it == runs_.end() || !it->second.active() || it->second.phase == RunPhase::STOPPING) {
        return;
    }
    it->second.phase = RunPhase::STOPPING;
    bool reached = false;
    // For its own run, the controller sets the flag and cancels the engine if there is one;
    // without an engine, the engine callback in start() cancels it later. Followed runs are
    // cancelled through the engine the App reports as active.
    if (auto handle = handles_.find(profile_id); handle != handles_.end() && it->second.own) {
        std::lock_guard lock(handle->second->mutex);
        handle->second->stop = true;
        if (handle->second->engine) {
            handle->second->engine->cancel();
        }
        reached = true;
    }
    if (!reached) {
        if (auto engine = app_.active_engine(profile_id)) {
            engine->cancel();
        }
    }
    log(profile_id, text("run.stopping"));
    touch(profile_id);
}

void RunController::follow_if_running(const SyncProfile& profile) {
    if (const RunSnapshot* run = snapshot(profile.id); run && run->active()) {
        return;
    }
    // Only a run the App reports as active in this process can be followed. Otherwise nothing
    // changes.
    const auto engine = app_.active_engine(profile.id);
    if (!engine) {
        return;
    }
    RunSnapshot& run = begin_run(profile.id, qstr(profile.name), false);
    run.phase = RunPhase::RUNNING;
    const ordered_json stats = engine->stats();
    // Keys missing from stats() read as 0.
    const auto count = [&](const char* key) { return stats.value(key, std::int64_t{0}); };
    run.scanned = count("files_scanned");
    // The source counts as scanned once any file was counted, so progress_text moves past
    // "starting".
    run.scanned_source = run.scanned > 0;
    run.copied = count("files_copied");
    run.deleted = count("files_deleted");
    run.errors = count("errors");
    run.total_bytes = count("total_bytes");
    run.bytes_done = count("bytes_done");
    run.files_done = count("files_done");
    run.files_planned = count("files_total");
    // The engine's start time replaces the one begin_run set, but only when it parses as an ISO
    // date with milliseconds.
    if (auto it = stats.find("start_time"); it != stats.end() && it->is_string()) {
        const QDateTime started = QDateTime::fromString(qstr(it->get<std::string>()), Qt::ISODateWithMs);
        if (started.isValid()) {
            run.started = started;
        }
    }
    log(profile.id, text("run.log_followed"));
    Q_EMIT run_started(qstr(profile.id));
    touch(profile.id);
}

// ---------------------------------------------------------------- reading

const RunSnapshot* RunController::snapshot(const std::string& profile_id) const {
    auto it = runs_.find(profile_id);
    return it == runs_.end() ? nullptr : &it->second;
}

std::vector<std::string> RunController::active_profiles() const {
    std::vector<std::string> ids;
    for (const auto& [id, run] : runs_) {
        if (run.active()) {
            ids.push_back(id);
        }
    }
    return ids;
}

const RunSnapshot* RunController::latest() const {
    // Prefers an active run, the first one the map iteration meets. Otherwise it returns the most
    // recently touched profile's snapshot, or null when there is none.
    for (const auto& [id, run] : runs_) {
        if (run.active()) {
            return &run;
        }
    }
    return snapshot(last_changed_);
}

// ---------------------------------------------------------------- events

RunSnapshot& RunController::begin_run(const std::string& profile_id, const QString& name, bool own) {
    // operator[] creates the entry if it is missing. Assigning a fresh RunSnapshot clears the
    // counters, targets and outcome left by an earlier run.
    RunSnapshot& run = runs_[profile_id];
    run = RunSnapshot{};
    run.profile_id = profile_id;
    run.profile_name = name;
    run.own = own;
    run.phase = RunPhase::RUNNING;
    run.started = QDateTime::currentDateTime();
    return run;
}

void RunController::on_event(const Event& e) {
    const std::string id = e.data.value("profile_id", std::string());
    // Events without a profile id cannot be attributed and are dropped.
    if (id.empty()) {
        return;
    }
    if (e.type == EventType::RUN_RETURNED) {
        on_returned(e);
        return;
    }
    auto it = runs_.find(id);
    if (e.type == EventType::SYNC_STARTED) {
        const auto started = progress::RunStarted::from(e.data);
        if (it != runs_.end() && it->second.phase == RunPhase::STARTING) {
            // Our own start has begun.
            it->second.phase = RunPhase::RUNNING;
            it->second.profile_name = qstr(started.profile_name);
        } else if (it != runs_.end() && it->second.phase == RunPhase::STOPPING && it->second.own) {
            // Stopped before it began: the engine has the stop already.
        } else if (it == runs_.end() || !it->second.active()) {
            begin_run(id, qstr(started.profile_name), false);
            log(id, text("run.log_started", {{"profile", started.profile_name}, {"targets", num(started.targets)}}));
            Q_EMIT run_started(qstr(id));
        }
        touch(id);
        return;
    }
    // Events of a run this controller has not seen begin (it ended, or the
    // window opened during it) are not folded into an old snapshot.
    if (it == runs_.end() || !it->second.active() || it->second.phase == RunPhase::STARTING) {
        return;
    }
    RunSnapshot& run = it->second;
    switch (e.type) {
    case EventType::SCAN_COMPLETED: {
        run.scanned = progress::ScanCompleted::from(e.data).count;
        run.scanned_source = true;
        log(id, text("run.log_scanned", {{"count", num(run.scanned)}}));
        break;
    }
    case EventType::SYNC_TOTAL_SIZE: {
        run.total_bytes = progress::TotalSize::from(e.data).total_bytes;
        log(id, text("run.log_total", {{"size", format_size(run.total_bytes)}}));
        break;
    }
    case EventType::SYNC_PROGRESS: {
        const auto position = progress::Position::from(e.data);
        // operator[] creates the target snapshot the first time a target reports.
        TargetSnapshot& target = run.targets[position.target_index];
        // A report with files_done == 0 carries a plan, and the run total is then summed again
        // over all targets. For example, plans of 10 and 5 give files_planned 15.
        if (position.files_done == 0) {
            // A target learnt its plan.
            target.planned = position.files_total;
            run.files_planned = 0;
            for (const auto& [index, t] : run.targets) {
                run.files_planned += t.planned;
            }
        }
        // Workers of one target report in any order; the furthest counts.
        target.position = std::max(target.position, position.files_done);
        break;
    }
    case EventType::SYNC_FILE_STARTED: {
        const auto started = progress::FileStarted::from(e.data);
        run.current_files.push_back(qstr(started.file));
        // Only the newest CURRENT_FILES names are kept; the oldest are dropped first.
        while (run.current_files.size() > RunSnapshot::CURRENT_FILES) {
            run.current_files.pop_front();
        }
        break;
    }
    case EventType::SYNC_FILE_DONE: {
        const auto done = progress::FileDone::from(e.data);
        const QString file = qstr(done.file);
        // A file already pushed out of the window is simply not found, but it still counts below.
        if (auto pos = std::find(run.current_files.begin(), run.current_files.end(), file);
            pos != run.current_files.end()) {
            run.current_files.erase(pos);
        }
        // files_done counts every finished file whatever its status. Bytes and copy counts follow
        // only for "done".
        ++run.files_done;
        TargetSnapshot& target = run.targets[done.target_index];
        if (done.status == "done") {
            run.bytes_done += done.bytes;
            // "done" files with any other action add bytes but no count.
            if (done.action == "copy" || done.action == "update") {
                ++run.copied;
                ++target.copied;
                target.bytes += done.bytes;
            } else if (done.action == "delete") {
                ++run.deleted;
                ++target.deleted;
            }
        } else if (done.status == "failed") {
            ++run.errors;
            ++target.errors;
        }
        if (done.speed > 0) {
            run.speeds.push_back(done.speed);
            // Only the latest SPEED_SAMPLES speeds are kept.
            while (run.speeds.size() > RunSnapshot::SPEED_SAMPLES) {
                run.speeds.pop_front();
            }
        }
        break;
    }
    case EventType::SYNC_TARGET_DONE: {
        const auto done = progress::TargetDone::from(e.data);
        TargetSnapshot& target = run.targets[done.target_index];
        target.done = true;
        target.label = qstr(done.label);
        target.status = done.status;
        // The target's own totals replace the counts built up from file events.
        target.copied = done.copied;
        target.deleted = done.deleted;
        target.errors = done.errors;
        target.bytes = done.bytes;
        target.deletions_held = done.deletions_held;
        target.reasons.clear();
        for (const std::string& reason : done.reasons) {
            target.reasons.push_back(qstr(reason));
        }
        // The index is shown counting from 1.
        log(id, text("run.log_target", {{"index", num(done.target_index + 1)},
                                        {"copied", num(done.copied)},
                                        {"size", format_size(done.bytes)},
                                        {"errors", num(done.errors)}}));
        break;
    }
    case EventType::SYNC_ERROR: {
        const auto error = progress::RunError::from(e.data);
        if (error.target_index) {
            TargetSnapshot& target = run.targets[*error.target_index];
            // A target keeps at most REASONS_SHOWN reasons. The run keeps only the first error it
            // sees.
            if (target.reasons.size() < progress::REASONS_SHOWN) {
                target.reasons.push_back(qstr(error.error));
            }
        }
        if (run.error.isEmpty()) {
            run.error = qstr(error.error);
        }
        log(id, text("run.log_error", {{"error", error.error}}));
        break;
    }
    case EventType::STATUS_UPDATE: {
        const auto notice = progress::Notice::from(e.data);
        // Only warnings reach the log; other notices are dropped.
        if (notice.warning) {
            log(id, QStringLiteral("⚠ ") + qstr(notice.message));
        }
        break;
    }
    // end_run flushes and emits run_finished itself. The touch below only queues one more
    // `changed`.
    case EventType::SYNC_COMPLETED: end_run(run, progress::RunEnded::from(e.data)); break;
    default: return;
    }
    touch(id);
}

void RunController::end_run(RunSnapshot& run, const progress::RunEnded& ended) {
    run.phase = RunPhase::ENDED;
    run.outcome = outcome_of(ended);
    if (!ended.profile_name.empty()) {
        run.profile_name = qstr(ended.profile_name);
    }
    // The end event's totals replace everything counted live.
    run.copied = ended.copied;
    run.deleted = ended.deleted;
    run.errors = ended.errors;
    run.bytes_done = ended.bytes;
    run.deletions_held = ended.deletions_held;
    run.files_done = ended.files_done;
    run.files_planned = ended.files_total;
    run.duration = ended.duration;
    if (!ended.error.empty()) {
        run.error = qstr(ended.error);
    }
    for (const progress::TargetDone& done : ended.targets) {
        if (done.target_index < 0) {
            continue;  // the source's check: its reason is the run's error
        }
        TargetSnapshot& target = run.targets[done.target_index];
        target.done = true;
        target.label = qstr(done.label);
        target.status = done.status;
        target.copied = done.copied;
        target.deleted = done.deleted;
        target.errors = done.errors;
        target.bytes = done.bytes;
        target.deletions_held = done.deletions_held;
        // Reasons already gathered from SYNC_ERROR stay unless the end event brings its own.
        if (!done.reasons.empty()) {
            target.reasons.clear();
            for (const std::string& reason : done.reasons) {
                target.reasons.push_back(qstr(reason));
            }
        }
    }
    run.current_files.clear();
    log(run.profile_id, outcome_text(run));
    touch(run.profile_id);
    // Whoever hears of the end draws the ended state, not the one before.
    flush();
    Q_EMIT run_finished(qstr(run.profile_id));
}

void RunController::end_without_run(const std::string& profile_id, RunOutcome outcome, const QString& error) {
    // operator[] may create the entry here. Counters from before are kept, so only the phase,
    // outcome and error change.
    RunSnapshot& run = runs_[profile_id];
    run.profile_id = profile_id;
    run.phase = RunPhase::ENDED;
    run.outcome = outcome;
    run.error = error;
    log(profile_id, outcome_text(run));
    touch(profile_id);
    flush();
    Q_EMIT run_finished(qstr(profile_id));
}

void RunController::on_returned(const Event& e) {
    const std::string id = e.data.value("profile_id", std::string());
    if (auto worker = workers_.find(id); worker != workers_.end()) {
        // The thread has emitted its last word and is returning.
        worker->second.join();
        workers_.erase(worker);
    }
    // Dropping the handle ends this controller's link to that run's engine.
    handles_.erase(id);
    auto it = runs_.find(id);
    if (it == runs_.end() || !it->second.active()) {
        return;  // the run's own end came first, as it should
    }
    RunSnapshot& run = it->second;
    const std::string error = e.data.value("error", std::string());
    if (!error.empty()) {
        // A failure around the run (the history could not be opened).
        end_without_run(id, RunOutcome::FAILED, qstr(error));
        return;
    }
    // The payload carries "ended" exactly when a result came back, so a run that returned is ended
    // from its result.
    if (e.data.value("ran", false)) {
        // The run ended without its end event (it never began: the engine's
        // own guard); its result says how.
        if (auto ended = e.data.find("ended"); ended != e.data.end()) {
            end_run(run, progress::RunEnded::from(*ended));
        }
        return;
    }
    // Refused: a run of the profile goes on in this process (the tray, a
    // schedule) — follow it; or in another process, which cannot be followed.
    if (app_.active_engine(id)) {
        run.own = false;
        run.phase = RunPhase::RUNNING;
        log(id, text("run.log_followed"));
        touch(id);
        return;
    }
    // No engine in this process holds the run, so it is shown as refused.
    end_without_run(id, RunOutcome::REFUSED, {});
}

// ---------------------------------------------------------------- questions

bool RunController::ask_bulk_delete(const std::string& profile_id, const std::string& message, int count) {
    // On the engine's worker thread: the question is asked on the interface
    // thread and this thread waits for its answer, or for the controller to go.
    auto answer = std::make_shared<std::promise<bool>>();
    // The promise is shared because both the posted lambda and the destructor may need to answer
    // it.
    std::future<bool> future = answer->get_future();
    {
        std::lock_guard lock(questions_mutex_);
        if (closing_) {
            // Once the controller is closing, no question is asked. False holds the deletions
            // back.
            return false;
        }
        questions_.push_back(answer);
    }
    // Queued onto the interface thread, because message boxes must be shown there.
    QMetaObject::invokeMethod(
        this,
        [this, answer, profile_id, message, count] {
            // If the prompter throws, the answer is false and the deletions are held.
            bool yes = false;
            try {
                const RunSnapshot* run = snapshot(profile_id);
                prompter_->set_subject(profile_id);
                yes = prompter_->allow_bulk_delete(dialog_parent_, run ? run->profile_name : QString(), count,
                                                   qstr(message));
            } catch (const std::exception& e) {
                tw::log::get("gui")->warn("대량 삭제 확인 실패: {}", e.what());
            }
            // Removing the question and answering it happen under the same lock the destructor
            // takes, so only one of them answers. The catch covers the other case.
            std::lock_guard lock(questions_mutex_);
            std::erase(questions_, answer);
            try {
                answer->set_value(yes);
            } catch (const std::future_error&) {
            }
        },
        Qt::QueuedConnection);
    try {
        // The worker blocks here until the answer comes. A promise destroyed without a value reads
        // as false.
        return future.get();
    } catch (const std::future_error&) {
        return false;  // the question was dropped with the controller
    }
}

// ---------------------------------------------------------------- output

void RunController::log(const std::string& profile_id, const QString& line) {
    // Empty lines, such as the outcome text of NONE, never reach the log.
    if (!line.isEmpty()) {
        Q_EMIT log_line(qstr(profile_id), line);
    }
}

void RunController::touch(const std::string& profile_id) {
    last_changed_ = profile_id;
    dirty_.insert(profile_id);
    // Many touches in one pass of the event loop queue a single flush. Each touched profile then
    // gets one `changed`.
    if (!flush_queued_) {
        flush_queued_ = true;
        // After the window's poll has delivered the rest of this drain.
        QMetaObject::invokeMethod(this, &RunController::flush, Qt::QueuedConnection);
    }
}

void RunController::flush() {
    // The flag is cleared and the set swapped before emitting. A touch made inside a slot then
    // queues a new flush instead of being lost.
    flush_queued_ = false;
    std::set<std::string> dirty;
    dirty.swap(dirty_);
    for (const std::string& id : dirty) {
        Q_EMIT changed(qstr(id));
    }
}

}  // namespace tw::gui
