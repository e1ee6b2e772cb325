// What a run killed mid-copy leaves behind, and the next start of the
// program: the built program runs as a child process on a real data folder
// and is killed with SIGKILL while a temporary file of its copy stands in
// the target; the container built afterwards on the same data folder finds
// that file through the run's journal and removes it.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/inflight_journal.h"
#include "data/config_store.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// Names directly in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool holds_temporary(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().ends_with(".tarnwick.tmp")) {
            return true;
        }
    }
    return false;
}

TEST(InterruptedRun, TheNextStartRemovesTheTemporaryFilesOfARunKilledMidCopy) {
    test::TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path data = appdata / "Tarnwick";
    SyncProfile p;
    p.name = "killed";
    p.source.path = (dir.path() / "src").string();
    // 8 MB at 1 MB/s: the copy's temporary file stands for seconds.
    write_text(dir.path() / "src" / "sub" / "big.bin", std::string(8 * 1024 * 1024, 'x'));
    SyncEndpoint target;
    target.path = (dir.path() / "dst").string();
    p.targets.push_back(target);
    p.bandwidth_limit = 1;
    ConfigStore(data.string()).save_profiles({p});
    // The user's own files, named like temporaries of other programs, and one
    // in a folder no run wrote into: never ours to remove.
    write_text(dir.path() / "dst" / "sub" / "notes.tmp", "mine");
    write_text(dir.path() / "dst" / "other" / "old.bin.tarnwick.tmp", "not in the journal");

    const pid_t child = test::start_child({TARNWICK_BINARY, "--cli", "run", "killed"},
                                          {{"APPDATA", appdata.string()},
                                           {"HOME", (dir.path() / "home").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}},
                                          dir.path() / "run.out");
    const fs::path written = dir.path() / "dst" / "sub";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!holds_temporary(written) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    test::wait_child(child);
    ASSERT_TRUE(holds_temporary(written)) << read_text(dir.path() / "run.out");

    test::ScopedEnv env("APPDATA", appdata.string());
    AppOptions options;
    options.install_crash_handler = false;
    options.desktop_notice = [](const RunNotice&) {};
    options.run_notice = [](const RunReport&) {};
    {
        App app(options);
        EXPECT_EQ(names_in(written), std::vector<std::string>{"notes.tmp"});
        EXPECT_EQ(names_in(dir.path() / "dst" / "other"), std::vector<std::string>{"old.bin.tarnwick.tmp"});
        EXPECT_FALSE(fs::exists(InflightJournal::path_for(data.string(), p.id)));
        EXPECT_EQ(app.exec_history().get_last_execution(p.id).value()["status"], "interrupted");

        // A run that ends by itself leaves no journal behind.
        SyncProfile quick = p;
        quick.bandwidth_limit = 0;
        const auto result = app.run_sync_for_profile(quick);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->total_copied(), 1);
        EXPECT_FALSE(fs::exists(InflightJournal::path_for(data.string(), p.id)));
        app.shutdown();
    }
}

}  // namespace
}  // namespace tw
