#pragma once

// Desktop notices when a run ends: a toast on Windows, a freedesktop
// notification on Linux, posted under the application name "Tarnwick".

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tw {

namespace platform {
class NoticeChannel;
}

// Thread-safe: any thread may post. Each notice is shown on its own
// short-lived worker thread, so a posting call never waits for the desktop;
// the destructor waits for the notices still being shown.
class ToastNotification {
public:
    static constexpr std::string_view APP_NAME = "Tarnwick";

    ToastNotification() = default;
    ~ToastNotification();
    ToastNotification(const ToastNotification&) = delete;
    ToastNotification& operator=(const ToastNotification&) = delete;

    // Returns at once. A notice that cannot be shown (no notification
    // service, no session bus, PowerShell failing) is only logged at debug
    // level: a desktop without notices is no error of the run.
    void notify(const std::string& title, const std::string& message);

    // While `show_log` is set, every notice offers "로그 보기" / "Show log"
    // (in the language current when it is posted) where the desktop's notice
    // service takes actions, and choosing it calls `show_log` on the notice
    // service's thread. Only a process with a window to open sets it: notices
    // of the command line and the daemon carry no action. Empty: plain
    // notices again.
    void set_show_log(std::function<void()> show_log);

    // "✓ 동기화 완료" / "⚠ 동기화 완료 (오류 N건)" with the counts.
    void sync_complete(const std::string& profile_name, long long copied, long long errors);
    // "✕ 동기화 실패" with the profile name and the first 80 characters of the error.
    void sync_error(const std::string& profile_name, const std::string& error);

private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    void _on_action(const std::string& action);

    // Guarded by mutex_.
    std::mutex mutex_;
    std::vector<Worker> workers_;
    std::function<void()> show_log_;
    // Open while show_log_ is set; a worker that shows a notice through it
    // holds it too.
    std::shared_ptr<platform::NoticeChannel> channel_;
};

// The notice texts, for callers that show them elsewhere (title, message).
struct NoticeText {
    std::string title;
    std::string message;
};
// `held`: deletions the run held back; they keep a finished run from reading as plain success.
NoticeText sync_complete_notice(std::string_view profile_name, long long copied, long long errors,
                                long long held = 0);
NoticeText sync_error_notice(std::string_view profile_name, std::string_view error);
// A stopped run: how far it got, never a success.
NoticeText sync_cancelled_notice(std::string_view profile_name, long long done, long long planned);

}  // namespace tw
