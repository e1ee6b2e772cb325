// Runs killed with SIGKILL midway, at moments taken from the run's own
// progress on the target, then run again. After the kill no file under its
// final name may hold anything but a whole old or a whole new content, the
// database must be sound, and the next run must mark the killed one
// interrupted and bring the target level with the source.
//
// ./test.sh tries a handful of kill points; TW_CRASH_POINTS=N tries N per
// mode (scripts/differential.sh asks for more), TW_CRASH_SEED varies the trees.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "temp_dir.h"

namespace tw::reliability {
namespace {

using test::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;

struct Scene {
    Tree source;
    Tree before;  // the target before the killed run
};

// A source and a target that differ in every way a run acts on: new files,
// replaced files, large files with a few changed blocks (delta updates), files
// only the target has (deleted by a mirror run) and files already equal.
Scene build_scene(std::mt19937& rng, const fs::path& source, const fs::path& target) {
    auto size_between = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const std::int64_t now = 1750000000;
    for (int i = 0; i < 8; ++i) {
        write_file(source / fmt::format("new/file {:02}.bin", i), random_bytes(rng, size_between(kMiB, 3 * kMiB)),
                   0644, now + i, 0);
    }
    for (int i = 0; i < 5; ++i) {
        const std::string rel = fmt::format("replaced {:02}.bin", i);
        write_file(target / rel, random_bytes(rng, size_between(kMiB, 3 * kMiB)), 0644, now - 5000, 0);
        write_file(source / rel, random_bytes(rng, size_between(kMiB, 3 * kMiB)), 0640, now + i, 0);
    }
    for (int i = 0; i < 2; ++i) {
        const std::string rel = fmt::format("big/delta {:02}.bin", i);
        std::string content = random_bytes(rng, 6 * kMiB + 4096);
        write_file(target / rel, content, 0644, now - 5000, 0);
        for (int block = 0; block < 3; ++block) {
            content[size_between(0, content.size() - 1)] ^= 0x5a;
        }
        write_file(source / rel, content, 0644, now + i, 0);
    }
    for (int i = 0; i < 4; ++i) {
        write_file(target / fmt::format("gone/old {:02}.txt", i), random_bytes(rng, 4096), 0644, now - 9000, 0);
    }
    for (int i = 0; i < 6; ++i) {
        const std::string rel = fmt::format("same/kept {:02}.txt", i);
        const std::string content = random_bytes(rng, size_between(10, 20000));
        write_file(source / rel, content, 0644, now - 100, 0);
        write_file(target / rel, content, 0644, now - 100, 0);
    }
    return {snapshot(source), snapshot(target)};
}

// Files on the target whose size and time already match the source's.
int files_done(const fs::path& target, const Tree& source) {
    int done = 0;
    for (const auto& [rel, want] : source) {
        struct stat st {};
        if (want.kind == Kind::File && ::stat((target / rel).c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) == want.size && st.st_mtim.tv_sec == want.mtime_sec) {
            ++done;
        }
    }
    return done;
}

// The largest temporary file on the target now, in bytes.
std::uintmax_t largest_temporary(const fs::path& target) {
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (is_temporary(it->path().filename().string())) {
            largest = std::max(largest, it->file_size(ec));
        }
    }
    return largest;
}

struct KillPoint {
    int after_files;         // kill once this many more files are in place...
    bool mid_transfer;       // ...and then a temporary file holds at least 512 KiB
    std::string mode;        // one_way or mirror
};

// Runs one kill point; returns what went wrong (empty when all held) and
// whether the kill landed before the run ended by itself.
std::vector<std::string> try_kill_point(const KillPoint& point, std::uint32_t seed, bool& killed) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    std::mt19937 rng(seed);
    const Scene scene = build_scene(rng, source, target);
    std::vector<std::string> faults;
    const std::string where =
        fmt::format("seed {} {} after {} files{}: ", seed, point.mode, point.after_files,
                    point.mid_transfer ? " mid-transfer" : "");

    // Slow enough that the kill lands while files are being written.
    home.write_profiles({{"p", point.mode, source, target, 20}});
    const pid_t pid = home.start_run("p", dir.path() / "killed-run.log");
    killed = false;
    const int already_equal = files_done(target, scene.source);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            break;  // ended before the kill point
        }
        if (files_done(target, scene.source) - already_equal >= point.after_files &&
            (!point.mid_transfer || largest_temporary(target) >= 512 * 1024)) {
            ::kill(pid, SIGKILL);
            killed = wait_process(pid) == 128 + SIGKILL;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    // Under its final name, a file is a whole old or a whole new content.
    for (const auto& [rel, got] : snapshot(target)) {
        if (got.kind != Kind::File || is_temporary(rel)) {
            continue;
        }
        const auto s = scene.source.find(rel);
        const auto b = scene.before.find(rel);
        const bool is_new = s != scene.source.end() && s->second.content == got.content;
        const bool is_old = b != scene.before.end() && b->second.content == got.content;
        if (!is_new && !is_old) {
            faults.push_back(where + fmt::format("partial content under the final name {} ({} bytes)",
                                                 printable(rel), got.size));
        }
    }
    if (const auto fault = home.database_fault()) {
        faults.push_back(where + *fault);
    }

    home.write_profiles({{"p", point.mode, source, target, 0}});
    const ProcessResult rerun = home.run("p");
    if (rerun.code != 0) {
        faults.push_back(where + fmt::format("rerun exit code {}: {}{}", rerun.code, rerun.out, rerun.err));
    }
    if (const auto fault = home.history_fault(killed ? "interrupted" : "success")) {
        faults.push_back(where + *fault);
    }

    // The rerun leaves the target equal to the source. A temporary file the
    // killed run left is the program's, not the user's: no run plans it (the
    // copy of its file writes that name again and renames it away); one whose
    // file needed no new copy may stay, for `cleanup` to remove.
    const Tree after = snapshot(target);
    for (const auto& [rel, want] : scene.source) {
        if (want.kind != Kind::File) {
            continue;
        }
        const auto got = after.find(rel);
        if (got == after.end() || got->second.content != want.content ||
            got->second.mtime_sec != want.mtime_sec || got->second.mode != want.mode) {
            faults.push_back(where + "after the rerun not equal to the source: " + printable(rel));
        }
    }
    for (const auto& [rel, got] : after) {
        if (got.kind == Kind::File && !scene.source.contains(rel)) {
            const bool kept = is_temporary(rel) || (point.mode == "one_way" && scene.before.contains(rel));
            if (!kept) {
                faults.push_back(where + "after the rerun an extra file: " + printable(rel));
            }
        }
    }
    return faults;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Tries `points` kill points of one mode, spread over the run: right at the
// start, after some files, in the middle of a transfer.
void kill_points(const std::string& mode, int points) {
    const auto base_seed = static_cast<std::uint32_t>(env_int("TW_CRASH_SEED", 7));
    int killed_count = 0;
    for (int i = 0; i < points; ++i) {
        const KillPoint point{(i * 5) % 15, i % 3 != 0, mode};
        const std::uint32_t seed = base_seed + static_cast<std::uint32_t>(i);
        bool killed = false;
        for (const std::string& fault : try_kill_point(point, seed, killed)) {
            ADD_FAILURE() << fault;
        }
        killed_count += killed ? 1 : 0;
    }
    std::cout << fmt::format("crash consistency ({}): {} kill points tried, {} landed before the run ended\n", mode,
                             points, killed_count);
    // A kill point that never lands tests nothing: most must land mid-run.
    EXPECT_GE(killed_count * 2, points);
}

TEST(reliability_crash, OneWayRunsKilledMidwayLeaveWholeFilesAndTheRerunFinishes) {
    kill_points("one_way", env_int("TW_CRASH_POINTS", 5));
}

// A mirror rerun must not plan the leftover "name.tarnwick.tmp" as a
// target-only file to delete while it copies "name" through that same name.
TEST(reliability_crash, MirrorRunsKilledMidwayLeaveWholeFilesAndTheRerunFinishes) {
    kill_points("mirror", env_int("TW_CRASH_POINTS", 5));
}

TEST(reliability_crash, MirrorRunCopiesAFileWhoseTemporaryNameIsLeftOver) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    std::mt19937 rng(1);
    const std::string content = random_bytes(rng, 4 * kMiB);
    write_file(source / "a", content, 0644, 1750000000, 0);
    write_file(target / "a", "old", 0644, 1740000000, 0);
    write_file(target / "a.tarnwick.tmp", "left by a killed run", 0644, 1740000000, 0);
    home.write_profiles({{"p", "mirror", source, target, 2}});  // the copy takes 2 s
    const ProcessResult run = home.run("p");
    EXPECT_EQ(run.code, 0) << run.out;
    const Tree after = snapshot(target);
    ASSERT_TRUE(after.contains("a"));
    EXPECT_EQ(after.at("a").content, content);
    EXPECT_FALSE(after.contains("a.tarnwick.tmp"));
}

}  // namespace
}  // namespace tw::reliability
