#pragma once
// Random source trees and random changes to them, reproducible from a seed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace tw::reliability {

// The longest file name the generator makes: the 255-byte limit of the file
// systems the tests run on, for files and folders alike.
inline constexpr std::size_t kLongestFileName = 255;

// The part of a profile's filters the generators put files behind: folders
// named "build", files ending ".bak" (in any case) and, when on, every entry
// whose name starts with ".".
struct Filters {
    bool exclude_hidden = true;

    // Whether a run with these filters leaves `rel` out: one of its
    // components is hidden or "build", or it is a file ending ".bak".
    bool excludes(const std::string& rel, bool is_dir) const;
    // The profile's "filter_rules".
    ordered_json rules() const;
    // The same for rsync: patterns that match any component, like the
    // program's tests of names.
    std::vector<std::string> rsync_args() const;
};

// What a seed's hazards may do besides the ordinary changes.
struct HazardOptions {
    // Outside every tree: the folder that folder links point into.
    std::filesystem::path outside;
    // Folders of mode 000 (tests that run the program without the power
    // to read them regardless).
    bool locked_folders = false;
    // Hazards also on the target side (two-way) rather than the source only.
    bool both_sides = false;
};

class TreeMutator {
public:
    TreeMutator(std::filesystem::path source, std::uint32_t seed);

    // A first tree: a few folders, files of every kind of name, a deep chain.
    void build_initial();
    // One step: one to five random changes to the source; some steps also put
    // a file into every folder of `targets` that the source does not have.
    void mutate(const std::vector<std::filesystem::path>& targets);

    // Two-way step: one to five random changes, each to this mutator's folder
    // or to `other` (the other side of a two-way pair), some to both at once:
    // the same edit on both sides, different edits of one file, an edit on
    // one side where the other deleted it.
    void mutate_both_sides(const std::filesystem::path& other);
    // Changes safe to make while a run works on both folders, from lists of
    // files known before it started: a new file on either side, a listed
    // file rewritten or deleted. Returns each content this removed (what a
    // file held just before it was rewritten or deleted): gone by the user's
    // own hand. `changes` gets one line per change.
    std::vector<std::string> edit_while_running(const std::filesystem::path& other,
                                                const std::vector<std::string>& source_files,
                                                const std::vector<std::string>& other_files);

    // What the last call did, one line per change.
    const std::vector<std::string>& last_changes() const { return changes_; }

    // Turns on the hazards: from now on add_hazards() makes them. They draw
    // on their own random numbers and names, and the ordinary changes above
    // pass over every entry they made, so a seed's ordinary changes stay the
    // same with or without them.
    void enable_hazards(HazardOptions options);
    // One step's hazards, after the ordinary changes: opens the folders of
    // mode 000 of earlier steps (most of them), then one to three of: files
    // the filters leave out (on the source, on `targets`, on both with other
    // bytes), edits of such files, folder links (into `outside` or to a
    // folder of the same tree) on either side, a real folder on one side
    // where the other has a link of that name, a folder of mode 000 holding
    // files. last_changes() lists what this call did.
    void add_hazards(const std::vector<std::filesystem::path>& targets, bool allow_locked = true);
    // Opens every folder of mode 000 below the source and `roots`.
    void unlock_all(const std::vector<std::filesystem::path>& roots);

    // Whether `rel` is (or lies below) an entry only the hazards make.
    static bool is_hazard(const std::string& rel);

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    std::string new_name(bool for_file);
    std::string random_content();
    std::uint32_t random_mode();
    std::int64_t random_time();
    std::int64_t random_nsec() { return static_cast<std::int64_t>(pick(1000000000)); }
    std::int64_t time_shift();

    std::vector<std::string> files(const Tree& tree) const;
    std::vector<std::string> dirs(const Tree& tree, bool with_root) const;
    std::string child(const std::string& dir, const std::string& name) const {
        return dir.empty() ? name : dir + "/" + name;
    }
    void new_file(const std::string& rel) { write_new(source_, "", rel); }
    void note(const std::string& what, const std::string& rel, const std::string& extra = "");

    void one_change(const std::vector<std::filesystem::path>& targets);
    void one_two_sided_change(const std::filesystem::path& other);
    // A new file of random bytes, mode and time; `where` follows the note
    // (" on target", or nothing for the one-way steps).
    void write_new(const std::filesystem::path& root, const std::string& where, const std::string& rel);

    // The changes one-way and two-way steps both make, and where they act:
    // `root`, its snapshot and a file and a folder drawn from it.
    enum class Edit { NewFile, Changed, OtherBytes, Deleted, Renamed, TimeOnly };
    struct Spot {
        std::filesystem::path root;
        Tree tree;
        std::vector<std::string> real_dirs;  // without the root itself
        std::string any_file;                // empty when the tree has no file
        std::string any_dir;                 // "" is the root
    };
    Spot spot(const std::filesystem::path& root);
    // False when `at` has nothing the edit could act on.
    bool common_edit(Edit edit, const Spot& at, const std::string& where);

    std::size_t hazard_pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(hazard_rng_);
    }
    bool hazard_chance(double p) { return std::bernoulli_distribution(p)(hazard_rng_); }
    std::string hazard_name(const std::string& kind) { return kind + " " + std::to_string(hazard_counter_++); }
    std::string excluded_name();
    void one_hazard(const std::vector<std::filesystem::path>& targets, bool allow_locked);

    std::filesystem::path source_;
    std::mt19937 rng_;
    unsigned counter_ = 0;
    std::vector<std::string> changes_;
    std::optional<HazardOptions> hazards_;
    std::mt19937 hazard_rng_;
    unsigned hazard_counter_ = 0;
};

}  // namespace tw::reliability
