#pragma once
// Random source trees and random changes to them, reproducible from a seed.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace tw::reliability {

// The longest file name the generator makes: the longest whose temporary
// transfer name (name + ".tarnwick.tmp") still fits the 255-byte limit of the
// file systems the tests run on. Longer names fail to copy; see
// DISABLED_FileNamesUpTo255BytesAreCopied, and raise this to 255 with its fix.
// Folder names have no temporary name and go up to 255 bytes (such a folder
// is not turned into a file of the same name).
inline constexpr std::size_t kLongestFileName = 242;

class TreeMutator {
public:
    TreeMutator(std::filesystem::path source, std::uint32_t seed);

    // A first tree: a few folders, files of every kind of name, a deep chain.
    void build_initial();
    // One step: one to five random changes to the source; some steps also put
    // a file into every folder of `targets` that the source does not have.
    void mutate(const std::vector<std::filesystem::path>& targets);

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

    std::filesystem::path source_;
    std::mt19937 rng_;
    unsigned counter_ = 0;
    std::vector<std::string> changes_;
};

}  // namespace tw::reliability
