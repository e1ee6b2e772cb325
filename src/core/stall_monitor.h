#pragma once

// Watches a run for transfers that stopped moving: every check interval it
// compares the run's progress mark with the last one; a mark unchanged for
// the warning period is reported once, one unchanged for the abort period
// ends the watch with an abort (the engine then cancels the run). Nothing is
// judged before the first progress, so scanning and planning never count as
// a stall.
//
// Time comes from a Clock, so tests drive it instead of sleeping. start() and
// stop() belong to the run's thread; the callbacks run on the monitor's own
// thread and must be thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/progress_reporter.h"

namespace tw {

class StallMonitor {
public:
    struct Clock {
        virtual ~Clock() = default;
        // Monotonic seconds.
        virtual double now() = 0;
        // Waits `seconds`; false when `stop` was requested meanwhile.
        virtual bool wait(double seconds, std::stop_token stop) = 0;
    };

    struct Settings {
        double warn_sec = 0;
        double abort_sec = 0;
        double check_interval_sec = 0;
    };

    struct Hooks {
        std::function<ProgressMark()> read_mark;
        // The run was cancelled already: no abort is due.
        std::function<bool()> cancelled;
        // (whole seconds without progress, the mark)
        std::function<void(std::int64_t, const ProgressMark&)> warn;
        std::function<void(std::int64_t, const ProgressMark&)> abort;
    };

    // A null clock is std::chrono's steady clock with a real wait.
    StallMonitor(Settings settings, Hooks hooks, std::shared_ptr<Clock> clock = nullptr);
    ~StallMonitor();
    StallMonitor(const StallMonitor&) = delete;
    StallMonitor& operator=(const StallMonitor&) = delete;

    void start();
    // Waits for the monitor's thread to end; harmless when not started.
    void stop() noexcept;

private:
    void loop(std::stop_token stop);

    // Constant after construction.
    const Settings settings_;
    const Hooks hooks_;
    const std::shared_ptr<Clock> clock_;

    // Owned by the thread that calls start() and stop().
    std::jthread thread_;
};

}  // namespace tw
