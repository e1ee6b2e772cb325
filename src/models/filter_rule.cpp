/*
 * Decides which scanned entries a FilterRules set keeps, and converts rule sets to and from JSON.
 * should_include first runs the path checks in should_include_path: hidden names, excluded folder
 * components and regular expressions. For files only, it then applies the extension, size and age
 * limits, and any failing check drops the entry. Regular expressions are compiled with PCRE2 into
 * a CompiledPatterns object. PatternCache hands it out as a shared pointer and rebuilds it only
 * when the pattern list changes. Matching uses per-thread match data, so one compiled set can
 * serve several threads.
 */
#include "models/filter_rule.h"

#include <chrono>
#include <type_traits>

// pcre2.h requires the code unit width to be defined before inclusion; 8 selects the byte-oriented
// API that takes UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "models/json_fields.h"

namespace tw {

static_assert(std::is_aggregate_v<FilterRules>, "rule sets are built with designated initialisers");

namespace {

// These deleters let unique_ptr free PCRE2 objects through the library's own functions.
struct CodeDeleter {
    void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// Paths are UTF-8 text, but a Linux file name may hold any bytes: match by
// code point (so "." is one Korean syllable and \w knows Hangul) while still
// accepting subjects that are not valid UTF-8.
constexpr std::uint32_t COMPILE_OPTIONS = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

// Every pcre2_match call writes into its match data, so each thread keeps its own block, created
// on first use and freed at thread exit, while the compiled code is shared.
pcre2_match_data* thread_match_data() {
    // One ovector pair is enough: only "matched or not" is asked, and a match
    // that does not fit the vector still reports success (rc 0).
    thread_local const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create(1, nullptr));
    return data.get();
}

char fold_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only ASCII letters, so ".JPG" equals ".jpg" while non-ASCII bytes must match exactly.
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold_ascii(a[i]) != fold_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

bool contains_ignore_case(const std::vector<std::string>& list, std::string_view value) noexcept {
    for (const std::string& entry : list) {
        if (equals_ignore_case(entry, value)) {
            return true;
        }
    }
    return false;
}

ordered_json list_to_json(const std::vector<std::string>& list) {
    ordered_json array = ordered_json::array();
    for (const std::string& entry : list) {
        array.push_back(entry);
    }
    return array;
}

}  // namespace

// Keeps the full source list, including expressions that failed to compile, so the cache compares
// against exactly the list it was built from; codes_ can therefore hold fewer entries than
// sources_.
class FilterRules::CompiledPatterns {
public:
    explicit CompiledPatterns(std::vector<std::string> sources) : sources_(std::move(sources)) {
        for (const std::string& source : sources_) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                             COMPILE_OPTIONS, &error, &offset, nullptr);
            if (code == nullptr) {
                continue;  // a broken expression must not stop the other filters
            }
            // JIT is an optimisation only: where it is unavailable the
            // interpreter matches the same way.
            pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            codes_.emplace_back(code);
        }
    }

    const std::vector<std::string>& sources() const noexcept { return sources_; }

    bool any_match(std::string_view subject) const {
        pcre2_match_data* data = thread_match_data();
        for (const auto& code : codes_) {
            // Start offset 0 and no options make this an unanchored search: "\.tmp$" matches
            // "a/b.tmp" because the match may begin anywhere in the path.
            const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                       0, data, nullptr);
            // Negative codes other than "no match" are resource limits hit by
            // a pathological expression; the entry is then not dropped by it.
            if (rc >= 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> sources_;
    std::vector<std::unique_ptr<pcre2_code, CodeDeleter>> codes_;
};

std::shared_ptr<const FilterRules::CompiledPatterns> FilterRules::PatternCache::get(
    const std::vector<std::string>& sources) const {
    // Reuses the last compilation only when its source list equals the requested one element by
    // element; any other list is compiled afresh and replaces it.
    std::shared_ptr<const CompiledPatterns> cached = current_.load();
    if (cached && cached->sources() == sources) {
        return cached;
    }
    // Two threads may both compile here; each result is correct and the last
    // store wins, which is cheaper than serialising every match on a lock.
    auto fresh = std::make_shared<const CompiledPatterns>(sources);
    current_.store(fresh);
    return fresh;
}

bool FilterRules::should_include_path(std::string_view relative_path, bool /*is_directory*/) const {
    std::string normalised;
    std::string_view path = relative_path;
    // Turns "\" into "/" so every rule sees one notation; the copy is made only when a backslash
    // is present.
    if (relative_path.find('\\') != std::string_view::npos) {
        normalised.assign(relative_path);
        for (char& c : normalised) {
            if (c == '\\') {
                c = '/';
            }
        }
        path = normalised;
    }

    const std::size_t last_slash = path.rfind('/');
    const std::string_view name = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
    // Only the last component is tested: ".git/config" passes this check, while ".git" itself is
    // dropped.
    if (exclude_hidden && name.starts_with('.')) {
        return false;
    }

    // Every component, the final name included, is compared exactly and case-sensitively: with
    // "build" listed, both "src/build/x.o" and a file named "build" are dropped.
    if (!exclude_folders.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t end = path.find('/', start);
            const std::string_view component =
                path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            for (const std::string& folder : exclude_folders) {
                if (component == folder) {
                    return false;
                }
            }
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
    }

    // The cache is consulted with the current list, so a changed regex_patterns is recompiled on
    // the next call.
    if (!regex_patterns.empty() && compiled_patterns_.get(regex_patterns)->any_match(path)) {
        return false;
    }
    return true;
}

bool FilterRules::should_include(const FileInfo& file) const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Converts wall-clock time since the epoch to fractional seconds, the unit of modified_time.
    return should_include(file, std::chrono::duration<double>(since_epoch).count());
}

bool FilterRules::should_include(const FileInfo& file, double now_seconds) const {
    if (!should_include_path(file.relative_path(), file.is_directory)) {
        return false;
    }
    // A folder passes once its path does; the extension, size and age limits apply to files only.
    if (file.is_directory) {
        return true;
    }
    if (!include_extensions.empty() || !exclude_extensions.empty()) {
        const std::string extension = file.extension();
        // A file without an extension passes both lists: with include_extensions [".jpg"], "notes"
        // is still kept.
        if (!extension.empty()) {
            if (!include_extensions.empty() && !contains_ignore_case(include_extensions, extension)) {
                return false;
            }
            if (contains_ignore_case(exclude_extensions, extension)) {
                return false;
            }
        }
    }
    // A limit of 0 means no limit.
    if (min_size > 0 && file.size < min_size) {
        return false;
    }
    if (max_size > 0 && file.size > max_size) {
        return false;
    }
    // Example: with max_age_days 7 the cut-off is 604800 s, so a file modified 8 days ago (691200
    // s) is dropped; a modified_time of 0 counts as very old and is dropped too.
    if (max_age_days > 0 && now_seconds - file.modified_time > max_age_days * 86400.0) {
        return false;
    }
    return true;
}

ordered_json FilterRules::to_dict() const {
    // ordered_json keeps insertion order, so the keys are written in exactly this order.
    ordered_json d = ordered_json::object();
    d["include_extensions"] = list_to_json(include_extensions);
    d["exclude_extensions"] = list_to_json(exclude_extensions);
    d["exclude_folders"] = list_to_json(exclude_folders);
    d["min_size"] = min_size;
    d["max_size"] = max_size;
    d["max_age_days"] = max_age_days;
    d["regex_patterns"] = list_to_json(regex_patterns);
    d["exclude_hidden"] = exclude_hidden;
    d["follow_symlinks"] = follow_symlinks;
    return d;
}

FilterRules FilterRules::from_dict(const ordered_json& d, std::string_view context) {
    const JsonFields f(d, std::string(context));
    // The default-constructed rule set supplies the fallback values passed to the numeric and
    // boolean reads below.
    FilterRules r;
    r.include_extensions = f.text_list("include_extensions");
    r.exclude_extensions = f.text_list("exclude_extensions");
    r.exclude_folders = f.text_list("exclude_folders");
    r.min_size = f.int64("min_size", r.min_size);
    r.max_size = f.int64("max_size", r.max_size);
    r.max_age_days = f.integer("max_age_days", r.max_age_days);
    r.regex_patterns = f.text_list("regex_patterns");
    r.exclude_hidden = f.boolean("exclude_hidden", r.exclude_hidden);
    r.follow_symlinks = f.boolean("follow_symlinks", r.follow_symlinks);
    // Compile now, on the reading thread, rather than on the first file of a run.
    if (!r.regex_patterns.empty()) {
        // The result is discarded; the call only fills the cache.
        r.compiled_patterns_.get(r.regex_patterns);
    }
    return r;
}

std::vector<std::string> split_list_text(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // start <= size lets a trailing empty piece be examined, and blank pieces are skipped: " jpg,
    // ,png," gives ["jpg", "png"], and empty text gives an empty list.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view piece = text.substr(start, end - start);
        const std::size_t first = piece.find_first_not_of(blanks);
        if (first != std::string_view::npos) {
            const std::size_t last = piece.find_last_not_of(blanks);
            pieces.emplace_back(piece.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return pieces;
}

}  // namespace tw
