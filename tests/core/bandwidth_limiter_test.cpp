#include "core/bandwidth_limiter.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

// Time that moves only when someone sleeps (or the test skips ahead), so the
// token arithmetic can be checked exactly.
class FakeClock final : public BandwidthLimiter::Clock {
public:
    double now() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        return now_;
    }
    void sleep(double seconds) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(seconds);
            hook = std::exchange(on_first_sleep_, nullptr);
        }
        if (hook) {
            hook();
        }
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }

    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }
    // Runs inside the next sleep, before the time moves on.
    void on_first_sleep(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_first_sleep_ = std::move(hook);
    }
    double slept() const {
        std::lock_guard lock(mutex_);
        return std::accumulate(sleeps_.begin(), sleeps_.end(), 0.0);
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    mutable std::mutex mutex_;
    double now_ = 1000.0;
    int reads_ = 0;
    std::vector<double> sleeps_;
    std::function<void()> on_first_sleep_;
};

class BandwidthLimiterTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    BandwidthLimiter limiter_{MiB, clock_};
};

TEST_F(BandwidthLimiterTest, StartsWithOneSecondOfBudget) {
    limiter_.consume(MiB);
    EXPECT_TRUE(clock_->sleeps().empty());

    limiter_.consume(MiB);
    EXPECT_NEAR(clock_->slept(), 1.0, 0.002);
    for (double step : clock_->sleeps()) {
        EXPECT_LE(step, 0.1);
    }
}

TEST_F(BandwidthLimiterTest, IdleTimeSavesAtMostTwoSeconds) {
    limiter_.consume(MiB);
    clock_->advance(10.0);
    limiter_.consume(2 * MiB);
    EXPECT_TRUE(clock_->sleeps().empty());

    limiter_.consume(MiB / 2);
    EXPECT_NEAR(clock_->slept(), 0.5, 0.002);
}

TEST_F(BandwidthLimiterTest, RequestLargerThanTheBucketIsServedInParts) {
    limiter_.consume(10 * MiB);
    // Ten seconds' worth less the one second the bucket started with.
    EXPECT_NEAR(clock_->slept(), 9.0, 0.01);
}

TEST(BandwidthLimiterUnlimitedTest, NeverWaitsNorReadsTheClock) {
    for (const std::int64_t rate : {std::int64_t{0}, std::int64_t{-1}}) {
        const auto clock = std::make_shared<FakeClock>();
        BandwidthLimiter limiter(rate, clock);
        limiter.consume(1024 * MiB);
        limiter.consume(1024 * MiB);
        EXPECT_EQ(clock->reads(), 0) << rate;
        EXPECT_TRUE(clock->sleeps().empty()) << rate;
        EXPECT_EQ(limiter.rate(), rate);
    }
}

TEST_F(BandwidthLimiterTest, OthersDrawOnTheBucketWhileOneSleeps) {
    // A small request from another worker is served from the tokens left while
    // the first worker sleeps; it would hang if the sleeper held the lock.
    std::future<void> other;
    clock_->on_first_sleep([&] {
        other = std::async(std::launch::async, [&] { limiter_.consume(MiB / 2); });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    });
    limiter_.consume(2 * MiB);
    other.get();
    // 2.5 MiB asked for in all, of which the bucket held 1 MiB at the start.
    EXPECT_NEAR(clock_->slept(), 1.5, 0.002);
}

TEST(BandwidthLimiterThreadsTest, SharedBucketNeverOverdraws) {
    // Real clock and real threads. Whatever the interleaving, no more can pass
    // than the starting budget plus what the elapsed time earned.
    constexpr std::int64_t rate = 8 * MiB;
    constexpr std::int64_t chunk = 256 * 1024;
    constexpr int chunks_per_worker = 20;
    const auto started = std::chrono::steady_clock::now();
    BandwidthLimiter limiter(rate);

    std::vector<std::int64_t> consumed(2, 0);
    {
        std::vector<std::jthread> workers;
        for (std::size_t w = 0; w < consumed.size(); ++w) {
            workers.emplace_back([&, w] {
                for (int i = 0; i < chunks_per_worker; ++i) {
                    limiter.consume(chunk);
                    consumed[w] += chunk;
                }
            });
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const std::int64_t total = consumed[0] + consumed[1];
    EXPECT_EQ(total, 2 * chunks_per_worker * chunk);
    EXPECT_LE(static_cast<double>(total), static_cast<double>(rate) * (1.0 + elapsed));
}

}  // namespace
}  // namespace tw
