#include "services/toast_notification.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/log.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("services.toast"); }

constexpr std::size_t kErrorCharacters = 80;

// The first `count` characters of UTF-8 text; a character is never split.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    return std::string(text.substr(0, end));
}

}  // namespace

NoticeText sync_complete_notice(std::string_view profile_name, long long copied, long long errors, long long held) {
    const std::string held_text = held > 0 ? fmt::format(", 삭제 {}건 보류", held) : std::string();
    if (errors > 0) {
        return {fmt::format("⚠ 동기화 완료 (오류 {}건)", errors),
                fmt::format("{}: {}개 복사, {}건 오류{}", profile_name, copied, errors, held_text)};
    }
    if (held > 0) {
        return {fmt::format("⚠ 동기화 완료 (삭제 {}건 보류)", held),
                fmt::format("{}: {}개 복사{}", profile_name, copied, held_text)};
    }
    return {"✓ 동기화 완료", fmt::format("{}: {}개 파일 복사 완료", profile_name, copied)};
}

NoticeText sync_cancelled_notice(std::string_view profile_name, long long done, long long planned) {
    return {"⏹ 동기화 취소됨", fmt::format("{}: 취소됨 — {}/{}", profile_name, done, planned)};
}

NoticeText sync_error_notice(std::string_view profile_name, std::string_view error) {
    return {"✕ 동기화 실패", fmt::format("{}: {}", profile_name, first_characters(error, kErrorCharacters))};
}

ToastNotification::~ToastNotification() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    // jthread joins on destruction.
}

void ToastNotification::notify(const std::string& title, const std::string& message) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread worker([title, message, done] {
        try {
            std::string error;
            if (!platform::show_desktop_notice(APP_NAME, title, message, error)) {
                logger()->debug("토스트 알림 실패: {}", error);
            }
        } catch (const std::exception& e) {
            logger()->debug("토스트 알림 실패: {}", e.what());
        } catch (...) {
            logger()->debug("토스트 알림 실패: unknown error");
        }
        done->store(true);
    });
    std::lock_guard lock(mutex_);
    // Finished workers are joined here (at most a moment's wait for one
    // that is returning) so that a long-lived notifier does not collect threads.
    std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
    workers_.push_back(Worker{std::move(done), std::move(worker)});
}

void ToastNotification::sync_complete(const std::string& profile_name, long long copied, long long errors) {
    const NoticeText text = sync_complete_notice(profile_name, copied, errors);
    notify(text.title, text.message);
}

void ToastNotification::sync_error(const std::string& profile_name, const std::string& error) {
    const NoticeText text = sync_error_notice(profile_name, error);
    notify(text.title, text.message);
}

}  // namespace tw
