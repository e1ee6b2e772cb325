/*
 * Runs the watch described in the header. start() opens the platform folder watch once and
 * launches two threads that share pending_, deadline_ and arms_ under mutex_. observe() filters
 * each batch of platform changes against names_ and calls arm(), which sets the deadline quiet_
 * past the current steady time. wait_and_call() sleeps on the clock until that deadline, then runs
 * the callback unlocked.
 */
#include "services/file_change_watch.h"

#include <algorithm>
#include <exception>

#include "utils/log.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("services.file_change_watch"); }

std::string error_text(const platform::FolderWatchError& error) {
    // Advice is appended only when non-empty, so message "denied" with advice "retry" gives
    // "denied. retry".
    return error.advice.empty() ? error.message : error.message + ". " + error.advice;
}

// How long the waiting thread sleeps with nothing pending before it looks
// again; any change wakes it sooner.
constexpr std::chrono::hours kIdleWait{24};

}  // namespace

FileChangeWatch::FileChangeWatch(std::string folder, std::vector<std::string> names, std::chrono::milliseconds quiet,
                                 std::shared_ptr<SchedulerClock> clock, Callback on_change)
    : folder_(std::move(folder)),
      names_(std::move(names)),
      quiet_(quiet),
      clock_(std::move(clock)),
      on_change_(std::move(on_change)) {}

FileChangeWatch::~FileChangeWatch() { stop(); }

bool FileChangeWatch::start() {
    std::lock_guard guard(start_mutex_);
    // Any earlier start() or stop() has set used_, so a second start, or a start after stop,
    // returns false without touching the platform watch.
    if (used_) {
        return false;
    }
    used_ = true;
    platform::FolderWatchError error = folder_watch_.open(folder_);
    // When the platform watch does not cover sub-folders by itself, the folder itself is
    // registered under the empty relative path.
    if (!error && !platform::FolderWatch::watches_subtree()) {
        error = folder_watch_.add_folder("");
    }
    if (error) {
        logger()->error("폴더 변경 감시 시작 실패: {} — {}", folder_, error_text(error));
        folder_watch_.close();
        return false;
    }
    caller_ = std::jthread([this](std::stop_token stop) { wait_and_call(stop); });
    observer_ = std::jthread([this](std::stop_token stop) { observe(stop); });
    return true;
}

void FileChangeWatch::stop() {
    std::lock_guard guard(start_mutex_);
    used_ = true;
    if (observer_.joinable()) {
        observer_.request_stop();
        // The observer may be blocked inside wait(); wake() makes that call return an empty batch,
        // so the loop ends and the join does not hang.
        folder_watch_.wake();
        observer_.join();
    }
    if (caller_.joinable()) {
        caller_.request_stop();
        caller_.join();
    }
}

void FileChangeWatch::observe(std::stop_token stop) {
    while (!stop.stop_requested()) {
        platform::FolderWatchError error;
        const std::vector<platform::FolderChange> changes = folder_watch_.wait(error);
        if (error) {
            logger()->error("폴더 변경 감시 오류: {} — {}", folder_, error_text(error));
            return;
        }
        if (changes.empty()) {
            return;  // woken to stop
        }
        std::vector<std::string> noticed;
        for (const platform::FolderChange& change : changes) {
            // An overflow means notices were lost and any named file may have changed, so it arms
            // regardless of names_.
            if (change.kind == platform::FolderChange::Kind::Overflow) {
                noticed.emplace_back("(변경 알림 넘침)");
            } else if (std::find(names_.begin(), names_.end(), change.relative_path) != names_.end()) {
                noticed.push_back(change.relative_path);
            }
        }
        if (!noticed.empty()) {
            // Armed before it is logged, so that whoever reads the line
            // knows the quiet time runs from before it.
            arm();
            for (const std::string& name : noticed) {
                logger()->debug("파일 변경 감지: {}", name);
            }
        }
    }
}

void FileChangeWatch::arm() {
    // Each arm overwrites the deadline, so a burst keeps pushing the callback back: with quiet_
    // 500 ms, changes at 0 and 300 ms give a deadline at 800 ms.
    const SteadyTime deadline = clock_->steady_now() + quiet_;
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
        deadline_ = deadline;
        ++arms_;
    }
    cv_.notify_all();
}

void FileChangeWatch::wait_and_call(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        // Read on every turn, right before waiting: a clock moved by hand
        // knows this way that the thread has seen its time.
        const SteadyTime now = clock_->steady_now();
        if (pending_ && now >= deadline_) {
            // Cleared before unlocking, so any arm() during the callback sets it again and yields
            // exactly one more callback, however many changes arrive.
            pending_ = false;
            lock.unlock();
            try {
                on_change_();
            } catch (const std::exception& e) {
                logger()->error("파일 변경 처리 실패: {} — {}", folder_, e.what());
            } catch (...) {
                logger()->error("파일 변경 처리 실패: {} — {}", folder_, "unknown error");
            }
            lock.lock();
            continue;
        }
        // Snapshot taken under the lock; the wake predicate is true only after a later arm(),
        // which makes the thread re-plan against the new deadline. With nothing pending it sleeps
        // up to kIdleWait.
        const std::uint64_t seen = arms_;
        clock_->wait_until(cv_, lock, stop, pending_ ? deadline_ : now + kIdleWait,
                           [this, seen] { return arms_ != seen; });
    }
}

}  // namespace tw
