// The built program's service mode as a child process, on a real data folder
// and real folders: it catches up on what changed while it was down and
// follows edits of profiles.json made while it runs, then ends on SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "data/config_store.h"
#include "temp_dir.h"
#include "utils/json_io.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// Polls `done` until it holds, or false once the child has ended or a
// deadline far beyond anything the condition needs has passed.
template <typename Predicate>
bool eventually(pid_t child, Predicate done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        siginfo_t ended{};
        // WNOWAIT: an ended child stays to be reaped (and its code read) later.
        if (std::chrono::steady_clock::now() > until ||
            (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid != 0)) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Ends a daemon a failed assertion leaves running.
struct Reaper {
    pid_t pid = -1;
    ~Reaper() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            test::wait_child(pid);
        }
    }
};

TEST(DaemonProcess, CatchesUpAtStartAndFollowsEditsOfTheProfilesFile) {
    test::TempDir dir;
    const fs::path data = dir.path() / "appdata" / "Tarnwick";
    fs::create_directories(dir.path() / "home");
    auto watched = [&](const std::string& name, const std::string& file) {
        SyncProfile p;
        p.name = name;
        p.source.path = (dir.path() / name / "src").string();
        write_text(fs::path(p.source.path) / file, name);
        SyncEndpoint target;
        target.path = (dir.path() / name / "dst").string();
        p.targets.push_back(target);
        p.schedule.type = ScheduleType::REALTIME;
        return p;
    };
    const SyncProfile early = watched("early", "made-while-down.txt");
    ConfigStore(data.string()).save_profiles({early});

    Reaper daemon;
    daemon.pid = test::start_child({TARNWICK_BINARY, "--cli", "daemon"},
                                   {{"APPDATA", (dir.path() / "appdata").string()},
                                    {"HOME", (dir.path() / "home").string()},
                                    {"XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()},
                                    {"XDG_DATA_HOME", (dir.path() / "home" / ".local" / "share").string()},
                                    {"DISPLAY", ""},
                                    {"WAYLAND_DISPLAY", ""}},
                                   dir.path() / "daemon.out");
    const fs::path early_copy = fs::path(early.targets[0].path) / "made-while-down.txt";
    ASSERT_TRUE(eventually(daemon.pid, [&] { return fs::exists(early_copy); })) << read_text(dir.path() / "daemon.out");

    // Added by hand while it runs: the file itself rewritten in place.
    const SyncProfile added = watched("added", "b.txt");
    ordered_json list = ordered_json::array({early.to_dict(), added.to_dict()});
    write_text(data / "profiles.json", dump_json(ordered_json{{"profiles", list}}, 2));
    const fs::path added_copy = fs::path(added.targets[0].path) / "b.txt";
    ASSERT_TRUE(eventually(daemon.pid, [&] { return fs::exists(added_copy); })) << read_text(dir.path() / "daemon.out");
    // And its watch is live: a later change is synced too.
    write_text(fs::path(added.source.path) / "c.txt", "c");
    ASSERT_TRUE(eventually(daemon.pid, [&] { return fs::exists(fs::path(added.targets[0].path) / "c.txt"); }));

    ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
    EXPECT_EQ(test::wait_child(daemon.pid), 0);
    daemon.pid = -1;
    const std::string log = read_text(data / "logs" / "tarnwick.log");
    EXPECT_THAT(log, ::testing::HasSubstr("프로필 추가: added"));
    EXPECT_THAT(log, ::testing::HasSubstr("서비스 모드 종료 신호(SIGTERM)"));
}

}  // namespace
}  // namespace tw
