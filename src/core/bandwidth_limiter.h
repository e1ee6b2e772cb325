#pragma once

// Caps the transfer rate of one run with a token bucket shared by every
// worker of every target. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>

#include "transport/rate_limiter.h"

namespace tw {

class BandwidthLimiter final : public RateLimiter {
public:
    // Where time comes from. Implementations must be thread-safe: workers
    // read the time and sleep concurrently.
    struct Clock {
        virtual ~Clock() = default;
        // Monotonic seconds.
        virtual double now() = 0;
        virtual void sleep(double seconds) = 0;
    };

    // A rate of 0 or less means unlimited. A null clock is std::chrono's
    // steady clock with a real sleep.
    explicit BandwidthLimiter(std::int64_t bytes_per_second = 0, std::shared_ptr<Clock> clock = nullptr);

    // Returns once `bytes` may be counted as sent, sleeping while the budget
    // is short. The bucket holds two seconds' worth; a larger request is served
    // in parts of at most that much, so it cannot wait forever. Unlimited
    // limiters return at once without locking.
    void consume(std::int64_t bytes) override;

    std::int64_t rate() const noexcept { return rate_; }

private:
    // Takes `bytes` (no more than the capacity) from the bucket.
    void take(double bytes);
    // Adds the tokens earned since the last refill. Requires mutex_.
    void refill();

    // Constant after construction.
    const std::int64_t rate_;
    const double capacity_;
    const std::shared_ptr<Clock> clock_;

    // Guarded by mutex_. Never held while sleeping.
    std::mutex mutex_;
    double tokens_ = 0.0;
    double last_refill_ = 0.0;
};

}  // namespace tw
