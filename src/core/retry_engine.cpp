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

template <std::size_t N>
bool matches_any(std::string_view text, const std::array<std::string_view, N>& patterns) noexcept {
    return std::any_of(patterns.begin(), patterns.end(),
                       [text](std::string_view pattern) { return contains_ignore_case(text, pattern); });
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UserError& e) {
        return e.technical();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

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
    const int attempts = std::max(policy.lock_retries, 1);
    for (int k = 1;; ++k) {
        std::exception_ptr error;
        try {
            attempt();
            return;
        } catch (...) {
            error = std::current_exception();
        }
        if (!is_lock_error(error_text(error))) {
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

namespace detail {

void run_with_retry(const std::function<void()>& attempt, const RetryPolicy& policy, std::string_view context) {
    const auto logger = log::get("core.retry_engine");
    const int attempts = std::max(policy.max_retries, 1);
    for (int n = 1;; ++n) {
        std::exception_ptr error;
        try {
            attempt();
            return;
        } catch (...) {
            error = std::current_exception();
        }
        const std::string text = error_text(error);
        // Fatal is tested first: "Permission denied ... locked" is not worth waiting for.
        if (is_fatal_error(text)) {
            logger->debug("치명 에러, 재시도 안함: {} — {}", context, text);
            std::rethrow_exception(error);
        }
        if (is_lock_error(text)) {
            wait_out_lock(attempt, policy, context, *logger);
            return;
        }
        if (n >= attempts) {
            logger->error("재시도 실패 ({}회): {} — {}", attempts, context, text);
            std::rethrow_exception(error);
        }
        const double delay = std::min(std::ldexp(policy.base_delay, n - 1), policy.max_delay);
        logger->warn("재시도 {}/{}: {} — {} (대기 {:.1f}초)", n, attempts, context, text, delay);
        wait(policy, delay);
    }
}

}  // namespace detail
}  // namespace tw
