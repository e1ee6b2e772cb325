/*
 * Runs the stall watch on its own jthread: loop() wakes every check interval through the Clock,
 * reads the mark through the hooks and tracks when it last changed; stop() ends the wait through
 * the jthread's stop token.
 */
#include "core/stall_monitor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tw {
namespace {

class SteadyClock final : public StallMonitor::Clock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    // The predicate is always false, so the wait ends only on timeout or a stop request; nothing
    // notifies wake_.
    bool wait(double seconds, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
        return !stop.stop_requested();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
};

}  // namespace

StallMonitor::StallMonitor(Settings settings, Hooks hooks, std::shared_ptr<Clock> clock)
    : settings_(settings), hooks_(std::move(hooks)), clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {}

StallMonitor::~StallMonitor() {
    stop();
}

void StallMonitor::start() {
    // Assigning over a running jthread first requests its stop and joins it.
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void StallMonitor::stop() noexcept {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void StallMonitor::loop(std::stop_token stop) {
    ProgressMark last;
    double last_change = clock_->now();
    bool started = false;
    bool warned = false;
    while (clock_->wait(settings_.check_interval_sec, stop)) {
        const ProgressMark mark = hooks_.read_mark();
        const double now = clock_->now();
        if (!started) {
            // A default mark means no progress yet, so no idle time is counted.
            if (mark == ProgressMark{}) {
                continue;
            }
            started = true;
        }
        if (mark != last) {
            last = mark;
            last_change = now;
            warned = false;
            continue;
        }
        const double idle = now - last_change;
        const auto whole = static_cast<std::int64_t>(idle);
        // Tested before the warning: with warn 10 and abort 30, an idle time of 30.4 aborts with
        // 30. When the run is already cancelled, no abort is made and the loop goes on.
        if (idle >= settings_.abort_sec && !hooks_.cancelled()) {
            hooks_.abort(whole, mark);
            return;
        }
        if (idle >= settings_.warn_sec && !warned) {
            warned = true;
            hooks_.warn(whole, mark);
        }
    }
}

}  // namespace tw
