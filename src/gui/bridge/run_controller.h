#pragma once

// One per window: starts, stops and follows the runs of every profile, and
// asks the bulk-delete question. The sync page, the status bar and the tray
// draw from its snapshots; none of them reads the engine or an event payload.
//
// It decodes each bus event once (the window drains the bus on a timer) and
// folds it into the snapshot of the event's profile; a burst of events gives
// one changed() per profile after the drain. Its own starts run on worker
// threads; a worker learns the engine before the run begins, so a stop is
// never lost, and its return follows the run's own events on the bus, so an
// end is never decided twice or early. Nothing here polls.
//
// Interface thread only, except the worker threads it owns, which touch the
// run handles (mutex-guarded) and post everything else.

#include <map>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "gui/bridge/prompter.h"
#include "gui/bridge/run_snapshot.h"
#include "models/sync_profile.h"
#include "utils/event_bus.h"

class QWidget;

namespace tw {
class App;
class SyncEngine;
namespace progress {
struct RunEnded;
}
}  // namespace tw

namespace tw::gui {

class RunController : public QObject {
    Q_OBJECT
public:
    explicit RunController(App& app, QObject* parent = nullptr);
    // Cancels the runs this controller started and waits for their workers;
    // a question still open is answered no.
    ~RunController() override;

    void set_prompter(std::shared_ptr<Prompter> prompter);
    // The window questions are shown over.
    void set_dialog_parent(QWidget* parent) { dialog_parent_ = parent; }

    // Starts a run of the profile on a worker. False when a run of it is
    // going, starting or ending here (Start must never attach to a run that
    // is ending).
    bool start(const SyncProfile& profile);
    // Asks the profile's run to stop; it ends at the next file boundary, and
    // its snapshot stays STOPPING until then.
    void stop(const std::string& profile_id);
    // Follows a run of the profile already going in this process (one the
    // tray or a schedule started before the window looked).
    void follow_if_running(const SyncProfile& profile);

    // Null when no run of the profile was seen.
    const RunSnapshot* snapshot(const std::string& profile_id) const;
    // Profiles with a run starting, going or stopping.
    std::vector<std::string> active_profiles() const;
    // The run to show where only one fits (status bar, tray): an active
    // run, else the one that changed last.
    const RunSnapshot* latest() const;

Q_SIGNALS:
    // The profile's snapshot changed; at most once per drain of the bus.
    void changed(const QString& profile_id);
    void run_started(const QString& profile_id);
    // The run ended; the snapshot holds its outcome.
    void run_finished(const QString& profile_id);
    // A line for the page's short log, in the current language.
    void log_line(const QString& profile_id, const QString& line);

private:
    // What a worker and the interface thread share about one own run.
    struct Handle {
        std::mutex mutex;
        std::shared_ptr<SyncEngine> engine;
        bool stop = false;
    };

    void subscribe();
    void on_event(const Event& e);
    RunSnapshot& begin_run(const std::string& profile_id, const QString& name, bool own);
    void end_run(RunSnapshot& run, const progress::RunEnded& ended);
    void end_without_run(const std::string& profile_id, RunOutcome outcome, const QString& error);
    void on_returned(const Event& e);
    bool ask_bulk_delete(const std::string& profile_id, const std::string& message, int count);
    void log(const std::string& profile_id, const QString& line);
    void touch(const std::string& profile_id);
    void flush();

    App& app_;
    std::shared_ptr<EventBus> bus_;
    std::vector<std::pair<EventType, SubscriptionId>> subscriptions_;
    std::shared_ptr<Prompter> prompter_;
    QPointer<QWidget> dialog_parent_;

    std::map<std::string, RunSnapshot> runs_;
    std::string last_changed_;
    std::map<std::string, std::shared_ptr<Handle>> handles_;  // own runs, by profile
    std::map<std::string, std::jthread> workers_;              // by profile
    std::set<std::string> dirty_;
    bool flush_queued_ = false;

    // Questions waiting for the interface thread; answered no when the
    // controller goes.
    std::mutex questions_mutex_;
    std::vector<std::shared_ptr<std::promise<bool>>> questions_;
    bool closing_ = false;  // guarded by questions_mutex_
};

// The end state as one line, in the current language: "✓ 완료 — 169개",
// "취소됨 — 169/300", "✗ 실패 — {reason}" and so on; empty while running.
QString outcome_text(const RunSnapshot& run);
// The running state as one line: "동기화 중 — 42% (126/300)" or what the
// run is doing before it knows its plan.
QString progress_text(const RunSnapshot& run);
// The tone a label takes for the run: "success", "warning", "error", "info" or "muted".
QString outcome_tone(const RunSnapshot& run);
// "59s", "1m 1s", "1h 2m": seconds truncated to a whole number.
QString format_duration(double seconds);

}  // namespace tw::gui
