#pragma once

// Shared by the engine test files: real folders under a temp dir, a local
// transport the test can make fail, and a subscriber that records every event.
#include "core/sync_engine.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/safe_transfer.h"
#include "faulty_transport.h"
#include "log_capture.h"
#include "privileges.h"
#include "temp_dir.h"
#include "transport/local.h"
#include "utils/errors.h"

namespace tw::test {

namespace fs = std::filesystem;

// Everything below `root` as relative path → content, read with the standard
// library alone, so the check does not trust the transport under test.
inline std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            out[fs::relative(entry.path(), root).string()] = read_text(entry.path());
        }
    }
    return out;
}

inline double mtime_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

inline void set_mtime(const fs::path& path, double seconds) {
    const auto when = std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9))));
    fs::last_write_time(path, when);
}

// A local transport that the test can make fail on demand. The holder base
// comes first so the wrapped transport exists before the wrapper sees it.
struct LocalHolder {
    std::unique_ptr<LocalTransport> local;
};

class FaultyLocal : private LocalHolder, public test::FaultyTransport {
public:
    explicit FaultyLocal(std::string label)
        : LocalHolder{std::make_unique<LocalTransport>(std::move(label))}, FaultyTransport(*local) {}
    std::string label() const override { return local->label(); }
    int max_concurrent_transfers() const noexcept override {
        return max_transfers.value_or(local->max_concurrent_transfers());
    }

    // Set before the run: how many transfers the target says it carries at once.
    std::optional<int> max_transfers;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventBus::reset();
        bus_ = EventBus::instance();
        // Listen from the start: the bus keeps only events someone listens to.
        for (EventType type :
             {EventType::SYNC_STARTED, EventType::SYNC_TOTAL_SIZE, EventType::SYNC_PROGRESS,
              EventType::SYNC_FILE_STARTED, EventType::SYNC_FILE_DONE, EventType::SYNC_TARGET_DONE,
              EventType::SYNC_COMPLETED, EventType::SYNC_ERROR, EventType::SYNC_CANCELLED, EventType::SCAN_STARTED,
              EventType::SCAN_PROGRESS, EventType::SCAN_COMPLETED, EventType::STATUS_UPDATE}) {
            bus_->subscribe(type, [this](const Event& e) { events_.push_back(e); });
        }
        fs::create_directories(src);
        fs::create_directories(dst);
    }
    void TearDown() override { EventBus::reset(); }

    SyncProfile profile(SyncMode mode = SyncMode::ONE_WAY) const {
        SyncProfile p;
        p.name = "테스트 프로필";
        p.sync_mode = mode;
        p.source.path = src.string();
        SyncEndpoint target;
        target.path = dst.string();
        p.targets.push_back(target);
        p.delete_policy = "hard_delete";
        return p;
    }

    SyncEngineOptions options() {
        SyncEngineOptions o;
        o.database_path = (dir.path() / "tarnwick.db").string();
        o.versions_dir = (dir.path() / "versions").string();
        o.default_bandwidth_limit = 0;
        o.retry.sleep = [this](double seconds) {
            std::lock_guard lock(waits_mutex_);
            waits_.push_back(seconds);
        };
        return o;
    }

    // Every transport of the run goes through a FaultyLocal the test can reach.
    SyncEngineOptions faulty_options() {
        SyncEngineOptions o = options();
        o.make_transport = [this](const SyncEndpoint& e, const std::string& label) -> std::unique_ptr<BaseTransport> {
            auto t = std::make_unique<FaultyLocal>(label);
            if (auto it = hooks_.find(label); it != hooks_.end()) {
                it->second(*t);
            }
            (void)e;
            return t;
        };
        return o;
    }

    std::shared_ptr<ExecutionHistory> history() {
        return std::make_shared<ExecutionHistory>((dir.path() / "tarnwick.db").string());
    }

    // Everything emitted so far, in order.
    std::vector<Event> drain() {
        while (bus_->process_events(1000) > 0) {
        }
        return events_;
    }

    TempDir dir;
    fs::path src = dir.path() / "원본 src";
    fs::path dst = dir.path() / "대상 dst";
    std::shared_ptr<EventBus> bus_;
    std::map<std::string, std::function<void(FaultyLocal&)>> hooks_;  // by transport label
    std::mutex waits_mutex_;
    std::vector<double> waits_;
    std::vector<Event> events_;
};

}  // namespace tw::test
