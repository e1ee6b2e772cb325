#pragma once

// Runs a file operation again after transient failures, waits out files that
// another program holds locked, and gives up at once on failures no retry can
// cure. A tw::Error (or a UserError that carries a kind) is judged by its
// kind, so its message can be written for people without changing what is
// retried; an IoError, which has no more precise kind, and any other exception
// are judged by the words of their text (what(), or a UserError's technical
// text). Stateless: any number of threads may retry at once; a wait blocks
// only the calling thread.

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/errors.h"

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

// Failures that are never retried, in the order they are tested (on texts
// without a decisive kind).
inline constexpr std::array<std::string_view, 10> FATAL_PATTERNS = {
    "Authentication failed", "Permission denied", "authentication error", "credential",       "No such file",
    "not found",             "disk full",         "quota",                "invalid password", "key not found",
};

// Failures that mean another program holds the file.
inline constexpr std::array<std::string_view, 6> LOCK_PATTERNS = {
    "being used by another process", "WinError 32", "WinError 33", "locked", "access denied", "resource busy",
};

// Case-insensitive substring tests against the lists above.
bool is_fatal_error(std::string_view text) noexcept;
bool is_lock_error(std::string_view text) noexcept;

// What the retry loops do after a failure.
enum class FailureAction {
    Fail,         // rethrow at once: trying again cannot mend it
    WaitForLock,  // another program holds the file: the lock loop
    Retry,        // transient: the ordinary loop with its growing wait
};

// The action a kind decides on its own; nullopt for Io, whose text decides.
// Missing paths, refused permissions (a read-only file system included), bad
// arguments (a name too long, not a regular file), a folder where a file
// belongs and a file in the way of a folder fail; a lock is waited on;
// timeouts and dropped connections are retried.
std::optional<FailureAction> failure_action_for(ErrorKind kind) noexcept;
// By kind when the error has a decisive one, else by the text patterns:
// fatal first, then lock, else retry.
FailureAction failure_action(const std::exception& error);
FailureAction failure_action(std::string_view text) noexcept;

namespace detail {
// Calls `attempt` until it returns, following the retry rules, and rethrows
// the operation's last exception object unchanged when it gives up.
void run_with_retry(const std::function<void()>& attempt, const RetryPolicy& policy, std::string_view context);
}  // namespace detail

// Runs `operation` (no arguments) and returns its result, retrying
// (failure_action decides which case a failure is):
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
