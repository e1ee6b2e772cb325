/*
 * Gives each profile its own cross-process lock by deriving both a mutex name and a lock file path
 * from the escaped profile id. try_acquire turns the platform's three outcomes into a boolean and
 * lets the run proceed when locking itself fails. close_interrupted_runs uses a short-lived lock
 * per profile as a probe for whether any process is still running it.
 */
#include "services/run_lock.h"

#include <filesystem>

#include <fmt/format.h>

#include "data/execution_history.h"
#include "platform/platform.h"
#include "utils/log.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("services.run_lock");
}

}  // namespace

std::string ProfileRunLock::escape_id(std::string_view profile_id) {
    std::string out;
    out.reserve(profile_id.size());
    for (const char c : profile_id) {
        const auto u = static_cast<unsigned char>(c);
        // ASCII only: each byte of a multibyte UTF-8 character becomes %XX, and "a/b" becomes
        // "a%2Fb".
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    // An empty id maps to "%", which no non-empty id can produce, since every escaped byte puts
    // two hex digits after its %.
    return out.empty() ? "%" : out;
}

ProfileRunLock::ProfileRunLock(std::string data_dir, std::string_view profile_id)
    : lock_("Local\\Tarnwick_Run_" + escape_id(profile_id),
            (std::filesystem::path(data_dir) / "locks" / (escape_id(profile_id) + ".lock")).string()) {}

ProfileRunLock::~ProfileRunLock() = default;

bool ProfileRunLock::try_acquire() {
    const platform::InstanceLock lock = lock_.try_acquire();
    switch (lock.state) {
        case platform::InstanceLock::State::Acquired:
            return true;
        case platform::InstanceLock::State::HeldElsewhere:
            return false;
        case platform::InstanceLock::State::Failed:
            break;
    }
    // Fails open: the run is allowed and the cause is only logged.
    logger()->warn("실행 잠금 실패, 실행 허용: {} ({})", lock_.lock_file(), lock.error);
    return true;
}

void ProfileRunLock::release() noexcept {
    lock_.release();
}

void close_interrupted_runs(ExecutionHistory& history, const std::string& data_dir) noexcept {
    try {
        // A probe that acquires the lock shows that no process runs the profile, so the row is
        // closed; because a Failed lock also returns true from try_acquire, such rows are closed
        // as well.
        const int closed = history.close_interrupted([&](const std::string& profile_id) {
            ProfileRunLock probe(data_dir, profile_id);
            return !probe.try_acquire();
        });
        if (closed != 0) {
            logger()->warn("끝나지 않은 실행 기록 {}건을 중단됨으로 정리했습니다", closed);
        }
    } catch (const std::exception& e) {
        logger()->warn("중단된 실행 기록 정리 실패: {}", e.what());
    }
}

}  // namespace tw
