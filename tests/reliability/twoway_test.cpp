// Two-way runs never lose a content. Random edits on both sides, several runs
// in a row, some edits made while a run is working; before each run every
// distinct file content on either side is noted, and after it each one must
// still be somewhere: in the source or the target (a conflict copy is an
// ordinary file there), among the kept versions, or in the trash.
//
// The rules this holds the program to, each once:
//  1. Nothing the user did not remove goes missing. With versioning on (the
//     default) every file a run overwrites or deletes is kept as a version
//     first, and a deletion on a local target moves the file to the trash,
//     so a content that a run takes from one side survives outside it.
//  2. A deletion made on purpose is carried from the source to the target:
//     the target's copy may go, but rule 1 still keeps it (version, trash).
//     The contents the user removed himself (rewrote or deleted while a run
//     was going) are not asked for: they were his to remove.
//  3. A run during which the user rewrites a file that it is copying may
//     fail that file and end partial; a run without such edits succeeds.
//  4. Runs start in a new second each: versions and conflict copies of one
//     file made within one second share a name, the later replacing the
//     earlier, which is the kept files' naming and not a loss by a run.
//
// Reproduce a failure with its seed (from the build folder):
//   TW_TWOWAY_SEED=1234 TW_TWOWAY_STEPS=8 tests/reliability/tw_reliability_tests
//   --gtest_filter='reliability_twoway.Random*'
// TW_TWOWAY_VERBOSE=1 prints the steps of passing seeds too. Long form with
// fresh seeds: TW_TWOWAY_SECONDS=N (scripts/differential.sh).

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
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
#include "tree_mutator.h"

namespace tw::reliability {
namespace {

using test::TempDir;

const std::vector<std::string> kPolicies{"newer", "source", "target", "keep_both", "ask"};

std::set<std::string> contents(const Tree& tree) {
    std::set<std::string> out;
    for (const auto& [rel, e] : tree) {
        if (e.kind == Kind::File) {
            out.insert(e.content);
        }
    }
    return out;
}

std::vector<std::string> file_list(const Tree& tree) {
    std::vector<std::string> out;
    for (const auto& [rel, e] : tree) {
        if (e.kind == Kind::File) {
            out.push_back(rel);
        }
    }
    return out;
}

// What runs keep outside the two folders: the versions folder and the trash.
std::set<std::string> kept(const ProgramHome& home) {
    std::set<std::string> out = contents(snapshot(home.data_dir() / "versions"));
    for (const std::string& c : contents(snapshot(home.root() / "home" / ".local" / "share" / "Trash" / "files"))) {
        out.insert(c);
    }
    return out;
}

bool temporary_present(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().ends_with(".tmp")) {
            return true;
        }
    }
    return false;
}

// Waits for the wall clock to pass into the next second (rule 4).
void next_second() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string describe(const std::string& content) {
    std::string head;
    for (std::size_t i = 0; i < content.size() && i < 8; ++i) {
        head += fmt::format("{:02x}", static_cast<unsigned char>(content[i]));
    }
    return fmt::format("{} bytes, starting {}", content.size(), head);
}

struct SeedResult {
    std::vector<std::string> failures;
};

// One seed: `steps` steps, each some edits then one run; every third step's
// run is slowed and edited while it goes. Failures carry the steps so far.
SeedResult run_seed(std::uint32_t seed, int steps) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    fs::create_directories(target);
    TreeMutator mutator(source, seed);
    mutator.build_initial();
    const std::string policy = kPolicies[seed % kPolicies.size()];
    std::vector<std::string> story{fmt::format("seed {} conflict_policy {}", seed, policy)};
    SeedResult result;
    std::mt19937 rng(seed ^ 0x5eedu);

    for (int step = 1; step <= steps; ++step) {
        if (step > 1) {
            mutator.mutate_both_sides(target);
            for (const std::string& line : mutator.last_changes()) {
                story.push_back(fmt::format("step {}: {}", step, line));
            }
        }
        const bool concurrent = step % 3 == 2;
        if (concurrent) {
            // A file large enough that a run limited to 1 MiB/s takes a while.
            std::string big(2 * 1024 * 1024 + step, '\0');
            for (char& c : big) {
                c = static_cast<char>(rng());
            }
            const fs::path side = step % 2 == 0 ? source : target;
            write_file(side / fmt::format("big {}.bin", step), big, 0644, 1700000000 + step, 0);
            story.push_back(fmt::format("step {}: big file on the {}", step, side == source ? "source" : "target"));
        }
        const Tree source_before = snapshot(source);
        const Tree target_before = snapshot(target);
        std::set<std::string> before = contents(source_before);
        for (const std::string& c : contents(target_before)) {
            before.insert(c);
        }

        const ordered_json extra = {{"conflict_policy", policy}};
        home.write_profiles({{"p", "two_way", source, target, concurrent ? 1 : 0, std::nullopt, extra}});
        next_second();
        std::vector<std::string> removed_by_user;
        int code = 0;
        std::string output;
        if (concurrent) {
            const fs::path log = dir.path() / fmt::format("run {}.log", step);
            const pid_t pid = home.start_run("p", log);
            bool ended = false;
            int status = 0;
            while (!temporary_present(source) && !temporary_present(target)) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    ended = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            removed_by_user =
                mutator.edit_while_running(target, file_list(source_before), file_list(target_before));
            for (const std::string& line : mutator.last_changes()) {
                story.push_back(fmt::format("step {}: {}{}", step, line, ended ? " (after the run ended)" : ""));
            }
            code = ended ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : wait_process(pid);
            output = test::read_text(log);
        } else {
            const ProcessResult run = home.run("p");
            code = run.code;
            output = run.out + run.err;
        }
        story.push_back(fmt::format("step {}: run exit code {}", step, code));

        // A file the user rewrites while the run copies it may fail to copy
        // (its size changed under the transfer): that run ends partial (3).
        if (code != 0 && !(concurrent && code == 3)) {
            result.failures.push_back(fmt::format("step {}: run exit code {}: {}", step, code, output));
        }
        std::set<std::string> after = contents(snapshot(source));
        for (const std::string& c : contents(snapshot(target))) {
            after.insert(c);
        }
        for (const std::string& c : kept(home)) {
            after.insert(c);
        }
        for (const std::string& c : removed_by_user) {
            before.erase(c);
        }
        for (const std::string& c : before) {
            if (!after.contains(c)) {
                std::string where;
                for (const auto& [tree, name] : {std::pair{&source_before, "source"}, {&target_before, "target"}}) {
                    for (const auto& [rel, e] : *tree) {
                        if (e.kind == Kind::File && e.content == c) {
                            where += fmt::format(" {} {}", name, printable(rel));
                        }
                    }
                }
                result.failures.push_back(fmt::format("step {}: content lost ({}), held before the run by{}", step,
                                                      describe(c), where));
            }
        }
        if (!result.failures.empty()) {
            result.failures.push_back("steps:\n  " + fmt::format("{}", fmt::join(story, "\n  ")));
            return result;
        }
    }
    if (std::getenv("TW_TWOWAY_VERBOSE") != nullptr) {
        std::cout << fmt::format("{}\n", fmt::join(story, "\n"));
    }
    return result;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// The short slice for the test suite, or one seed replayed by TW_TWOWAY_SEED.
TEST(reliability_twoway, RandomEditsOnBothSidesLoseNoContent) {
    std::vector<std::uint32_t> seeds{1, 2, 3};
    if (const int seed = env_int("TW_TWOWAY_SEED", -1); seed >= 0) {
        seeds = {static_cast<std::uint32_t>(seed)};
    }
    const int steps = env_int("TW_TWOWAY_STEPS", 4);
    for (const std::uint32_t seed : seeds) {
        for (const std::string& failure : run_seed(seed, steps).failures) {
            ADD_FAILURE() << "seed " << seed << ": " << failure;
        }
    }
}

// The long form: fresh seeds until TW_TWOWAY_SECONDS have passed.
TEST(reliability_twoway, RandomSeedsWithinTimeBudget) {
    const int seconds = env_int("TW_TWOWAY_SECONDS", 0);
    if (seconds <= 0) {
        GTEST_SKIP() << "set TW_TWOWAY_SECONDS to run fresh seeds";
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::random_device random;
    int tried = 0;
    int failed = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::uint32_t seed = random() % 1000000;
        const SeedResult r = run_seed(seed, env_int("TW_TWOWAY_STEPS", 8));
        ++tried;
        if (!r.failures.empty()) {
            ++failed;
            for (const std::string& failure : r.failures) {
                ADD_FAILURE() << "seed " << seed << ": " << failure;
            }
        }
    }
    std::cout << fmt::format("two-way no-loss: {} seeds tried, {} failed\n", tried, failed);
}

}  // namespace
}  // namespace tw::reliability
