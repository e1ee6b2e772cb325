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
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out.empty() ? "%" : out;
}

ProfileRunLock::ProfileRunLock(std::string data_dir, std::string_view profile_id)
    : lock_file_((std::filesystem::path(data_dir) / "locks" / (escape_id(profile_id) + ".lock")).string()),
      mutex_name_("Local\\Tarnwick_Run_" + escape_id(profile_id)) {}

ProfileRunLock::~ProfileRunLock() {
    release();
}

bool ProfileRunLock::try_acquire() {
    if (held()) {
        return true;
    }
    platform::InstanceLock lock;
    try {
        lock = platform::acquire_instance_lock(mutex_name_, lock_file_);
    } catch (const std::exception& e) {
        lock.state = platform::InstanceLock::State::Failed;
        lock.error = e.what();
    }
    switch (lock.state) {
        case platform::InstanceLock::State::Acquired:
            handle_ = lock.handle;
            return true;
        case platform::InstanceLock::State::HeldElsewhere:
            return false;
        case platform::InstanceLock::State::Failed:
            break;
    }
    logger()->warn("실행 잠금 실패, 실행 허용: {} ({})", lock_file_, lock.error);
    return true;
}

void ProfileRunLock::release() noexcept {
    if (held()) {
        platform::release_instance_lock(handle_);
        handle_ = kNoHandle;
    }
}

void close_interrupted_runs(ExecutionHistory& history, const std::string& data_dir) noexcept {
    try {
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
