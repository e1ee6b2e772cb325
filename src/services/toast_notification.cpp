/*
 * Turns run outcomes into a title and message and shows each notice on its own worker thread, so
 * posting returns at once. notify snapshots the notice channel under mutex_, adds the show-log
 * action only when a channel exists, and otherwise falls back to the plain desktop notice. Workers
 * sit in workers_ with a shared done flag; finished ones are reaped on the next post and the rest
 * are joined by the destructor. set_show_log opens or closes the channel, whose action callback
 * reaches _on_action.
 */
#include "services/toast_notification.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/i18n.h"
#include "utils/log.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("services.toast"); }

// Counted in UTF-8 characters by first_characters, so a long error is cut to 80 characters
// whatever their byte length.
constexpr std::size_t kErrorCharacters = 80;
constexpr const char* kShowLogAction = "show-log";

// The first `count` characters of UTF-8 text; a character is never split.
std::string first_characters(std::string_view text, std::size_t count) {
    // Each outer turn takes one lead byte, then the inner loop swallows the continuation bytes
    // (10xxxxxx) after it. Example: "añb" with count 2 ends at byte 3 and returns "añ"; a count of
    // 0 or empty text returns an empty string.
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
    // Held deletions are appended to the message in both warning cases, but errors take the title
    // when both are present: errors 1 and held 2 give the error title, with the held count only in
    // the message.
    const std::string held_text = held > 0 ? fmt::format(", 삭제 {}건 보류", held) : std::string();
    if (errors > 0) {
        return {fmt::format("⚠ 동기화 완료 (오류 {}건)", errors),
                fmt::format("{}: {}개 복사, {}건 오류{}", profile_name, copied, errors, held_text)};
    }
    if (held > 0) {
        return {fmt::format("⚠ 동기화 완료 (삭제 {}건 보류)", held),
                fmt::format("{}: {}개 복사{}", profile_name, copied, held_text)};
    }
    // Reached only when neither errors nor held is above zero.
    return {"✓ 동기화 완료", fmt::format("{}: {}개 파일 복사 완료", profile_name, copied)};
}

NoticeText sync_cancelled_notice(std::string_view profile_name, long long done, long long planned) {
    // Progress reads as done/planned, e.g. 3/10, under a title that never reads as success.
    return {"⏹ 동기화 취소됨", fmt::format("{}: 취소됨 — {}/{}", profile_name, done, planned)};
}

NoticeText sync_error_notice(std::string_view profile_name, std::string_view error) {
    return {"✕ 동기화 실패", fmt::format("{}: {}", profile_name, first_characters(error, kErrorCharacters))};
}

ToastNotification::~ToastNotification() {
    // Workers are moved out under the lock and joined when this vector leaves scope, after the
    // lock is released. channel_ is destroyed only after this body, once every worker that could
    // show through it has ended.
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    // jthread joins on destruction.
}

void ToastNotification::set_show_log(std::function<void()> show_log) {
    // Closed outside the lock: closing waits for the channel's thread, which
    // may be waiting for the lock in _on_action.
    std::shared_ptr<platform::NoticeChannel> closing;
    // `closing` is declared before this guard, so it is destroyed after the lock is released.
    std::lock_guard lock(mutex_);
    show_log_ = std::move(show_log);
    if (!show_log_) {
        // A worker still showing a notice may hold its own reference, so the channel can outlive
        // this call.
        closing = std::move(channel_);
    } else if (!channel_) {
        // The channel's thread ends in its destructor, which runs at the
        // latest in ours, after the workers: `this` outlives every call.
        channel_ = std::make_shared<platform::NoticeChannel>([this](const std::string& action) { _on_action(action); });
    }
}

void ToastNotification::_on_action(const std::string& action) {
    std::function<void()> show_log;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so mutex_ is free while the callback runs.
        show_log = show_log_;
    }
    if (action == kShowLogAction && show_log) {
        show_log();
    }
}

void ToastNotification::notify(const std::string& title, const std::string& message) {
    // Shared with the worker, which sets it as its last step; notify uses it to tell which threads
    // can be joined without a real wait.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::NoticeChannel> channel;
    {
        std::lock_guard lock(mutex_);
        // Snapshot: a later set_show_log does not change a notice already posted, and the worker's
        // copy keeps the channel alive while it shows.
        channel = channel_;
    }
    std::vector<platform::NoticeChannel::Action> actions;
    if (channel) {
        // The label is looked up now, in the language current at posting time.
        actions.push_back({kShowLogAction, i18n::t("notify.show_log")});
    }
    std::jthread worker([title, message, done, channel = std::move(channel), actions = std::move(actions)] {
        // Every exception is caught here, because one escaping the thread body would end the
        // process.
        try {
            std::string error;
            const bool shown = channel ? channel->show(APP_NAME, title, message, actions, error)
                                       : platform::show_desktop_notice(APP_NAME, title, message, error);
            if (!shown) {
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
    // held is not passed, so it takes its default of zero.
    const NoticeText text = sync_complete_notice(profile_name, copied, errors);
    notify(text.title, text.message);
}

void ToastNotification::sync_error(const std::string& profile_name, const std::string& error) {
    const NoticeText text = sync_error_notice(profile_name, error);
    notify(text.title, text.message);
}

}  // namespace tw
