#include "services/watcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <utility>

#include "models/file_info.h"
#include "platform/platform.h"
#include "utils/log.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
// How long an idle trigger thread sleeps before it looks again; a change or a
// stop wakes it at once.
constexpr auto kIdleWait = std::chrono::minutes(1);

std::shared_ptr<spdlog::logger> logger() { return log::get("services.watcher"); }

using platform::FolderChange;
using platform::FolderWatchError;

// The system's reason, with the way to raise a limit when one ran out.
std::string error_text(const FolderWatchError& error) {
    return error.advice.empty() ? error.message : error.message + ". " + error.advice;
}

std::string join_relative(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

class FileWatcher::Watch {
public:
    Watch(SyncProfile profile, ChangeCallback on_change, FileWatcherOptions options)
        : profile_(std::move(profile)),
          root_(profile_.source.path),
          rules_(event_rules(profile_.filter_rules)),
          on_change_(std::move(on_change)),
          options_(std::move(options)) {}

    ~Watch() { stop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Opens the observer and watches the whole tree; false (logged) when even
    // the source folder itself cannot be watched.
    bool start() {
        if (const FolderWatchError error = folder_.open(root_)) {
            logger()->error("실시간 감시 시작 실패: {} — {}", profile_.name, error_text(error));
            return false;
        }
        // Where one watch covers the whole tree, there is nothing to add.
        if (!platform::FolderWatch::watches_subtree() && !add_tree("", false, {})) {
            return false;
        }
        observer_ = std::jthread([this](std::stop_token st) { observe(st); });
        trigger_ = std::jthread([this](std::stop_token st) { trigger_loop(st); });
        return true;
    }

    // Cancels a pending trigger and ends the observer. True when the trigger
    // thread is in a run, which it finishes before ending.
    bool stop() {
        if (observer_.joinable()) {
            observer_.request_stop();
            folder_.wake();
            observer_.join();
        }
        bool busy = false;
        if (trigger_.joinable()) {
            std::lock_guard lock(timer_mutex_);
            pending_ = false;
            trigger_.request_stop();
            busy = in_run_;
        }
        if (!busy && trigger_.joinable()) {
            trigger_.join();
        }
        return busy;
    }

    bool finished() {
        std::lock_guard lock(timer_mutex_);
        return !in_run_;
    }

    // Has the trigger thread run the profile without a quiet interval.
    void run_now() {
        {
            std::lock_guard lock(timer_mutex_);
            pending_ = true;
            deadline_ = options_.clock->steady_now();
            ++arms_;
        }
        timer_cv_.notify_all();
    }

private:
    // Change events carry neither size nor time, so only the path and
    // extension rules can judge them.
    static FilterRules event_rules(FilterRules rules) {
        rules.min_size = 0;
        rules.max_size = 0;
        rules.max_age_days = 0;
        return rules;
    }

    void observe(std::stop_token st) {
        while (!st.stop_requested()) {
            FolderWatchError error;
            const std::vector<FolderChange> changes = folder_.wait(error);
            if (error) {
                logger()->error("실시간 감시 오류: {} — {}", profile_.name, error_text(error));
                return;
            }
            if (changes.empty()) {
                return;  // woken to stop
            }
            for (const FolderChange& change : changes) {
                if (st.stop_requested()) {
                    return;
                }
                handle_change(change, st);
            }
        }
    }

    void handle_change(const FolderChange& change, const std::stop_token& st) {
        using Kind = FolderChange::Kind;
        if (change.kind == Kind::Overflow) {
            // Events were lost, folders created meanwhile may lack a watch:
            // treat it as a change and watch whatever is missing.
            logger()->warn("변경 알림이 넘쳐 전체를 변경으로 처리: {}", profile_.name);
            arm();
            if (!platform::FolderWatch::watches_subtree()) {
                add_tree("", false, st);
            }
            return;
        }
        const std::string& rel = change.relative_path;
        if (rel.empty()) {
            return;
        }
        const bool appeared = change.kind == Kind::Created || change.kind == Kind::MovedIn;
        bool is_directory = change.is_directory;
        if (!change.is_directory_known && change.kind != Kind::Deleted && change.kind != Kind::MovedOut) {
            // The notice does not say: look at the entry. One that is gone
            // again, or a path that was removed, counts as a file, since a
            // missed change would cost more than a needless run.
            std::error_code ec;
            is_directory = fs::is_directory(fs::symlink_status(root_ + "/" + rel, ec));
        }
        if (is_directory) {
            if (appeared) {
                // Whatever was put inside before the watch exists (or before
                // the folder was moved in) produced no event of its own, so
                // the listing stands in for it.
                if (rules_.should_include_path(rel, true)) {
                    add_tree(rel, true, st);
                }
            }
            // A folder moved away is no longer watched by the system; other
            // folder events stand for changes that files report themselves.
            return;
        }
        file_changed(rel);
    }

    void file_changed(const std::string& rel) {
        const FileInfo info(root_ + "/" + rel, rel);
        if (!rules_.should_include(info)) {
            return;
        }
        // Armed before it is logged, so that whoever reads the line knows
        // the quiet time runs from before it.
        arm();
        logger()->debug("파일 변경: {}", rel);
    }

    // Starts (or restarts) the quiet interval.
    void arm() {
        const SteadyTime deadline = options_.clock->steady_now() + options_.debounce;
        {
            std::lock_guard lock(timer_mutex_);
            pending_ = true;
            deadline_ = deadline;
            ++arms_;
        }
        timer_cv_.notify_all();
    }

    // Watches `rel` and every folder below it that the rules keep; with
    // `report_files` each file found counts as a change. The listing is taken
    // after the watch is in place, so a file created in between shows up as
    // an event, in the listing, or both — never neither.
    bool add_tree(const std::string& rel, bool report_files, const std::stop_token& st) {
        const std::string full = rel.empty() ? root_ : root_ + "/" + rel;
        if (const FolderWatchError error = folder_.add_folder(rel)) {
            if (error.kind == FolderWatchError::Kind::Limit) {
                if (!limit_logged_) {
                    limit_logged_ = true;
                    logger()->error("폴더 감시 한도 초과로 일부 폴더의 변경을 감지할 수 없음: {} — {} ({}). {}",
                                    profile_.name, full, error.message, error.advice);
                }
            } else if (rel.empty() || error.kind != FolderWatchError::Kind::Gone) {
                // A sub-folder that vanished again before its watch is no loss.
                logger()->error("폴더 감시 실패: {} — {}", full, error.message);
            }
            return false;
        }
        std::error_code ec;
        for (fs::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
            if (st.stop_requested()) {
                return true;
            }
            std::error_code status_ec;
            const fs::file_status status = it->symlink_status(status_ec);
            if (status_ec) {
                continue;
            }
            const std::string child = join_relative(rel, it->path().filename().string());
            if (fs::is_directory(status)) {
                if (rules_.should_include_path(child, true)) {
                    add_tree(child, report_files, st);
                }
            } else if (report_files) {
                file_changed(child);
            }
        }
        return true;
    }

    void trigger_loop(std::stop_token st) {
        std::unique_lock lock(timer_mutex_);
        while (!st.stop_requested()) {
            // Read on every turn, right before waiting: a clock moved by hand
            // knows this way that the thread has seen its time.
            const SteadyTime now = options_.clock->steady_now();
            if (!pending_ || now < deadline_) {
                const std::uint64_t seen = arms_;
                options_.clock->wait_until(timer_cv_, lock, st, pending_ ? deadline_ : now + kIdleWait,
                                           [this, seen] { return arms_ != seen; });
                continue;
            }
            pending_ = false;
            in_run_ = true;
            lock.unlock();
            const bool accepted = run_once();
            lock.lock();
            in_run_ = false;
            if (!accepted && !pending_) {
                // Refused because the profile is running: try again after
                // another quiet interval rather than losing the change.
                pending_ = true;
                deadline_ = options_.clock->steady_now() + options_.debounce;
            }
        }
    }

    bool run_once() {
        try {
            if (options_.is_running && options_.is_running(profile_.id)) {
                return false;
            }
            logger()->info("파일 변경 감지 → 동기화: {}", profile_.name);
            return on_change_(profile_);
        } catch (const std::exception& e) {
            logger()->error("실시간 동기화 실패: {}", e.what());
        } catch (...) {
            logger()->error("실시간 동기화 실패: {}", "unknown error");
        }
        return true;
    }

    // Constant after construction.
    const SyncProfile profile_;
    const std::string root_;
    const FilterRules rules_;
    const ChangeCallback on_change_;
    const FileWatcherOptions options_;
    // wake() from any thread; everything else observer thread only (and
    // start() before it exists).
    platform::FolderWatch folder_;

    // Observer thread only (and start() before it exists).
    bool limit_logged_ = false;

    // Guarded by timer_mutex_.
    std::mutex timer_mutex_;
    std::condition_variable_any timer_cv_;
    bool pending_ = false;
    SteadyTime deadline_{};
    std::uint64_t arms_ = 0;  // bumped by every arm() so the trigger thread re-plans
    bool in_run_ = false;

    // Last, so that they end before the state they use.
    std::jthread observer_;
    std::jthread trigger_;
};

FileWatcher::FileWatcher(ChangeCallback on_change, FileWatcherOptions options)
    : on_change_(std::move(on_change)), options_(std::move(options)) {}

FileWatcher::~FileWatcher() {
    stop_all();
    std::vector<std::unique_ptr<Watch>> retired;
    {
        std::lock_guard lock(mutex_);
        retired.swap(retired_);
    }
    retired.clear();  // joins runs still going on
}

std::size_t FileWatcher::start_all(const std::vector<SyncProfile>& profiles) {
    for (const auto& profile : profiles) {
        if (profile.is_active && profile.schedule.type == ScheduleType::REALTIME && !profile.source.is_remote()) {
            start_watching(profile);
        }
    }
    return watching_count();
}

bool FileWatcher::start_watching(const SyncProfile& profile) {
    if (profile.source.is_remote()) {
        logger()->warn("원격 소스는 실시간 감시 불가: {}", profile.name);
        return false;
    }
    stop_watching(profile.id);
    const std::string& path = profile.source.path;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        logger()->error("감시 대상 폴더 없음: {}", path);
        return false;
    }
    auto watch = std::make_unique<Watch>(profile, on_change_, options_);
    if (!watch->start()) {
        return false;
    }
    std::unique_ptr<Watch> replaced;
    {
        std::lock_guard lock(mutex_);
        std::swap(watches_[profile.id], watch);
        replaced = std::move(watch);
    }
    if (replaced) {
        // Another thread started the same profile meanwhile.
        stop_and_retire(std::move(replaced));
    }
    logger()->info("실시간 감시 시작: {} → {}", profile.name, path);
    return true;
}

void FileWatcher::stop_watching(const std::string& profile_id) {
    std::unique_ptr<Watch> watch;
    {
        std::lock_guard lock(mutex_);
        const auto it = watches_.find(profile_id);
        if (it == watches_.end()) {
            return;
        }
        watch = std::move(it->second);
        watches_.erase(it);
    }
    stop_and_retire(std::move(watch));
    logger()->info("실시간 감시 중지: {}", profile_id);
}

void FileWatcher::stop_and_retire(std::unique_ptr<Watch> watch) {
    const bool busy = watch->stop();
    std::vector<std::unique_ptr<Watch>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if ((*it)->finished()) {
                finished.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
        if (busy) {
            retired_.push_back(std::move(watch));
        }
    }
    // `finished` and a watch that was idle are destroyed here, outside the lock.
}

void FileWatcher::stop_all() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, watch] : watches_) {
            ids.push_back(id);
        }
    }
    for (const auto& id : ids) {
        stop_watching(id);
    }
}

std::size_t FileWatcher::watching_count() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
}

bool FileWatcher::is_watching(const std::string& profile_id) const {
    std::lock_guard lock(mutex_);
    return watches_.contains(profile_id);
}

bool FileWatcher::run_now(const std::string& profile_id) {
    std::lock_guard lock(mutex_);
    const auto it = watches_.find(profile_id);
    if (it == watches_.end()) {
        return false;
    }
    it->second->run_now();
    return true;
}

}  // namespace tw
