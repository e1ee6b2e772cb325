#pragma once

// A fixed set of worker threads over one FIFO of tasks: the engine's
// target-scan pool, per-target pools and per-target action pools.
// Thread-safe. Destruction runs what is still queued, then joins; call
// cancel_pending() first to drop queued tasks instead.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tw {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t workers) {
        if (workers == 0) {
            workers = 1;
        }
        threads_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }

    ~ThreadPool() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        // jthreads join here: every queued task runs first.
        threads_.clear();
    }

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The future carries the task's result or exception; a task dropped by
    // cancel_pending() leaves its future with a broken promise.
    template <typename F>
    auto submit(F&& task) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
        std::future<R> result = packaged->get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([packaged] { (*packaged)(); });
        }
        wake_.notify_one();
        return result;
    }

    // Drops every task that has not started; returns how many.
    std::size_t cancel_pending() {
        std::lock_guard lock(mutex_);
        const std::size_t dropped = queue_.size();
        queue_.clear();
        return dropped;
    }

    std::size_t size() const noexcept { return threads_.size(); }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;  // guarded by mutex_
    bool closing_ = false;                     // guarded by mutex_
    std::vector<std::jthread> threads_;
};

}  // namespace tw
