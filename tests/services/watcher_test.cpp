#include "services/watcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "log_capture.h"
#include "platform/windows_notify_records.h"
#include "temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for anything the tests wait for; only a guard against hangs.
constexpr auto kHangGuard = 20s;

// Counts the runs the watcher starts. A run can be held open (to make changes
// while it goes on) and triggers can be refused (as the container refuses a
// profile that is already running).
class Runs {
public:
    bool operator()(const SyncProfile& profile) {
        std::unique_lock lock(mutex_);
        if (refuse_) {
            ++refused_;
            cv_.notify_all();
            return false;
        }
        ++started_;
        last_profile_ = profile.id;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !hold_; });
        ++finished_;
        cv_.notify_all();
        return true;
    }

    void hold(bool on) {
        std::lock_guard lock(mutex_);
        hold_ = on;
        cv_.notify_all();
    }
    void refuse(bool on) {
        std::lock_guard lock(mutex_);
        refuse_ = on;
    }
    bool wait_started(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHangGuard, [&] { return started_ >= n; });
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    std::string last_profile() {
        std::lock_guard lock(mutex_);
        return last_profile_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    bool refuse_ = false;
    int started_ = 0;
    int finished_ = 0;
    int refused_ = 0;
    std::string last_profile_;
};

SyncProfile realtime_profile(const fs::path& source, FilterRules rules = {}) {
    SyncProfile p;
    p.name = "감시 " + source.filename().string();
    p.source.path = source.string();
    p.filter_rules = std::move(rules);
    p.schedule.type = ScheduleType::REALTIME;
    return p;
}

// The relative paths the watcher accepted as changes, in order.
std::vector<std::string> accepted_paths(const test::LogCapture& logs) {
    std::vector<std::string> out;
    const std::string prefix = "파일 변경: ";
    for (const auto& line : logs.at(spdlog::level::debug)) {
        if (line.starts_with(prefix)) {
            out.push_back(line.substr(prefix.size()));
        }
    }
    return out;
}

// Waits until the watcher has accepted `rel` as a change `times` times in all.
bool wait_for_accepted(const test::LogCapture& logs, const std::string& rel, int times = 1) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < until) {
        const auto paths = accepted_paths(logs);
        if (std::count(paths.begin(), paths.end(), rel) >= times) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Puts a file under `dir` the way editors save: written beside it and renamed
// into place, which the system reports as one event, so that once the
// watcher has logged the name nothing more of this save is on its way.
void save_into(const fs::path& dir, const std::string& rel, const std::string& content) {
    static std::atomic<int> saves{0};
    const fs::path staged = dir.parent_path() / ("staged-" + std::to_string(++saves));
    test::write_text(staged, content);
    fs::create_directories((dir / rel).parent_path());
    fs::rename(staged, dir / rel);
}

class FileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(source_); }

    std::unique_ptr<FileWatcher> make_watcher(std::chrono::seconds debounce = kDebounce) {
        FileWatcherOptions options;
        options.debounce = debounce;
        options.clock = clock_;
        return std::make_unique<FileWatcher>([this](const SyncProfile& p) { return runs_(p); }, options);
    }

    void save(const std::string& rel, const std::string& content) { save_into(source_, rel, content); }

    static constexpr std::chrono::seconds kDebounce{3};

    test::LogCapture logs_{"services.watcher"};
    test::TempDir dir_;
    fs::path source_ = dir_.path() / "source";
    std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>(std::chrono::system_clock::now());
    Runs runs_;
};

// The clock moves only when the test moves it, and advance() returns once
// the trigger thread has looked at the new time (and finished any run it
// started), so every count below is exact.
TEST_F(FileWatcherTest, BurstOfSavesGivesOneRunAfterTheQuietTime) {
    auto watcher = make_watcher();
    const SyncProfile profile = realtime_profile(source_);
    ASSERT_TRUE(watcher->start_watching(profile));
    EXPECT_EQ(watcher->watching_count(), 1u);

    // Each save inside the quiet time starts it again.
    for (const auto& [name, nth] : {std::pair{"a.txt", 1}, std::pair{"b.txt", 1}, std::pair{"a.txt", 2}}) {
        save(name, name);
        ASSERT_TRUE(wait_for_accepted(logs_, name, nth));
        clock_->advance(2s);
        EXPECT_EQ(runs_.started(), 0) << name;
    }
    clock_->advance(1s);
    EXPECT_EQ(runs_.started(), 1);
    EXPECT_EQ(runs_.last_profile(), profile.id);
    clock_->advance(30s);
    EXPECT_EQ(runs_.started(), 1);

    const auto info = logs_.at(spdlog::level::info);
    EXPECT_EQ(std::count(info.begin(), info.end(), "파일 변경 감지 → 동기화: " + profile.name), 1);
    EXPECT_NE(std::find(info.begin(), info.end(), "실시간 감시 시작: " + profile.name + " → " + source_.string()),
              info.end());
}

TEST_F(FileWatcherTest, ExcludedChangesAndEmptyFoldersStartNothing) {
    fs::create_directories(source_ / "build");
    fs::create_directories(source_ / "gen");
    FilterRules rules;
    rules.exclude_extensions = {".tmp"};
    rules.exclude_folders = {"build"};
    rules.regex_patterns = {"^cache/"};
    rules.min_size = 1 << 20;  // events carry no size: small files still count
    auto watcher = make_watcher();
    ASSERT_TRUE(watcher->start_watching(realtime_profile(source_, rules)));

    test::write_text(source_ / "x.TMP", "excluded extension");
    test::write_text(source_ / "build" / "out.txt", "in an excluded folder watched from the start");
    test::write_text(source_ / "gen" / "build" / "o.txt", "in an excluded folder created later");
    test::write_text(source_ / ".hidden", "hidden name");
    test::write_text(source_ / "cache" / "c.txt", "matched by an expression");
    fs::create_directories(source_ / "empty" / "nested");
    clock_->advance(kDebounce);
    EXPECT_EQ(runs_.started(), 0);

    // The watcher reads one ordered event stream: once this file is seen, every
    // change above has been judged.
    save("keep.txt", "small");
    ASSERT_TRUE(wait_for_accepted(logs_, "keep.txt"));
    clock_->advance(kDebounce);
    EXPECT_EQ(runs_.started(), 1);
    EXPECT_EQ(accepted_paths(logs_), std::vector<std::string>{"keep.txt"});
}

TEST_F(FileWatcherTest, FilesInFoldersCreatedAfterWatchingBeganTrigger) {
    auto watcher = make_watcher();
    ASSERT_TRUE(watcher->start_watching(realtime_profile(source_)));

    // Written at once, most likely before the watcher has watched the new
    // folders: the file must still count.
    fs::create_directories(source_ / "new" / "deeper");
    test::write_text(source_ / "new" / "deeper" / "a.txt", "a");
    ASSERT_TRUE(wait_for_accepted(logs_, "new/deeper/a.txt"));
    clock_->advance(kDebounce);
    EXPECT_GE(runs_.started(), 1);

    // And the new folder is watched from then on.
    const int before = runs_.started();
    save("new/deeper/b.txt", "b");
    ASSERT_TRUE(wait_for_accepted(logs_, "new/deeper/b.txt"));
    clock_->advance(kDebounce);
    EXPECT_EQ(runs_.started(), before + 1);

    // A folder moved in from outside brings its files as changes.
    test::write_text(dir_.path() / "outside" / "sub" / "m.txt", "m");
    fs::rename(dir_.path() / "outside", source_ / "moved");
    ASSERT_TRUE(wait_for_accepted(logs_, "moved/sub/m.txt"));
    clock_->advance(kDebounce);
    EXPECT_EQ(runs_.started(), before + 2);
}

TEST_F(FileWatcherTest, ChangeDuringARunLeadsToExactlyOneFollowUpRun) {
    auto watcher = make_watcher();
    ASSERT_TRUE(watcher->start_watching(realtime_profile(source_)));

    runs_.hold(true);
    save("a.txt", "a");
    ASSERT_TRUE(wait_for_accepted(logs_, "a.txt"));
    {
        // Returns once the held run has ended.
        std::jthread mover([this] { clock_->advance(kDebounce); });
        ASSERT_TRUE(runs_.wait_started(1));
        save("b.txt", "b");
        save("c.txt", "c");
        ASSERT_TRUE(wait_for_accepted(logs_, "c.txt"));
        runs_.hold(false);
    }
    EXPECT_EQ(runs_.started(), 1);

    // The changes made during the run wait out their own quiet time.
    clock_->advance(kDebounce);
    EXPECT_EQ(runs_.started(), 2);
    clock_->advance(30s);
    EXPECT_EQ(runs_.started(), 2);
}

TEST_F(FileWatcherTest, RefusedTriggerIsRetriedAfterEachQuietTimeUntilOneRunIsAccepted) {
    for (const bool ask_first : {false, true}) {
        SCOPED_TRACE(ask_first ? "is_running asked first" : "callback refuses");
        test::TempDir dir;
        const auto clock = std::make_shared<test::FakeClock>(std::chrono::system_clock::now());
        Runs runs;
        std::mutex busy_mutex;
        bool busy = true;
        int asked = 0;
        FileWatcherOptions options;
        options.debounce = kDebounce;
        options.clock = clock;
        if (ask_first) {
            options.is_running = [&](const std::string&) {
                std::lock_guard lock(busy_mutex);
                ++asked;
                return busy;
            };
        }
        FileWatcher watcher([&](const SyncProfile& p) { return runs(p); }, options);
        runs.refuse(!ask_first);
        fs::create_directories(dir.path() / "watched");
        ASSERT_TRUE(watcher.start_watching(realtime_profile(dir.path() / "watched")));

        save_into(dir.path() / "watched", "a.txt", "a");
        ASSERT_TRUE(wait_for_accepted(logs_, "a.txt", ask_first ? 2 : 1));
        const auto attempts = [&] {
            std::lock_guard lock(busy_mutex);
            return ask_first ? asked : runs.refused();
        };
        for (int attempt = 1; attempt <= 3; ++attempt) {
            clock->advance(kDebounce);
            EXPECT_EQ(attempts(), attempt);
            EXPECT_EQ(runs.started(), 0);
        }
        {
            std::lock_guard lock(busy_mutex);
            busy = false;
        }
        runs.refuse(false);
        clock->advance(kDebounce);
        EXPECT_EQ(runs.started(), 1);
        clock->advance(30s);
        EXPECT_EQ(runs.started(), 1);
        watcher.stop_all();
    }
}

TEST_F(FileWatcherTest, UnwatchingStopsTriggersAndCancelsAPendingOne) {
    auto watcher = make_watcher();
    const SyncProfile profile = realtime_profile(source_);

    ASSERT_TRUE(watcher->start_watching(profile));
    save("pending.txt", "p");
    ASSERT_TRUE(wait_for_accepted(logs_, "pending.txt"));
    watcher->stop_watching(profile.id);
    EXPECT_EQ(watcher->watching_count(), 0u);
    EXPECT_FALSE(watcher->run_now(profile.id));
    const auto info = logs_.at(spdlog::level::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "실시간 감시 중지: " + profile.id), info.end());
    save("after.txt", "a");
    watcher->stop_watching("not-watched");

    // Watched again, neither the dropped change nor the one made while
    // unwatched comes back.
    ASSERT_TRUE(watcher->start_watching(profile));
    clock_->advance(kDebounce * 10);
    EXPECT_EQ(runs_.started(), 0);
    EXPECT_EQ(accepted_paths(logs_), std::vector<std::string>{"pending.txt"});
    EXPECT_TRUE(watcher->run_now(profile.id));
    clock_->advance(0s);
    EXPECT_EQ(runs_.started(), 1);
}

TEST_F(FileWatcherTest, OnlyActiveLocalRealtimeProfilesWithAFolderAreWatched) {
    auto watcher = make_watcher();
    SyncProfile watched = realtime_profile(source_);
    SyncProfile inactive = realtime_profile(source_);
    inactive.is_active = false;
    SyncProfile interval = realtime_profile(source_);
    interval.schedule.type = ScheduleType::INTERVAL;
    SyncProfile remote = realtime_profile(source_);
    remote.source.type = EndpointType::SSH;
    SyncProfile missing = realtime_profile(dir_.path() / "gone");

    EXPECT_EQ(watcher->start_all({inactive, missing, interval, remote, watched}), 1u);
    EXPECT_FALSE(watcher->start_watching(remote));
    EXPECT_FALSE(watcher->start_watching(missing));
    EXPECT_EQ(watcher->watching_count(), 1u);

    const auto errors = logs_.at(spdlog::level::err);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "감시 대상 폴더 없음: " + missing.source.path), errors.end());
    const auto warnings = logs_.at(spdlog::level::warn);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "원격 소스는 실시간 감시 불가: " + remote.name),
              warnings.end());

    // Watching the same profile again replaces its watch rather than doubling it.
    EXPECT_TRUE(watcher->start_watching(watched));
    EXPECT_EQ(watcher->watching_count(), 1u);
    save("a.txt", "a");
    ASSERT_TRUE(wait_for_accepted(logs_, "a.txt"));
    clock_->advance(kDebounce);
    EXPECT_EQ(runs_.started(), 1);
    clock_->advance(30s);
    EXPECT_EQ(runs_.started(), 1);
}

TEST_F(FileWatcherTest, FolderMovedOutOfTheSourceIsNoLongerWatched) {
    fs::create_directories(source_ / "away" / "inner");
    auto watcher = make_watcher();
    ASSERT_TRUE(watcher->start_watching(realtime_profile(source_)));

    fs::rename(source_ / "away", dir_.path() / "elsewhere");
    test::write_text(dir_.path() / "elsewhere" / "x.txt", "outside now");
    test::write_text(dir_.path() / "elsewhere" / "inner" / "y.txt", "outside now");
    // One ordered event stream: once this is seen, the writes above were read.
    save("marker.txt", "m");
    ASSERT_TRUE(wait_for_accepted(logs_, "marker.txt"));
    clock_->advance(kDebounce);
    EXPECT_EQ(runs_.started(), 1);
    EXPECT_EQ(accepted_paths(logs_), std::vector<std::string>{"marker.txt"});

    // A folder that takes the old name is watched afresh.
    test::write_text(source_ / "away" / "z.txt", "z");
    EXPECT_TRUE(wait_for_accepted(logs_, "away/z.txt"));
}

// The records a Windows directory watch fills in: next-entry offset, action,
// name length in bytes, UTF-16LE name padded to a multiple of four bytes.
std::string notify_record(std::uint32_t action, std::u16string_view name, bool last) {
    std::string out;
    const auto put32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    const std::uint32_t name_bytes = static_cast<std::uint32_t>(name.size() * 2);
    const std::uint32_t size = (12 + name_bytes + 3) / 4 * 4;
    put32(last ? 0 : size);
    put32(action);
    put32(name_bytes);
    for (const char16_t unit : name) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    out.resize(size, '\0');
    return out;
}

TEST(WindowsNotifyRecordsTest, DecodesActionsNamesAndDamagedBuffers) {
    using Kind = platform::FolderChange::Kind;
    struct Expected {
        Kind kind;
        std::string path;
    };
    struct Case {
        const char* what;
        std::string records;
        std::vector<Expected> expected;
    };
    const std::string moved = notify_record(4, u"docs\\old.txt", false) + notify_record(5, u"docs\\new.txt", true);
    const std::string truncated = notify_record(1, u"whole.txt", false) + notify_record(2, u"cut.txt", true);
    const std::vector<Case> cases = {
        {"every action in order",
         notify_record(1, u"a", false) + notify_record(2, u"b", false) + notify_record(3, u"c", false) + moved,
         {{Kind::Created, "a"},
          {Kind::Deleted, "b"},
          {Kind::Modified, "c"},
          {Kind::MovedOut, "docs/old.txt"},
          {Kind::MovedIn, "docs/new.txt"}}},
        {"Korean names become UTF-8",
         notify_record(1, u"문서\\보고서.txt", true),
         {{Kind::Created, "문서/보고서.txt"}}},
        {"a surrogate pair is one character, an unpaired one is replaced",
         notify_record(3, u"\xD83D\xDE00-\xD800-\xDC00.txt", true),
         {{Kind::Modified, "\xF0\x9F\x98\x80-\xEF\xBF\xBD-\xEF\xBF\xBD.txt"}}},
        {"an unknown action is skipped", notify_record(9, u"odd", false) + notify_record(1, u"n", true),
         {{Kind::Created, "n"}}},
        {"the last record says where the list ends", notify_record(1, u"one", true) + notify_record(1, u"junk", true),
         {{Kind::Created, "one"}}},
        {"a record running past the end ends the list", truncated.substr(0, truncated.size() - 4),
         {{Kind::Created, "whole.txt"}}},
        {"an empty buffer", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto changes = platform::windows_folder_changes(c.records);
        ASSERT_EQ(changes.size(), c.expected.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            EXPECT_EQ(changes[i].kind, c.expected[i].kind);
            EXPECT_EQ(changes[i].relative_path, c.expected[i].path);
            EXPECT_FALSE(changes[i].is_directory_known);
        }
    }
}

}  // namespace
}  // namespace tw
