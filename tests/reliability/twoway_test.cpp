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
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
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

// ---- hazards ---------------------------------------------------------------------------

// What a hazard seed runs with besides the plain edits: the filters of its
// profile, the folder outside the trees that links point into (and its
// content at the start), and a second target for some seeds.
struct HazardScene {
    Filters filters;
    fs::path outside;
    Tree outside_before;
};

bool under(const std::string& path, const std::string& folder) {
    return path == folder || path.starts_with(folder + "/");
}

bool closed_dir(const Entry& e) { return e.kind == Kind::Dir && (e.mode & 0500) != 0500; }

// The folders of `tree` a run cannot list: closed, and not left out by the
// filters (a run never looks into those) nor inside another closed one.
std::vector<std::string> closed_folders(const Tree& tree, const Filters& filters) {
    std::vector<std::string> out;
    for (const auto& [rel, e] : tree) {
        if (closed_dir(e) && !filters.excludes(rel, true) &&
            std::none_of(out.begin(), out.end(), [&](const std::string& c) { return under(rel, c); })) {
            out.push_back(rel);
        }
    }
    return out;
}

// Files of `tree` a run sees: not left out, not inside a closed folder.
std::vector<std::string> visible_files(const Tree& tree, const Filters& filters) {
    const std::vector<std::string> closed = closed_folders(tree, filters);
    std::vector<std::string> out;
    for (const auto& [rel, e] : tree) {
        if (e.kind == Kind::File && !filters.excludes(rel, false) &&
            std::none_of(closed.begin(), closed.end(), [&](const std::string& c) { return under(rel, c); })) {
            out.push_back(rel);
        }
    }
    return out;
}

// Whether a run would have to write through a link of `linked` to carry a
// file of `files` (a file below the link's path).
bool writes_through_link(const Tree& linked, const std::vector<std::string>& files) {
    for (const std::string& link : links_of(linked)) {
        for (const std::string& rel : files) {
            if (rel != link && under(rel, link)) {
                return true;
            }
        }
    }
    return false;
}

// Every left-out file whose bytes or presence differ between `before` and
// `after` of one side.
std::vector<std::string> left_out_changes(const Tree& before, const Tree& after, const Filters& filters) {
    std::vector<std::string> out;
    const auto file_at = [](const Tree& tree, const std::string& rel) -> const Entry* {
        const auto it = tree.find(rel);
        return it != tree.end() && it->second.kind == Kind::File ? &it->second : nullptr;
    };
    std::set<std::string> paths;
    for (const Tree* tree : {&before, &after}) {
        for (const auto& [rel, e] : *tree) {
            if (e.kind == Kind::File && filters.excludes(rel, false)) {
                paths.insert(rel);
            }
        }
    }
    for (const std::string& rel : paths) {
        const Entry* b = file_at(before, rel);
        const Entry* a = file_at(after, rel);
        if (b == nullptr || a == nullptr || b->content != a->content) {
            out.push_back(fmt::format("{} {}", b == nullptr ? "made" : a == nullptr ? "removed" : "changed",
                                      printable(rel)));
        }
    }
    return out;
}

// The versions `tarnwick versions` lists for the whole tree: number and the
// minute it was kept ("YYYY-MM-DD HH:MM").
std::vector<std::pair<int, std::string>> listed_versions(const std::string& listing) {
    static const std::regex line(R"(^ +(\d+) (\d{4}-\d\d-\d\d \d\d:\d\d):\d\d )");
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(listing);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            out.emplace_back(std::stoi(m[1]), m[2]);
        }
    }
    return out;
}

// ---- one seed ------------------------------------------------------------------------------

// One seed: `steps` steps, each some edits then one run; every third step's
// run is slowed and edited while it goes. With hazards the edits bring
// left-out files, links and closed folders too, some seeds run two
// targets, and a restore from the kept versions (by number or by time)
// follows some runs. Failures carry the steps so far.
SeedResult run_seed(std::uint32_t seed, int steps, bool hazards) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    std::vector<fs::path> targets{target};
    fs::create_directories(target);
    TreeMutator mutator(source, seed);
    mutator.build_initial();
    const std::string policy = kPolicies[seed % kPolicies.size()];
    std::vector<std::string> story{fmt::format("seed {} conflict_policy {}", seed, policy)};
    SeedResult result;
    std::mt19937 rng(seed ^ 0x5eedu);
    // The hazards' own choices, apart from the plain seeds' numbers.
    std::mt19937 scene_rng(seed ^ 0x7e57u);
    std::optional<HazardScene> scene;
    if (hazards) {
        scene = HazardScene{{.exclude_hidden = seed % 4 != 0}, dir.path() / "outside", {}};
        write_file(scene->outside / "kept.txt", "outside the trees", 0644, 1600000000, 0);
        write_file(scene->outside / "inner" / "kept too.txt", "also outside", 0644, 1600000000, 0);
        scene->outside_before = snapshot(scene->outside);
        // An ordinary owner of every file: a folder of mode 000 is closed to it.
        home.set_launcher(without_capabilities());
        mutator.enable_hazards(
            {.outside = scene->outside, .locked_folders = ::geteuid() == 0, .both_sides = true});
        if (seed % 3 == 0) {
            targets.push_back(dir.path() / "target 2");
            fs::create_directories(targets.back());
        }
        story.push_back(fmt::format("hidden entries {}, {} target(s)", scene->filters.exclude_hidden ? "left out" : "included",
                                    targets.size()));
    }
    const Filters no_filters{.exclude_hidden = false};
    const Filters& filters = scene ? scene->filters : no_filters;
    const auto all_contents = [&] {
        std::set<std::string> out;
        for (const fs::path& side : [&] {
                 std::vector<fs::path> sides{source};
                 sides.insert(sides.end(), targets.begin(), targets.end());
                 return sides;
             }()) {
            for (const std::string& c : contents(snapshot(side))) {
                out.insert(c);
            }
        }
        return out;
    };
    // How the folder the links point into changed, one line per entry.
    const auto outside_changes = [&] {
        return scene ? tree_changes(scene->outside_before, snapshot(scene->outside)) : std::vector<std::string>{};
    };

    for (int step = 1; step <= steps; ++step) {
        const bool concurrent = step % 3 == 2;
        if (step > 1) {
            const fs::path& other = targets[targets.size() == 1 ? 0 : scene_rng() % targets.size()];
            mutator.mutate_both_sides(other);
            for (const std::string& line : mutator.last_changes()) {
                story.push_back(fmt::format("step {}: {}{}", step, line, other == target ? "" : " (target 2)"));
            }
        }
        if (scene) {
            // No closed folder is made for a run edited while it goes: the
            // files the user deletes then would read as deleted by the run.
            mutator.add_hazards(targets, !concurrent);
            for (const std::string& line : mutator.last_changes()) {
                story.push_back(fmt::format("step {}: {}", step, line));
            }
        }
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
        std::vector<Tree> others_before;
        for (std::size_t k = 1; k < targets.size(); ++k) {
            others_before.push_back(snapshot(targets[k]));
        }
        std::set<std::string> before = all_contents();

        // What the run must report as an error: a folder it cannot list on
        // any side, or a file it would have to carry through a link.
        bool source_closed = !closed_folders(source_before, filters).empty();
        std::vector<bool> target_closed;
        bool must_fail = source_closed;
        const std::vector<std::string> source_files = visible_files(source_before, filters);
        for (std::size_t k = 0; k < targets.size(); ++k) {
            const Tree& t = k == 0 ? target_before : others_before[k - 1];
            target_closed.push_back(!closed_folders(t, filters).empty());
            must_fail = must_fail || target_closed.back() || writes_through_link(t, source_files) ||
                        writes_through_link(source_before, visible_files(t, filters));
        }

        ordered_json extra = {{"conflict_policy", policy}};
        if (scene) {
            extra["filter_rules"] = filters.rules();
        }
        ProgramHome::Profile profile{"p", "two_way", source, target, concurrent ? 1 : 0, std::nullopt, extra};
        profile.more_targets.assign(targets.begin() + 1, targets.end());
        home.write_profiles({profile});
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
            // Files the hazards made, and those the filters leave out (whose
            // sameness the checks below hold the run to), are not edited.
            const auto not_for_user = [&](const std::string& rel) {
                return TreeMutator::is_hazard(rel) || filters.excludes(rel, false);
            };
            std::vector<std::string> plain_source = file_list(source_before);
            std::vector<std::string> plain_target = file_list(target_before);
            std::erase_if(plain_source, not_for_user);
            std::erase_if(plain_target, not_for_user);
            removed_by_user = mutator.edit_while_running(target, plain_source, plain_target);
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
        if (must_fail && code != 3) {
            result.failures.push_back(fmt::format(
                "step {}: run exit code {}, expected 3 (a folder it cannot list, or a file it would carry "
                "through a link): {}",
                step, code, output));
        } else if (!must_fail && code != 0 && !(concurrent && code == 3)) {
            result.failures.push_back(fmt::format("step {}: run exit code {}: {}", step, code, output));
        }
        std::set<std::string> after = all_contents();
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
        if (scene) {
            std::vector<std::pair<const Tree*, fs::path>> sides{{&source_before, source}, {&target_before, target}};
            for (std::size_t k = 1; k < targets.size(); ++k) {
                sides.emplace_back(&others_before[k - 1], targets[k]);
            }
            for (std::size_t i = 0; i < sides.size(); ++i) {
                const Tree now = snapshot(sides[i].second);
                const std::string side = sides[i].second.filename().string();
                for (const std::string& change : left_out_changes(*sides[i].first, now, filters)) {
                    result.failures.push_back(
                        fmt::format("step {}: the run touched a path its filters leave out, on {}: {}", step, side, change));
                }
                // No deletion where a folder could not be listed: the
                // source never loses a file in a two-way run, a target none
                // when the source or that target had a closed folder. Edits
                // made while the run went may delete, so not then.
                const bool hold = i == 0 || source_closed || target_closed[i - 1];
                if (hold && !concurrent) {
                    for (const std::string& rel : visible_files(*sides[i].first, filters)) {
                        if (!now.contains(rel)) {
                            result.failures.push_back(
                                fmt::format("step {}: {} lost {} in a run that must delete nothing there", step, side,
                                            printable(rel)));
                        }
                    }
                }
            }
            for (const std::string& change : outside_changes()) {
                result.failures.push_back(
                    fmt::format("step {}: outside the trees (where links point), the run {}", step, change));
            }
        }

        // A restore between runs: from the versions the runs kept, the one of
        // a number, or the backup as it stood at a time. It keeps what it
        // replaces, so nothing is lost, and the next run goes on from there.
        if (scene && !concurrent && step < steps && result.failures.empty() && scene_rng() % 3 == 0) {
            const std::vector<std::pair<int, std::string>> listed =
                listed_versions(home.command({"versions", "p"}).out);
            if (!listed.empty()) {
                const auto& [number, minute] = listed[scene_rng() % listed.size()];
                std::vector<std::string> args{"restore", "p"};
                if (scene_rng() % 2 == 0) {
                    args.insert(args.end(), {"--version", std::to_string(number)});
                } else {
                    args.insert(args.end(), {"--at", minute});
                }
                const std::set<std::string> held = all_contents();
                const std::set<std::string> source_held = contents(snapshot(source));
                const std::set<std::string> versions_held = contents(snapshot(home.data_dir() / "versions"));
                std::vector<Tree> targets_held;
                for (const fs::path& t : targets) {
                    targets_held.push_back(snapshot(t));
                }
                const ProcessResult restore = home.command(args);
                story.push_back(fmt::format("step {}: {} → exit code {}", step, fmt::join(args, " "), restore.code));
                // A file whose place on the source is now a closed folder or
                // below a link cannot be written back there, and one below a
                // link or closed folder of the first target (a restore at a
                // time reads its copies) is refused.
                const bool may_fail = !closed_folders(snapshot(source), filters).empty() ||
                                      !links_of(snapshot(source)).empty() ||
                                      !closed_folders(targets_held[0], filters).empty() ||
                                      !links_of(targets_held[0]).empty();
                // At a time, a file the user changed or deleted since on a
                // target, with no version kept of it, no longer holds that
                // time's content: the restore says so and fails that file.
                bool only_gone = args[2] == "--at" && restore.code == 3;
                std::istringstream lines(restore.out);
                for (std::string text; only_gone && std::getline(lines, text);) {
                    only_gone = !text.starts_with("  ✕ ") || text.find("남아 있지 않습니다") != std::string::npos;
                }
                if (restore.code != 0 && !(may_fail && restore.code == 3) && !only_gone) {
                    result.failures.push_back(fmt::format("step {}: restore exit code {}: {}{}", step, restore.code,
                                                          restore.out, restore.err));
                }
                std::set<std::string> kept_now = all_contents();
                for (const std::string& c : kept(home)) {
                    kept_now.insert(c);
                }
                for (const std::string& c : held) {
                    if (!kept_now.contains(c)) {
                        result.failures.push_back(
                            fmt::format("step {}: the restore lost a content ({})", step, describe(c)));
                    }
                }
                // At a time, a file nothing was kept of since comes from target 0's copy.
                const bool at_time = args.size() > 2 && args[2] == "--at";
                const std::set<std::string> target_held = at_time ? contents(targets_held[0]) : std::set<std::string>{};
                for (const std::string& c : contents(snapshot(source))) {
                    if (!source_held.contains(c) && !versions_held.contains(c) && !target_held.contains(c)) {
                        result.failures.push_back(fmt::format(
                            "step {}: the restore wrote a content that no kept version held ({})", step, describe(c)));
                    }
                }
                for (std::size_t k = 0; k < targets.size(); ++k) {
                    if (snapshot(targets[k]) != targets_held[k]) {
                        result.failures.push_back(fmt::format("step {}: the restore changed a target", step));
                    }
                }
                for (const std::string& change : outside_changes()) {
                    result.failures.push_back(
                        fmt::format("step {}: outside the trees (where links point), the restore {}", step, change));
                }
            }
        }
        if (!result.failures.empty()) {
            story.push_back(fmt::format("reproduce: {}TW_TWOWAY_SEED={} TW_TWOWAY_STEPS={}", hazards ? "" : "TW_TWOWAY_PLAIN=1 ",
                                        seed, step));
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

// The short slice for the test suite (plain seeds 1 to 3; hazard seeds 4,
// with hidden entries included and one target, and 6, with two targets), or
// one seed replayed by TW_TWOWAY_SEED (a hazard seed unless TW_TWOWAY_PLAIN=1).
TEST(reliability_twoway, RandomEditsOnBothSidesLoseNoContent) {
    std::vector<std::pair<std::uint32_t, bool>> seeds{{1, false}, {2, false}, {3, false}, {4, true}, {6, true}};
    if (const int seed = env_int("TW_TWOWAY_SEED", -1); seed >= 0) {
        seeds = {{static_cast<std::uint32_t>(seed), env_int("TW_TWOWAY_PLAIN", 0) == 0}};
    }
    for (const auto& [seed, hazards] : seeds) {
        const int steps = env_int("TW_TWOWAY_STEPS", hazards ? 6 : 4);
        for (const std::string& failure : run_seed(seed, steps, hazards).failures) {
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
        const SeedResult r = run_seed(seed, env_int("TW_TWOWAY_STEPS", 8), env_int("TW_TWOWAY_PLAIN", 0) == 0);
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
