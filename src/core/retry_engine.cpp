/*
 * Decides what to do after a failed attempt, and runs an attempt under that decision. Each caught
 * exception is judged into an action: by its error kind when it has one, else by matching its text
 * against fatal and lock patterns. run_with_retry rethrows at once on Fail and retries other
 * failures with doubling delays up to max_retries. On a lock failure it hands over to
 * wait_out_lock, which retries at a fixed lock_wait interval. Every wait goes through the policy's
 * sleep hook when one is set.
 */
#include "core/retry_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/error_messages.h"
#include "utils/log.h"

namespace tw {
namespace {

// Compares without regard to case; an empty pattern array gives false.
template <std::size_t N>
bool matches_any(std::string_view text, const std::array<std::string_view, N>& patterns) noexcept {
    return std::any_of(patterns.begin(), patterns.end(),
                       [text](std::string_view pattern) { return contains_ignore_case(text, pattern); });
}

struct Judged {
    FailureAction action;
    std::string text;  // for the log lines
};

// Rethrowing sorts the error by its dynamic type. A UserError is logged with its technical text,
// and an exception not derived from std::exception is treated as worth retrying.
Judged judge(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UserError& e) {
        return {failure_action(e), e.technical()};
    } catch (const std::exception& e) {
        return {failure_action(e), e.what()};
    } catch (...) {
        return {FailureAction::Retry, "unknown error"};
    }
}

// A set hook receives every delay, zero included, while the real sleep is skipped for non-positive
// seconds.
void wait(const RetryPolicy& policy, double seconds) {
    if (policy.sleep) {
        policy.sleep(seconds);
    } else if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

// Runs `attempt` until it returns while the file stays locked. The ordinary
// loop already saw one lock failure, so the first attempt here is immediate.
void wait_out_lock(const std::function<void()>& attempt, const RetryPolicy& policy, std::string_view context,
                   spdlog::logger& logger) {
    // A lock_retries of zero or less still allows one attempt. With lock_retries 3 there are up to
    // three attempts here and two waits between them.
    const int attempts = std::max(policy.lock_retries, 1);
    for (int k = 1;; ++k) {
        std::exception_ptr error;
        try {
            attempt();
            return;
        } catch (...) {
            error = std::current_exception();
        }
        // A different failure during the lock wait propagates at once, even if ordinary retries
        // were left.
        if (judge(error).action != FailureAction::WaitForLock) {
            std::rethrow_exception(error);
        }
        if (k >= attempts) {
            logger.error("파일 잠금 해제 대기 실패: {}", context);
            std::rethrow_exception(error);
        }
        logger.info("파일 잠금 대기 {}/{}: {} ({:.1f}초)", k, attempts, context, policy.lock_wait);
        wait(policy, policy.lock_wait);
    }
}

}  // namespace

bool is_fatal_error(std::string_view text) noexcept { return matches_any(text, FATAL_PATTERNS); }

bool is_lock_error(std::string_view text) noexcept { return matches_any(text, LOCK_PATTERNS); }

// Io has no fixed action, so its errors fall back to the text tests, as do values outside the
// listed kinds.
std::optional<FailureAction> failure_action_for(ErrorKind kind) noexcept {
    switch (kind) {
    case ErrorKind::NotFound:
    case ErrorKind::PermissionDenied:
    case ErrorKind::InvalidArgument:
    case ErrorKind::WrongType:
    case ErrorKind::Exists:
        return FailureAction::Fail;
    case ErrorKind::Locked:
        return FailureAction::WaitForLock;
    case ErrorKind::Timeout:
    case ErrorKind::Connection:
        return FailureAction::Retry;
    case ErrorKind::Io:
        return std::nullopt;
    }
    return std::nullopt;
}

FailureAction failure_action(std::string_view text) noexcept {
    // Fatal is tested first: "Permission denied ... locked" is not worth waiting for.
    if (is_fatal_error(text)) {
        return FailureAction::Fail;
    }
    return is_lock_error(text) ? FailureAction::WaitForLock : FailureAction::Retry;
}

// A UserError is judged by its kind, then by its technical text. Another Error is judged by its
// kind, then by what(). Any other exception is judged only by what().
FailureAction failure_action(const std::exception& error) {
    if (const auto* user = dynamic_cast<const UserError*>(&error)) {
        if (const auto kind = user->kind()) {
            if (const auto action = failure_action_for(*kind)) {
                return *action;
            }
        }
        return failure_action(user->technical());
    }
    if (const auto* typed = dynamic_cast<const Error*>(&error)) {
        if (const auto action = failure_action_for(typed->kind())) {
            return *action;
        }
    }
    return failure_action(std::string_view(error.what()));
}

namespace detail {

void run_with_retry(const std::function<void()>& attempt, const RetryPolicy& policy, std::string_view context) {
    const auto logger = log::get("core.retry_engine");
    // max_retries below 1 still gives one attempt.
    const int attempts = std::max(policy.max_retries, 1);
    for (int n = 1;; ++n) {
        std::exception_ptr error;
        try {
            attempt();
            return;
        } catch (...) {
            error = std::current_exception();
        }
        const auto [action, text] = judge(error);
        if (action == FailureAction::Fail) {
            logger->debug("치명 에러, 재시도 안함: {} — {}", context, text);
            std::rethrow_exception(error);
        }
        if (action == FailureAction::WaitForLock) {
            // From the first lock failure on, wait_out_lock alone decides success or the rethrow,
            // so the ordinary retry count no longer applies.
            wait_out_lock(attempt, policy, context, *logger);
            return;
        }
        if (n >= attempts) {
            logger->error("재시도 실패 ({}회): {} — {}", attempts, context, text);
            std::rethrow_exception(error);
        }
        // base_delay 1 and max_delay 10 give waits of 1, 2, 4, 8 and then 10 seconds after
        // attempts 1 to 5.
        const double delay = std::min(std::ldexp(policy.base_delay, n - 1), policy.max_delay);
        logger->warn("재시도 {}/{}: {} — {} (대기 {:.1f}초)", n, attempts, context, text, delay);
        wait(policy, delay);
    }
}

}  // namespace detail
}  // namespace tw
