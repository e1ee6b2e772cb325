#pragma once

// What the window knows of one profile's run: folded from the run's events
// by the run controller, drawn by the sync page, the status bar and the tray.
// A value type; interface thread only.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <QDateTime>
#include <QString>

namespace tw::gui {

enum class RunPhase {
    IDLE,      // no run seen since the window opened
    STARTING,  // asked to start; the engine has not begun
    RUNNING,
    STOPPING,  // stop asked; the engine has not ended yet
    ENDED,
};

enum class RunOutcome {
    NONE,       // still going, or never ran
    SUCCESS,
    WARNING,    // done, with errors or held-back deletions
    FAILED,     // the run failed, or it had errors and changed nothing
    CANCELLED,
    REFUSED,    // not started: the profile is being synced elsewhere
};

struct TargetSnapshot {
    QString label;
    bool done = false;
    std::string status;  // of its end: "success", "partial", "failed", "blocked"
    std::int64_t position = 0;
    std::int64_t planned = 0;
    std::int64_t copied = 0;
    std::int64_t deleted = 0;
    std::int64_t errors = 0;
    std::int64_t bytes = 0;
    std::int64_t deletions_held = 0;
    std::vector<QString> reasons;
};

struct RunSnapshot {
    static constexpr std::size_t CURRENT_FILES = 4;
    static constexpr std::size_t SPEED_SAMPLES = 10;

    std::string profile_id;
    QString profile_name;
    RunPhase phase = RunPhase::IDLE;
    RunOutcome outcome = RunOutcome::NONE;
    // Started from this window (its own Start), not by the tray, a schedule
    // or the watcher.
    bool own = false;
    bool scanned_source = false;

    std::int64_t scanned = 0;
    std::int64_t copied = 0;
    std::int64_t deleted = 0;
    std::int64_t errors = 0;
    std::int64_t deletions_held = 0;
    std::int64_t total_bytes = 0;
    std::int64_t bytes_done = 0;
    // Actions finished and planned over all targets.
    std::int64_t files_done = 0;
    std::int64_t files_planned = 0;
    std::map<int, TargetSnapshot> targets;
    std::deque<QString> current_files;
    std::deque<double> speeds;  // bytes per second of the last files
    QDateTime started;
    double duration = 0.0;      // seconds, once ended
    // The first failure of the run, for the status bar and the notice.
    QString error;

    bool active() const {
        return phase == RunPhase::STARTING || phase == RunPhase::RUNNING || phase == RunPhase::STOPPING;
    }
    // 0..1 of the actions; 1 only when every planned action finished.
    double fraction() const {
        return files_planned > 0 ? std::min(1.0, static_cast<double>(files_done) / static_cast<double>(files_planned))
                                 : 0.0;
    }
    double average_speed() const {
        double sum = 0;
        for (double s : speeds) {
            sum += s;
        }
        return speeds.empty() ? 0.0 : sum / static_cast<double>(speeds.size());
    }
    // Seconds left at the recent speed; negative when unknown.
    double seconds_left() const {
        const double speed = average_speed();
        if (speed <= 0 || total_bytes <= bytes_done) {
            return total_bytes > 0 && total_bytes <= bytes_done ? 0.0 : -1.0;
        }
        return static_cast<double>(total_bytes - bytes_done) / speed;
    }
};

}  // namespace tw::gui
