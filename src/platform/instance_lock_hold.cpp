/*
 * Wraps acquire_instance_lock and release_instance_lock so that one object keeps the handle it
 * obtained and gives it back once, through release() or the destructor.
 */
#include <exception>
#include <utility>

#include "platform/platform.h"

namespace tw::platform {

InstanceLockHold::InstanceLockHold(std::string mutex_name, std::string lock_file)
    : mutex_name_(std::move(mutex_name)), lock_file_(std::move(lock_file)) {}

InstanceLockHold::~InstanceLockHold() {
    release();
}

InstanceLock InstanceLockHold::try_acquire() {
    if (held()) {
        // The system is not asked again while the token is held: the stored handle is returned as
        // Acquired.
        return InstanceLock{InstanceLock::State::Acquired, handle_, {}};
    }
    InstanceLock lock;
    try {
        lock = acquire_instance_lock(mutex_name_, lock_file_);
    } catch (const std::exception& e) {
        lock.state = InstanceLock::State::Failed;
        lock.error = e.what();
    }
    // HeldElsewhere and Failed leave the object unheld.
    if (lock.state == InstanceLock::State::Acquired) {
        handle_ = lock.handle;
    }
    return lock;
}

void InstanceLockHold::release() noexcept {
    if (held()) {
        release_instance_lock(handle_);
        // Reset so that the destructor after an explicit release() does not release the handle
        // twice.
        handle_ = kNoHandle;
    }
}

}  // namespace tw::platform
