#include "core/bandwidth_limiter.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace tw {
namespace {

// Waiting in short steps leaves the bucket to other workers in between and
// notices their refills quickly.
constexpr double MAX_STEP = 0.1;
// A shortfall of a fraction of a byte would ask for a sleep shorter than any
// clock advances by; one millisecond costs at most a millisecond's worth of rate.
constexpr double MIN_STEP = 0.001;

class SteadyClock final : public BandwidthLimiter::Clock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
};

}  // namespace

BandwidthLimiter::BandwidthLimiter(std::int64_t bytes_per_second, std::shared_ptr<Clock> clock)
    : rate_(bytes_per_second),
      capacity_(2.0 * static_cast<double>(std::max<std::int64_t>(bytes_per_second, 0))),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {
    if (rate_ > 0) {
        // Starts with one second's worth so the first transfer does not stall.
        tokens_ = static_cast<double>(rate_);
        last_refill_ = clock_->now();
    }
}

void BandwidthLimiter::consume(std::int64_t bytes) {
    if (rate_ <= 0 || bytes <= 0) {
        return;
    }
    auto remaining = static_cast<double>(bytes);
    while (remaining > 0) {
        const double part = std::min(remaining, capacity_);
        take(part);
        remaining -= part;
    }
}

void BandwidthLimiter::take(double bytes) {
    const auto rate = static_cast<double>(rate_);
    std::unique_lock lock(mutex_);
    refill();
    while (bytes > tokens_) {
        const double wait = (bytes - tokens_) / rate;
        lock.unlock();
        clock_->sleep(std::clamp(wait, MIN_STEP, MAX_STEP));
        lock.lock();
        refill();
    }
    tokens_ -= bytes;
}

void BandwidthLimiter::refill() {
    const double now = clock_->now();
    const double elapsed = std::max(now - last_refill_, 0.0);
    tokens_ = std::min(tokens_ + elapsed * static_cast<double>(rate_), capacity_);
    last_refill_ = now;
}

}  // namespace tw
