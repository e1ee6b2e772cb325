#pragma once
// Random source trees and random changes to them, reproducible from a seed.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace tw::reliability {

// The longest file name the generator makes: the 255-byte limit of the file
// systems the tests run on, for files and folders alike.
inline constexpr std::size_t kLongestFileName = 255;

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
    void new_file(const std::string& rel);
    void note(const std::string& what, const std::string& rel, const std::string& extra = "");

    void one_change(const std::vector<std::filesystem::path>& targets);
    void one_two_sided_change(const std::filesystem::path& other);
    void write_new(const std::filesystem::path& root, const std::string& side, const std::string& rel);

    std::filesystem::path source_;
    std::mt19937 rng_;
    unsigned counter_ = 0;
    std::vector<std::string> changes_;
};

}  // namespace tw::reliability
