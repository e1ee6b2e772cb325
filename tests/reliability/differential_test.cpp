// The built program against rsync: the same source changes, the same starting
// target, one run of each; the target trees must come out the same, except for
// the differences listed in expected_tree() below, which are the program's
// intended behaviour.
//
// Fresh seeds also bring hazards (HazardScene below): files the profile's
// filters leave out, folder links on both sides, source folders nobody may
// list. Plain seeds make only the ordinary changes.
//
// Reproduce a failure with its seed (from the build folder):
//   TW_DIFF_SEED=1234 TW_DIFF_STEPS=7 tests/reliability/tw_reliability_tests
//   --gtest_filter='reliability_differential.Random*'
// with TW_DIFF_PLAIN=1 for a plain seed (the failure's own line says which).
// Long form with fresh seeds: scripts/differential.sh [SECONDS].

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "temp_dir.h"
#include "tree_mutator.h"

namespace tw::reliability {
namespace {

using test::TempDir;

const std::vector<std::string> kModes{"one_way", "mirror"};

bool under(const std::string& path, const std::string& folder) {
    return path == folder || path.starts_with(folder + "/");
}

Tree files_of(const Tree& tree) {
    Tree out;
    for (const auto& [rel, e] : tree) {
        if (e.kind != Kind::Dir) {
            out.emplace(rel, e);
        }
    }
    return out;
}

struct Expectation {
    Tree files;
    // Names where the source and the target disagree on file or folder and
    // the one-way run leaves the target's side (the run reports them failed).
    std::vector<std::string> clashes;
    bool blocked = false;
};

// What the program should leave, given what rsync left (`rsync_result`), the
// source and the target before the run. The intended differences, each once:
//  1. Folders are not synchronised as such: a run creates the folders that
//     files need and nothing else, and keeps folders that deletions leave
//     empty. Only files are compared (folders holding files follow from them).
//  2. Quick comparison: a source file with the same size as the target's and
//     a time within 1.0 s leaves the target's file alone, its permissions
//     included; rsync -a still carries changed permissions.
//  3. A one-way run never deletes anything on the target: where the source has
//     a folder and the target a file of the same name, or the source a file
//     and the target a folder (even an empty one), the target keeps what it
//     has and nothing at or below that name is copied. rsync replaces a file
//     or an empty folder that stands in the way.
//  4. A mirror run from an empty source into a target holding files is
//     blocked by delete protection: the target stays as it was.
//  5. Settings that the profile states (ProgramHome::write_profiles): hidden
//     entries included as rsync includes them; bulk deletions allowed, since a
//     run without a terminal would otherwise hold them back.
//  6. Deleted files go to the trash and replaced ones to the versions folder,
//     both outside the target, in the test's own home and data folders.
// With hazards, `source` is what the run can see of the source (see
// visible_source) and these hold as well:
//  7. A link is never followed, copied or replaced by a folder: rsync -a
//     copies links as links and puts a folder in place of a target's link,
//     so nothing at or below a link of either tree is compared (what must
//     hold there is checked apart: the folder outside the trees, the exit
//     code).
//  8. A mirror run keeps what stands where the source has the other kind,
//     as a one-way run does (3), when replacing it would delete what the
//     run may not: a target file, or a target folder holding files, while
//     the run holds its deletions back (a source folder it could not list);
//     a target folder holding a link (links on a target are never
//     deleted; the files around it still are). A folder of empty folders
//     still gives way to a file. rsync replaces them all the same.
Expectation expected_tree(const std::string& mode, const Tree& source, const Tree& before,
                          const Tree& rsync_result, bool deletions_held = false) {
    Expectation e;
    e.files = files_of(rsync_result);  // 1
    const Tree source_files = files_of(source);
    if (mode == "mirror" && source_files.empty() && !files_of(before).empty()) {  // 4
        e.files = files_of(before);
        e.blocked = true;
        return e;
    }
    const auto holds = [&](const std::string& folder, Kind kind) {
        return std::any_of(before.begin(), before.end(), [&](const auto& item) {
            return item.second.kind == kind && item.first != folder && under(item.first, folder);
        });
    };
    {  // 3, 8
        for (const auto& [rel, s] : source) {
            const auto b = before.find(rel);
            if (b == before.end() || (s.kind == Kind::Dir) == (b->second.kind == Kind::Dir)) {
                continue;
            }
            if (mode != "one_way") {
                const bool kept = b->second.kind == Kind::Dir
                                      ? holds(rel, Kind::Other) || (deletions_held && holds(rel, Kind::File))
                                      : deletions_held;
                if (!kept) {
                    continue;
                }
            }
            // A source folder with no file below it asks for nothing to be
            // written there (folders follow files): no error, the target's
            // file simply stays.
            const bool writes_there =
                s.kind != Kind::Dir || std::any_of(source_files.begin(), source_files.end(),
                                                   [&](const auto& item) { return under(item.first, rel); });
            if (writes_there) {
                e.clashes.push_back(rel);
            }
            std::erase_if(e.files, [&](const auto& item) { return under(item.first, rel); });
            // A mirror that may delete still deletes the files around a
            // target's link; only the link keeps its folder.
            if (mode == "one_way" || deletions_held) {
                for (const auto& [brel, bentry] : before) {
                    if (under(brel, rel) && bentry.kind != Kind::Dir) {
                        e.files[brel] = bentry;
                    }
                }
            }
        }
    }
    for (const auto& [rel, s] : source_files) {  // 2
        const auto b = before.find(rel);
        if (b != before.end() && b->second.kind == Kind::File && b->second.size == s.size &&
            std::abs(b->second.mtime() - s.mtime()) <= 1.0) {
            e.files[rel] = b->second;
        }
    }
    return e;
}

// ---- hazards -----------------------------------------------------------------------

// What a hazard seed runs with: the filters of its profiles and the folder
// outside the trees that links point into, with its content at the start.
struct HazardScene {
    Filters filters;
    fs::path outside;
    Tree outside_before;
};

bool readable_dir(const Entry& e) { return e.kind == Kind::Dir && (e.mode & 0500) == 0500; }

// The source as a run sees it: without what the filters leave out, without
// links (skipped), and without what lies in folders it may not list.
Tree visible_source(const Tree& source, const Filters& filters) {
    Tree out;
    std::vector<std::string> closed;
    for (const auto& [rel, e] : source) {  // parents come before their entries
        if (filters.excludes(rel, e.kind == Kind::Dir) || e.kind == Kind::Other ||
            std::any_of(closed.begin(), closed.end(), [&](const std::string& c) { return under(rel, c) && rel != c; })) {
            continue;
        }
        if (e.kind == Kind::Dir && !readable_dir(e)) {
            closed.push_back(rel);
        }
        out.emplace(rel, e);
    }
    return out;
}

// Folders of `visible` that the run may not list.
std::vector<std::string> unlistable(const Tree& visible) {
    std::vector<std::string> out;
    for (const auto& [rel, e] : visible) {
        if (e.kind == Kind::Dir && !readable_dir(e)) {
            out.push_back(rel);
        }
    }
    return out;
}

// Drops every entry at or below one of `paths`.
void drop_below(Tree& tree, const std::vector<std::string>& paths) {
    std::erase_if(tree, [&](const auto& item) {
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return under(item.first, p); });
    });
}

// Every way `actual` differs from `expected`: files only, bytes, modification
// time to the second and permission bits.
std::vector<std::string> differences(const Tree& expected, const Tree& actual) {
    std::vector<std::string> out;
    for (const auto& [rel, want] : expected) {
        const auto got = actual.find(rel);
        if (got == actual.end()) {
            out.push_back("missing " + printable(rel));
            continue;
        }
        const Entry& g = got->second;
        if (g.kind != want.kind) {
            out.push_back("not a file: " + printable(rel));
        } else if (g.content != want.content) {
            out.push_back(fmt::format("other bytes {} ({} bytes, expected {})", printable(rel), g.size, want.size));
        } else if (g.mtime_sec != want.mtime_sec) {
            out.push_back(fmt::format("time of {}: {} expected {}", printable(rel), g.mtime_sec, want.mtime_sec));
        } else if (g.mode != want.mode) {
            out.push_back(fmt::format("mode of {}: {:o} expected {:o}", printable(rel), g.mode, want.mode));
        }
    }
    for (const auto& [rel, g] : actual) {
        if (g.kind != Kind::Dir && !expected.contains(rel)) {
            out.push_back("extra " + printable(rel));
        }
    }
    return out;
}

struct SeedOutcome {
    int steps = 0;
    std::vector<std::string> failures;  // one per step and mode that disagreed
    std::vector<std::string> kinds;     // a short signature of each, for tallies
};

// The kind of a disagreement: the first difference without its path, and the
// first operating-system error the program reported.
std::string failure_kind(const std::string& first_difference, const std::string& program_output) {
    std::string kind = first_difference.substr(0, first_difference.find('"'));
    const std::size_t errno_at = program_output.find("[Errno ");
    if (errno_at != std::string::npos) {
        kind += program_output.substr(errno_at, program_output.find(']', errno_at) - errno_at + 1);
    }
    return kind;
}

// Runs `steps` steps of one seed. A step that disagrees is recorded and the
// seed goes on: every step starts both sides from the same copy of rsync's
// tree, so one disagreement does not spill into the next step.
SeedOutcome run_seed(std::uint32_t seed, int steps, bool hazards) {
    TempDir dir;
    const fs::path source = dir.path() / "source";
    ProgramHome home(dir.path() / "program");
    std::optional<HazardScene> scene;
    std::vector<std::string> launcher;
    if (hazards) {
        // Most seeds leave hidden entries out, as profiles do by default.
        scene = HazardScene{{.exclude_hidden = seed % 4 != 0}, dir.path() / "outside", {}};
        write_file(scene->outside / "kept.txt", "outside the trees", 0644, 1600000000, 0);
        write_file(scene->outside / "inner" / "kept too.txt", "also outside", 0644, 1600000000, 0);
        scene->outside_before = snapshot(scene->outside);
        // Both tools run as an ordinary owner of every file, so that a
        // folder of mode 000 is unreadable to them.
        launcher = without_capabilities();
        home.set_launcher(launcher);
    }
    std::vector<ProgramHome::Profile> profiles;
    std::vector<fs::path> bases;
    for (const std::string& mode : kModes) {
        profiles.push_back({mode, mode, source, dir.path() / ("tarnwick-" + mode)});
        if (scene) {
            profiles.back().extra["filter_rules"] = scene->filters.rules();
        }
        bases.push_back(dir.path() / ("base-" + mode));
        fs::create_directories(bases.back());
    }
    home.write_profiles(profiles);

    TreeMutator mutator(source, seed);
    if (scene) {
        mutator.enable_hazards({.outside = scene->outside, .locked_folders = !launcher.empty()});
    }
    std::vector<std::string> history;
    SeedOutcome outcome;
    for (int step = 0; step < steps; ++step) {
        if (step == 0) {
            mutator.build_initial();
        } else {
            mutator.mutate(bases);
        }
        for (const std::string& change : mutator.last_changes()) {
            history.push_back(fmt::format("  step {}: {}", step, change));
        }
        if (scene) {
            mutator.add_hazards(bases);
            for (const std::string& change : mutator.last_changes()) {
                history.push_back(fmt::format("  step {}: {}", step, change));
            }
        }
        const Tree source_tree = snapshot(source);
        const Tree visible = scene ? visible_source(source_tree, scene->filters) : source_tree;
        const std::vector<std::string> closed = scene ? unlistable(visible) : std::vector<std::string>{};
        for (std::size_t m = 0; m < kModes.size(); ++m) {
            const std::string& mode = kModes[m];
            const fs::path ours = profiles[m].target;
            const fs::path theirs = dir.path() / ("rsync-" + mode);
            fs::remove_all(ours);
            fs::remove_all(theirs);
            copy_tree(bases[m], ours);
            copy_tree(bases[m], theirs);
            const Tree before = snapshot(bases[m]);

            const ProcessResult run = home.run(mode);
            std::vector<std::string> args = launcher;
            args.insert(args.end(), {"rsync", "-a"});
            if (mode == "mirror") {
                args.emplace_back("--delete");
            }
            if (scene) {
                // A mirror deletes target files its filters leave out. After
                // the transfer, so that a folder rsync cannot list stops
                // every deletion, not those of the folders it went through
                // before it met that one.
                if (mode == "mirror") {
                    args.insert(args.end(), {"--delete-excluded", "--delete-after"});
                }
                const std::vector<std::string> filters = scene->filters.rsync_args();
                args.insert(args.end(), filters.begin(), filters.end());
            }
            args.insert(args.end(), {"--", source.string() + "/", theirs.string() + "/"});
            const ProcessResult rsync = run_process(args);
            // rsync makes the source's closed folders as closed as they are;
            // the next step's runs start from this tree and must list it.
            open_folders(theirs);

            Expectation want = expected_tree(mode, visible, before, snapshot(theirs), !closed.empty());
            Tree actual = snapshot(ours);
            // The links of both trees and the target's links (7).
            std::vector<std::string> links = links_of(source_tree);
            const std::vector<std::string> target_links = links_of(before);
            links.insert(links.end(), target_links.begin(), target_links.end());
            drop_below(want.files, links);
            drop_below(actual, links);
            std::vector<std::string> diff = differences(want.files, actual);
            // A source folder of files where the target has a link: those
            // files would be written through the link, and fail instead.
            const bool through_link = std::any_of(target_links.begin(), target_links.end(), [&](const std::string& l) {
                return std::any_of(visible.begin(), visible.end(), [&](const auto& item) {
                    return item.second.kind == Kind::File && under(item.first, l) && item.first != l;
                });
            });
            // A source folder the run cannot list is an error, and a mirror
            // deletes nothing then (as rsync: "IO error encountered --
            // skipping file deletion"), which rsync's tree shows.
            const int want_code = want.clashes.empty() && !through_link && closed.empty() ? 0 : 3;
            if (scene) {
                // Told once: the next steps compare with what is there now.
                const Tree outside_now = snapshot(scene->outside);
                for (const std::string& change : tree_changes(scene->outside_before, outside_now)) {
                    diff.push_back("outside the trees (where links point): " + change);
                }
                scene->outside_before = outside_now;
            }
            if (!want.blocked && run.code != want_code) {
                diff.push_back(fmt::format("exit code {} expected {}", run.code, want_code));
            }
            if (rsync.code != 0 && rsync.code != 23) {
                diff.push_back(fmt::format("rsync failed ({}): {}", rsync.code, rsync.err));
            }
            if (snapshot(source) != source_tree) {
                diff.push_back("the source changed during the runs");
            }
            if (!diff.empty()) {
                std::string text = fmt::format("seed {} step {} ({}): {} difference(s)\n", seed, step, mode, diff.size());
                for (std::size_t i = 0; i < diff.size() && i < 15; ++i) {
                    text += "  " + diff[i] + "\n";
                }
                text += "changes so far:\n";
                for (const std::string& line : history) {
                    text += line + "\n";
                }
                text += "program output:\n" + run.out + run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
                text += fmt::format("\nreproduce: {}TW_DIFF_SEED={} TW_DIFF_STEPS={}\n", hazards ? "" : "TW_DIFF_PLAIN=1 ",
                                    seed, step + 1);
                outcome.failures.push_back(text);
                outcome.kinds.push_back(failure_kind(diff.front(), run.out + run.err));
            }
            // Both sides agree (up to the listed differences): the next step
            // starts from rsync's tree.
            fs::remove_all(bases[m]);
            fs::rename(theirs, bases[m]);
        }
        outcome.steps = step + 1;
    }
    return outcome;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A short fixed slice for every build, with the seeds that once failed, to
// the step they failed at: 11 and 84617599 met the faults shown by
// MirrorReplacesAFolderOfEmptyFoldersWithAFile; 57665706 an empty source
// folder where the target has a file, which asks for nothing and must not
// be counted as an error. These are plain seeds, replayed as they ran.
TEST(reliability_differential, FixedSeedsAgreeWithRsyncAfterEveryStep) {
    const std::vector<std::pair<std::uint32_t, int>> seeds{{2, 10},  {3, 10},        {5, 10},
                                                           {11, 10}, {84617599, 7}, {57665706, 3}};
    for (const auto& [seed, steps] : seeds) {
        for (const std::string& failure : run_seed(seed, steps, false).failures) {
            ADD_FAILURE() << failure;
        }
    }
}

// The same with hazards: filters, links on both sides, closed folders.
TEST(reliability_differential, FixedHazardSeedsAgreeWithRsyncAfterEveryStep) {
    const std::vector<std::pair<std::uint32_t, int>> seeds{{1, 8}, {4, 8}, {6, 8}};
    for (const auto& [seed, steps] : seeds) {
        for (const std::string& failure : run_seed(seed, steps, true).failures) {
            ADD_FAILURE() << failure;
        }
    }
}

// Fresh seeds until TW_DIFF_SECONDS have passed, or the one seed TW_DIFF_SEED.
TEST(reliability_differential, RandomSeedsWithinTimeBudget) {
    const int seconds = env_int("TW_DIFF_SECONDS", 0);
    const int one_seed = env_int("TW_DIFF_SEED", -1);
    if (seconds <= 0 && one_seed < 0) {
        GTEST_SKIP() << "long form: scripts/differential.sh [SECONDS], or TW_DIFF_SEED=N";
    }
    const int steps = env_int("TW_DIFF_STEPS", 12);
    const bool hazards = env_int("TW_DIFF_PLAIN", 0) == 0;
    if (one_seed >= 0) {
        for (const std::string& failure : run_seed(static_cast<std::uint32_t>(one_seed), steps, hazards).failures) {
            ADD_FAILURE() << failure;
        }
        return;
    }
    std::random_device fresh;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int seeds = 0;
    int total_steps = 0;
    std::vector<std::uint32_t> failing;
    std::map<std::string, int> tally;
    while (std::chrono::steady_clock::now() < end) {
        const std::uint32_t seed = fresh() % 100000000u;
        std::cout << "seed " << seed << std::endl;
        SeedOutcome o;
        try {
            o = run_seed(seed, steps, hazards);
        } catch (const std::exception& e) {
            o.failures.push_back(fmt::format("seed {}: {}", seed, e.what()));
            o.kinds.push_back(e.what());
        }
        ++seeds;
        total_steps += o.steps;
        if (!o.failures.empty()) {
            failing.push_back(seed);
        }
        for (std::size_t i = 0; i < o.failures.size(); ++i) {
            ADD_FAILURE() << o.failures[i];
            ++tally[o.kinds[i]];
        }
    }
    std::cout << fmt::format("differential: {} seeds, {} random steps compared with rsync (each a one-way and a "
                             "mirror run), failing seeds: {}\n",
                             seeds, total_steps, fmt::join(failing, " "));
    for (const auto& [kind, count] : tally) {
        std::cout << fmt::format("  {} x {}\n", count, kind);
    }
}

// The longest names a Linux file system takes (255 bytes) are copied like any
// other. Their temporary name (name + ".tarnwick.tmp") once passed the limit:
// 243 bytes failed with "[Errno 36] File name too long" after two retries,
// 255 with a misleading "[Errno 2] No such file or directory".
TEST(reliability_differential, FileNamesUpTo255BytesAreCopied) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    home.write_profiles({{"one_way", "one_way", source, target}});
    for (const std::size_t length : {243u, 255u}) {
        write_file(source / std::string(length, 'n'), "content", 0644, 1700000000, 0);
    }
    const ProcessResult run = home.run("one_way");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(differences(files_of(snapshot(source)), snapshot(target)), std::vector<std::string>{});
}

// A file that a run overwrites keeps a version in the data folder, whatever
// the length of its name. The stamped version name (name +
// "_YYYYMMDD_HHMMSS_overwrite") once passed the 255-byte limit for names over
// about 218 bytes: "버전 보관 실패" was logged and the file replaced anyway.
TEST(reliability_differential, VersionsAreKeptForLongFileNames) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    home.write_profiles({{"one_way", "one_way", source, target}});
    const std::string name(230, 'v');
    write_file(source / name, "new content", 0644, 1700000000, 0);
    write_file(target / name, "old content", 0644, 1600000000, 0);
    const ProcessResult run = home.run("one_way");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(snapshot(target).at(name).content, "new content");
    std::vector<std::string> kept;
    for (const auto& [rel, e] : snapshot(home.data_dir() / "versions")) {
        if (e.kind == Kind::File) {
            kept.push_back(e.content);
        }
    }
    EXPECT_EQ(kept, std::vector<std::string>{"old content"}) << run.err;
}

// A mirror run puts a source file in place of a target folder of the same
// name, as rsync --delete does, also when that folder holds only folders, or
// files the run deletes beside folders that hold nothing. Mirror runs keep
// the folders deletions emptied, so such trees are common. Found by seed 11
// at step 4 (a folder renamed away, then a file of the folder's old name) and
// by seed 84617599 at step 6 (the same with files left in the folder).
TEST(reliability_differential, MirrorReplacesAFolderOfEmptyFoldersWithAFile) {
    const std::vector<std::vector<std::string>> cases = {
        {},                               // nothing but folders
        {"y/a.txt", "y/z/deeper/b.txt"},  // files the run deletes, beside the empty z/empty
    };
    for (const std::vector<std::string>& files : cases) {
        SCOPED_TRACE(files.size());
        TempDir dir;
        ProgramHome home(dir.path() / "program");
        const fs::path source = dir.path() / "source";
        const fs::path target = dir.path() / "target";
        home.write_profiles({{"mirror", "mirror", source, target}});
        write_file(source / "x", "file now", 0644, 1700000000, 0);
        fs::create_directories(target / "x" / "y" / "z" / "empty");
        for (const std::string& rel : files) {
            write_file(target / "x" / rel, "to delete", 0644, 1700000000, 0);
        }
        const ProcessResult run = home.run("mirror");
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(differences(files_of(snapshot(source)), snapshot(target)), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tw::reliability
