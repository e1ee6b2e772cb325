/*
 * Decides at start whether this process is the only desktop instance, through a platform lock hold
 * built from the mutex name and the lock file path. acquire() turns the lock state into a go-on
 * answer: true when the lock is acquired or when locking fails, false when the lock is held
 * elsewhere. On the named-mutex platform, a held lock also leads to an attempt to raise the other
 * instance's window.
 */
#include "services/single_instance.h"

#include <filesystem>

#include "platform/platform.h"
#include "utils/log.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("services.single_instance");
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(std::string lock_file) : lock_(kMutexName, std::move(lock_file)) {}

SingleInstanceGuard::~SingleInstanceGuard() = default;

std::string SingleInstanceGuard::default_lock_file() {
    return (std::filesystem::path(platform::home_dir()) / ".tarnwick" / "instance.lock").string();
}

bool SingleInstanceGuard::acquire() {
    // Read up front only to choose which messages to log and whether to try raising a window.
    const bool named_mutex = platform::instance_lock_is_named_mutex();
    const platform::InstanceLock lock = lock_.try_acquire();
    switch (lock.state) {
        case platform::InstanceLock::State::Acquired:
            return true;
        case platform::InstanceLock::State::HeldElsewhere:
            if (!named_mutex) {
                logger()->info("이미 실행 중인 인스턴스 감지 (파일 락)");
                return false;
            }
            logger()->info("이미 실행 중인 Tarnwick 인스턴스 감지");
            {
                std::string error;
                // A false result with an empty error logs nothing.
                if (platform::activate_window(kWindowTitlePrefix, error)) {
                    logger()->info("기존 인스턴스 창을 전면으로 가져옴");
                } else if (!error.empty()) {
                    // A first instance in the tray has no visible window.
                    logger()->debug("기존 창 활성화 실패 (트레이 상주 중일 수 있음): {}", error);
                }
            }
            return false;
        case platform::InstanceLock::State::Failed:
            break;
    }
    if (named_mutex) {
        logger()->warn("단일 인스턴스 뮤텍스 생성 실패, 실행 허용: {}", lock.error);
    } else {
        logger()->warn("파일 락 실패, 실행 허용: {}", lock.error);
    }
    return true;
}

void SingleInstanceGuard::release() noexcept {
    lock_.release();
}

}  // namespace tw
