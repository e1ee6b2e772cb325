#pragma once

// Which source entries take part in a run. The engine tests every source
// directory with should_include_path (to prune whole subtrees) and every
// scanned entry with should_include; the file watcher applies the same test
// to changed paths.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/file_info.h"
#include "utils/json_io.h"

namespace tw {

// A value type with public fields (an aggregate), copied into every profile and run.
// Thread-safety: the const member functions may be called from any number of
// threads at once on one object (the engine's workers do); changing a field
// while another thread reads the object is a data race, as for any value.
struct FilterRules {
private:
    class CompiledPatterns;

    // The compiled form of regex_patterns, shared by every copy of the rules
    // and by all threads. regex_patterns stays a plain public field, so the
    // cache remembers which texts it was compiled from and is rebuilt (once,
    // then published atomically) when they differ; matching itself uses
    // per-thread match data, which is all PCRE2 needs to share compiled code.
    // Only FilterRules can use it.
    class PatternCache {
    public:
        PatternCache() = default;
        PatternCache(const PatternCache& other) : current_(other.current_.load()) {}
        PatternCache& operator=(const PatternCache& other) {
            current_.store(other.current_.load());
            return *this;
        }
        // A cache is no part of the rules' value.
        friend bool operator==(const PatternCache&, const PatternCache&) noexcept { return true; }

    private:
        friend struct FilterRules;
        std::shared_ptr<const CompiledPatterns> get(const std::vector<std::string>& sources) const;

        mutable std::atomic<std::shared_ptr<const CompiledPatterns>> current_;
    };

public:
    // Extensions are written with their point (".pyc"); an entry without it
    // never matches. Compared case-insensitively.
    std::vector<std::string> include_extensions{};  // when not empty, only these (and extension-less files) pass
    std::vector<std::string> exclude_extensions{};
    std::vector<std::string> exclude_folders{};  // names; any equal path component drops the entry
    std::int64_t min_size = 0;                 // bytes; 0 = no lower bound
    std::int64_t max_size = 0;                 // bytes; 0 = no upper bound
    int max_age_days = 0;                      // 0 = no age limit
    // Perl-style expressions searched anywhere in the relative path ("/"
    // separated); a match drops the entry. An expression that does not compile
    // is skipped.
    std::vector<std::string> regex_patterns{};
    bool exclude_hidden = true;  // drop entries whose own name starts with "."
    bool follow_symlinks = false;  // carried only; no scan reads it

    // The path-only test: hidden names, excluded folders, expressions.
    bool should_include_path(std::string_view relative_path, bool is_directory) const;
    // The full test for a scanned entry, at the current time.
    bool should_include(const FileInfo& file) const;
    // The same with the current time given, in seconds since the Unix epoch.
    bool should_include(const FileInfo& file, double now_seconds) const;

    ordered_json to_dict() const;
    // An empty object gives all defaults. Throws InvalidArgumentError naming
    // the field for a value of the wrong type.
    static FilterRules from_dict(const ordered_json& d, std::string_view context = "FilterRules");

    bool operator==(const FilterRules&) const = default;

    // Not a field: the cache above. Public only so that FilterRules stays an
    // aggregate (designated initialisers); nothing outside can use it.
    PatternCache compiled_patterns_{};
};

// Splits an editor's text such as ".pyc, .pyo" at every ",", trims blanks
// around each piece and drops the empty ones.
std::vector<std::string> split_list_text(std::string_view text);

}  // namespace tw
