#pragma once

// Runs a file operation again after transient failures, waits out files that
// another program holds locked, and gives up at once on failures no retry can
// cure. Every decision is taken on the error's text (what(), or a UserError's
// technical text), which is why errors keep the operating system's message.
// Stateless: any number of threads may retry at once; a wait blocks only the
// calling thread.

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tw {

struct RetryPolicy {
    // Attempts of the ordinary loop, the first included (at least one is made).
    int max_retries = 3;
    // Wait after the first failed attempt, in seconds; it doubles after each
    // further failure up to max_delay.
    double base_delay = 2.0;
    double max_delay = 30.0;
    // Wait between attempts on a locked file, and how many attempts the lock
    // loop makes after the ordinary loop met the lock (at least one).
    double lock_wait = 5.0;
    int lock_retries = 6;
    // How waits happen. Empty: the calling thread sleeps. The engine passes a
    // sleep that returns early when the run is cancelled; tests record waits.
    std::function<void(double seconds)> sleep;
};

// Failures that are never retried, in the order they are tested.
// A folder where a file must go (or a file where a folder must) stays so
// however often the write is tried again.
// A FIFO, socket or device is refused as "not a regular file" just as surely.
inline constexpr std::array<std::string_view, 13> FATAL_PATTERNS = {
    "Authentication failed", "Permission denied", "authentication error", "credential",     "No such file",
    "not found",             "disk full",         "quota",                "invalid password", "key not found",
    "Is a directory",        "Not a directory",   "일반 파일이 아닙니다",
};

// Failures that mean another program holds the file.
inline constexpr std::array<std::string_view, 6> LOCK_PATTERNS = {
    "being used by another process", "WinError 32", "WinError 33", "locked", "access denied", "resource busy",
};

// Case-insensitive substring tests against the lists above.
bool is_fatal_error(std::string_view text) noexcept;
bool is_lock_error(std::string_view text) noexcept;

namespace detail {
// Calls `attempt` until it returns, following the retry rules, and rethrows
// the operation's last exception object unchanged when it gives up.
void run_with_retry(const std::function<void()>& attempt, const RetryPolicy& policy, std::string_view context);
}  // namespace detail

// Runs `operation` (no arguments) and returns its result, retrying:
// - fatal failures are rethrown at once;
// - a lock failure switches to the lock loop: up to lock_retries attempts
//   lock_wait apart, the first right away; a failure that is not a lock is
//   rethrown at once;
// - any other failure is retried up to max_retries attempts in all, waiting
//   min(base_delay * 2^(n-1), max_delay) after the n-th.
// The exception that reaches the caller is the operation's own (a
// NotFoundError stays catchable as one). `context` (the file's relative path)
// appears only in log lines.
template <class F>
auto with_retry(F&& operation, const RetryPolicy& policy = {}, std::string_view context = {})
    -> decltype(operation()) {
    using Result = decltype(operation());
    if constexpr (std::is_void_v<Result>) {
        detail::run_with_retry([&] { operation(); }, policy, context);
    } else if constexpr (std::is_reference_v<Result>) {
        std::remove_reference_t<Result>* result = nullptr;
        detail::run_with_retry(
            [&] {
                Result value = operation();
                result = std::addressof(value);
            },
            policy, context);
        return static_cast<Result>(*result);
    } else {
        std::optional<Result> result;
        detail::run_with_retry([&] { result.emplace(operation()); }, policy, context);
        return std::move(*result);
    }
}

}  // namespace tw
