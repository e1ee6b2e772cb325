// Many profiles with many files each, all run at once, by `run --all` and by
// the container as its scheduler starts them: every profile gets one
// finished history row (none left "running"), the log stays whole lines, the
// database sound with a snapshot of every file, every target equal to its
// source, and the peak memory within a bound.
//
// ./test.sh runs a small form (4 profiles x 500 files); the full size is
// TW_LOAD_PROFILES=10 TW_LOAD_FILES=10000 (scripts/differential.sh), with
// TW_LOAD_MAX_MIB as the memory bound.

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/sqlite.h"
#include "harness.h"
#include "scoped_env.h"
#include "services/app.h"
#include "temp_dir.h"
#include "utils/json_io.h"

namespace tw::reliability {
namespace {

using test::TempDir;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Profiles of many small files each, half one-way and half mirror, saved in
// `home`.
struct Load {
    int profiles = env_int("TW_LOAD_PROFILES", 4);
    int files = env_int("TW_LOAD_FILES", 500);
    long max_mib = env_int("TW_LOAD_MAX_MIB", 512);
    std::vector<ProgramHome::Profile> list;
    std::vector<Tree> sources;

    Load(const fs::path& dir, const ProgramHome& home) {
        std::mt19937 rng(42);
        for (int p = 0; p < profiles; ++p) {
            const fs::path source = dir / fmt::format("source {}", p);
            for (int f = 0; f < files; ++f) {
                std::string content(100 + rng() % 4000, '\0');
                for (char& c : content) {
                    c = static_cast<char>(rng());
                }
                write_file(source / fmt::format("d{:03}/f{:05}.bin", f / 100, f), content, 0644,
                           1700000000 + static_cast<std::int64_t>(f), 0);
            }
            list.push_back({fmt::format("load {}", p), p % 2 == 0 ? "one_way" : "mirror", source,
                            dir / fmt::format("target {}", p)});
            sources.push_back(snapshot(source));
        }
        home.write_profiles(list);
    }

    // What every load must leave: each target equal to its source, one
    // finished history row and a source snapshot per profile, a sound
    // database and a log of whole lines.
    void check(const ProgramHome& home) const {
        for (int p = 0; p < profiles; ++p) {
            const Tree target = snapshot(list[static_cast<std::size_t>(p)].target);
            for (const auto& [rel, e] : sources[static_cast<std::size_t>(p)]) {
                const auto got = target.find(rel);
                if (got == target.end() || got->second.content != e.content) {
                    ADD_FAILURE() << "profile " << p << ": target differs at " << printable(rel);
                    break;
                }
            }
        }

        sqlite::Connection db(home.db_path().string());
        {
            sqlite::Statement check(db, "PRAGMA integrity_check");
            ASSERT_TRUE(check.step());
            EXPECT_EQ(check.column_text(0), "ok");
        }
        {
            sqlite::Statement rows(db, "SELECT profile_name, status, files_copied FROM executions ORDER BY profile_name");
            int count = 0;
            while (rows.step()) {
                EXPECT_EQ(rows.column_text(0), list[static_cast<std::size_t>(count)].name);
                EXPECT_EQ(rows.column_text(1), "success") << rows.column_text(0);
                EXPECT_EQ(rows.column_int64(2), files) << rows.column_text(0);
                ++count;
            }
            EXPECT_EQ(count, profiles) << "one history row per profile";
        }
        {
            sqlite::Statement rows(db,
                                   "SELECT COUNT(*) FROM file_snapshots WHERE side = 'source' AND is_directory = 0 "
                                   "GROUP BY profile_id");
            int count = 0;
            while (rows.step()) {
                EXPECT_EQ(rows.column_int64(0), files);
                ++count;
            }
            EXPECT_EQ(count, profiles) << "a source snapshot per profile";
        }

        // Every line of the JSON-lines log is one whole JSON object.
        std::ifstream log(home.data_dir() / "logs" / "tarnwick.jsonl");
        ASSERT_TRUE(log) << "no JSON-lines log";
        int lines = 0;
        for (std::string line; std::getline(log, line); ++lines) {
            EXPECT_TRUE(ordered_json::accept(line)) << "log line " << lines + 1 << ": " << line;
        }
        EXPECT_GT(lines, 0);
    }
};

TEST(reliability_load, ManyProfilesRunAtOnceEachFinishWholeWithinAMemoryBound) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const Load load(dir.path(), home);

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = home.start_command({"run", "--all"}, dir.path() / "run.log");
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak_mib = usage.ru_maxrss / 1024;  // ru_maxrss is in KiB
    std::cout << fmt::format("load (run --all): {} profiles x {} files in {:.1f} s, peak memory {} MiB\n",
                             load.profiles, load.files, seconds, peak_mib);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_text(dir.path() / "run.log");
    EXPECT_LE(peak_mib, load.max_mib);
    load.check(home);
}

// The same load started all at once inside the container, as its scheduler
// starts runs that fall due together: each on its own thread, unattended.
TEST(reliability_load, ManyProfilesStartedTogetherByTheContainerEachFinishWhole) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const Load load(dir.path(), home);
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& [name, value] : home.env()) {
        env.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value));
    }

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto started = std::chrono::steady_clock::now();
    {
        AppOptions options;
        options.install_crash_handler = false;
        options.desktop_notice = [](const RunNotice&) {};
        options.run_notice = [](const RunReport&) {};
        App app(options);
        const std::vector<SyncProfile> saved = app.config_store().load_profiles();
        ASSERT_EQ(saved.size(), static_cast<std::size_t>(load.profiles));
        std::vector<std::future<std::optional<SyncResult>>> runs;
        for (const SyncProfile& profile : saved) {
            runs.push_back(std::async(std::launch::async, [&app, profile] {
                return app.run_sync_for_profile(profile, true);
            }));
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const std::optional<SyncResult> result = runs[i].get();
            ASSERT_TRUE(result.has_value()) << saved[i].name << " was refused";
            EXPECT_EQ(result->overall_status(), "success") << saved[i].name;
        }
        app.shutdown();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    std::cout << fmt::format("load (container): {} profiles x {} files in {:.1f} s, peak memory {} MiB\n",
                             load.profiles, load.files, seconds, after.ru_maxrss / 1024);
    // The test process's own peak before the runs counts too: what the runs
    // added is the rise.
    EXPECT_LE(after.ru_maxrss / 1024, before.ru_maxrss / 1024 + load.max_mib);
    load.check(home);
}

}  // namespace
}  // namespace tw::reliability
