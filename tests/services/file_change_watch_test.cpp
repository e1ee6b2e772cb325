// Noticing that a file of a real folder changed: only the named files count,
// and the callback waits for the quiet time after the last change (on a
// clock the test moves, so nothing here depends on how fast the machine is).
#include "services/file_change_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileChangeWatchTest : public ::testing::Test {
protected:
    // Replaces profiles.json the way the program saves it: a sidecar renamed
    // into place, which the system reports as one event for the file.
    void save(const std::string& content) {
        test::write_text(dir_.path() / "profiles.json.tmp", content);
        fs::rename(dir_.path() / "profiles.json.tmp", dir_.path() / "profiles.json");
    }

    // Waits until the watch has taken `n` changes of the named file in all.
    bool noticed(std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            const auto lines = logs_.at(spdlog::level::debug);
            if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "파일 변경 감지: profiles.json")) >= n) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    test::LogCapture logs_{"services.file_change_watch"};
    test::TempDir dir_;
    std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>(std::chrono::system_clock::now());
    std::atomic<int> calls_{0};
};

TEST_F(FileChangeWatchTest, CallsBackOnceTheNamedFileHasBeenQuietAndIgnoresOtherFiles) {
    FileChangeWatch watch(dir_.str(), {"profiles.json"}, 2s, clock_, [this] { ++calls_; });
    ASSERT_TRUE(watch.start());
    clock_->wait_settled();

    // Other files of the folder, and a sub-folder's file of the same name.
    test::write_text(dir_.path() / "settings.json", "{}");
    test::write_text(dir_.path() / "sub" / "profiles.json", "{}");
    save("1");
    ASSERT_TRUE(noticed(1));
    clock_->advance(1s);
    EXPECT_EQ(calls_, 0);

    // A second change inside the quiet time starts it again.
    save("2");
    ASSERT_TRUE(noticed(2));
    clock_->advance(1s);
    EXPECT_EQ(calls_, 0);
    clock_->advance(1s);
    EXPECT_EQ(calls_, 1);
    clock_->advance(10s);
    EXPECT_EQ(calls_, 1);

    // Removed counts too.
    fs::remove(dir_.path() / "profiles.json");
    ASSERT_TRUE(noticed(3));
    clock_->advance(2s);
    EXPECT_EQ(calls_, 2);
}

TEST_F(FileChangeWatchTest, AFolderThatCannotBeWatchedIsRefused) {
    FileChangeWatch watch((dir_.path() / "missing").string(), {"profiles.json"}, 1s, clock_, [] {});
    EXPECT_FALSE(watch.start());
    EXPECT_FALSE(logs_.at(spdlog::level::err).empty());
}

}  // namespace
}  // namespace tw
