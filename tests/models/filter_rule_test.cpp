/*
 * Exercises the rule set that decides which scanned entries a sync keeps. should_include_path
 * judges a relative path alone, using hidden components, excluded folders and regular expressions.
 * should_include takes a whole FileInfo and adds extension, size and age checks, measured against
 * a supplied time or the current one. Further tests cover rebuilding compiled patterns after the
 * list changes, sharing one rule set across threads, the dictionary form read and written through
 * the JSON helpers, and split_list_text for comma-separated input.
 */
#include "models/filter_rule.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json_io.h"

namespace tw {
namespace {

using Strings = std::vector<std::string>;

TEST(FilterRules, PathTest) {
    const struct {
        const char* label;
        bool exclude_hidden;
        Strings exclude_folders;
        Strings regex_patterns;
        const char* path;
        bool is_dir;
        bool expected;
    } cases[] = {
        {"hidden dir", true, {}, {}, ".git", true, false},
        {"hidden file", true, {}, {}, ".gitignore", false, false},
        {"hidden deep", true, {}, {}, "src/.env", false, false},
        {"hidden, Windows separators", true, {}, {}, "src\\.env", false, false},
        {"point inside a name", true, {}, {}, "a.b/file", false, true},
        {"hidden allowed", false, {}, {}, ".git", true, true},
        {"hidden file allowed", false, {}, {}, ".gitignore", false, true},

        {"folder itself", true, {"bin"}, {}, "bin", true, false},
        {"below folder", true, {"bin"}, {}, "app/bin/tool.exe", false, false},
        {"file named like folder", true, {"bin"}, {}, "app/bin", false, false},
        {"below folder, Windows separators", true, {"bin"}, {}, "app\\bin\\x", false, false},
        {"components compare case-sensitively", true, {"Build"}, {}, "build/x.c", false, true},
        {"whole components only", true, {"node"}, {}, "web/node_modules/x.js", false, true},
        {"Korean folder", true, {"임시"}, {}, "문서/임시/메모.txt", false, false},

        {"unanchored search", true, {}, {"cache"}, "x/mycache/y", false, false},
        {"case-sensitive", true, {}, {"Cache"}, "x/cache/y", false, true},
        {"broken expression skipped", true, {}, {"(", "\\.tmp$"}, "a/b.tmp", false, false},
        {"broken expression, no other match", true, {}, {"(", "\\.tmp$"}, "a/b.txt", false, true},
        {"matched on the / form", true, {}, {"^a/b/c$"}, "a\\b\\c", false, false},
        {"anchored at the relative path", true, {}, {"^logs/"}, "app/logs/x", false, true},
        {"code points, not bytes", true, {}, {"^..$"}, "사진", false, false},
        {"Unicode word characters", true, {}, {"^\\w+\\.txt$"}, "보고서.txt", false, false},
        {"non-UTF-8 name", true, {}, {"caf"}, "caf\xe9.txt", false, false},
        {"non-UTF-8 name, no match", true, {}, {"^x"}, "caf\xe9.txt", false, true},
        {"directory drops the same", true, {}, {"tmp"}, "tmp", true, false},
    };
    // Each row starts from a default rule set with only the three path fields overwritten, so no
    // row sees another row's patterns.
    for (const auto& c : cases) {
        FilterRules rules;
        rules.exclude_hidden = c.exclude_hidden;
        rules.exclude_folders = c.exclude_folders;
        rules.regex_patterns = c.regex_patterns;
        // Expected true means the entry is kept; the label names the failing row.
        EXPECT_EQ(rules.should_include_path(c.path, c.is_dir), c.expected) << c.label;
    }
}

// A fixed clock is passed to should_include, so the age rows do not depend on when the test runs.
constexpr double NOW = 1'700'000'000.0;

// Builds an entry under "/base/" that is 100 bytes and was modified one minute before NOW by
// default, so size and age rules pass unless a row overrides them.
FileInfo file(const char* relative_path, std::int64_t size = 100, double mtime = NOW - 60) {
    return FileInfo(std::string("/base/") + relative_path, relative_path, size, mtime);
}

TEST(FilterRules, FullTest) {
    // Extension lists compare case-insensitively and only when the entry carries its leading
    // point, and a file without an extension passes an include list. Exclusion by extension,
    // folder or hidden name wins over inclusion. Directories skip the extension, size and age
    // checks. ".env" needs exclude_hidden off, so that only the extension rule can drop it.
    const struct {
        const char* label;
        FilterRules rules;
        FileInfo entry;
        bool expected;
    } cases[] = {
        {"include matches case-insensitively", {.include_extensions = {".jpg"}}, file("B.JPG"), true},
        {"include list entry upper-case", {.include_extensions = {".JPG"}}, file("b.jpg"), true},
        {"include drops other extensions", {.include_extensions = {".jpg"}}, file("b.png"), false},
        {"include lets extension-less files pass", {.include_extensions = {".jpg"}}, file("Makefile"), true},
        {"entry without its point never matches", {.include_extensions = {"jpg"}}, file("a.jpg"), false},
        {"exclude wins over include", {.include_extensions = {".log"}, .exclude_extensions = {".log"}},
         file("run.log"), false},
        {"exclude by extension", {.exclude_extensions = {".pyc", ".pyo"}}, file("m/x.PYC"), false},
        {"exclude leaves others", {.exclude_extensions = {".pyc"}}, file("x.py"), true},
        {"dot-file extension", {.exclude_extensions = {".env"}, .exclude_hidden = false}, file(".env"), false},
        {"path exclusion wins over include", {.include_extensions = {".jpg"}, .exclude_folders = {"raw"}},
         file("raw/a.jpg"), false},
        {"hidden wins over include", {.include_extensions = {".jpg"}}, file(".thumb.jpg"), false},
        {"directory ignores extension lists", {.include_extensions = {".jpg"}},
         FileInfo("/b/photos.png", "photos.png", 0, NOW - 1e9, true), true},
        {"directory ignores size and age", {.min_size = 10, .max_age_days = 1},
         FileInfo("/b/d", "d", 0, NOW - 1e9, true), true},
        {"exactly max_size passes", {.max_size = 1048576}, file("a", 1048576), true},
        {"over max_size dropped", {.max_size = 1048577 - 1}, file("a", 1048577), false},
        {"under min_size dropped", {.min_size = 10}, file("a", 9), false},
        {"exactly min_size passes", {.min_size = 10}, file("a", 10), true},
        {"empty file with no bounds", {}, file("a", 0), true},
        {"older than max age dropped", {.max_age_days = 1}, file("a", 1, NOW - 86401), false},
        {"younger than max age passes", {.max_age_days = 1}, file("a", 1, NOW - 86399), true},
        {"future modification passes", {.max_age_days = 1}, file("a", 1, NOW + 86400 * 30), true},
        {"no age limit", {}, file("a", 1, 0.0), true},
    };
    // Bounds are inclusive: max_size 1048576 keeps a file of 1048576 bytes and drops one of
    // 1048577. max_age_days 1 means 86400 seconds, so an entry 86401 s before NOW is dropped and
    // one 86399 s before is kept, while a future time always passes. Bounds left at zero switch
    // their checks off.
    for (const auto& c : cases) {
        EXPECT_EQ(c.rules.should_include(c.entry, NOW), c.expected) << c.label;
    }
}

TEST(FilterRules, AgeUsesTheCurrentTimeByDefault) {
    // Without a time argument the current time is used. The two cases stay far from the one-day
    // edge, at one hour and three days, so a slow run cannot change the result.
    FilterRules rules;
    rules.max_age_days = 1;
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_TRUE(rules.should_include(file("fresh", 1, now - 3600)));
    EXPECT_FALSE(rules.should_include(file("stale", 1, now - 3 * 86400)));
}

TEST(FilterRules, ChangedPatternsTakeEffectAndCopiesKeepTheirOwn) {
    // Compiled patterns must follow regex_patterns. After the list is reassigned, \.bak$ no longer
    // applies, while a copy taken earlier keeps matching its own list.
    FilterRules rules;
    rules.regex_patterns = {"\\.bak$"};
    EXPECT_FALSE(rules.should_include_path("x.bak", false));
    const FilterRules copy = rules;

    rules.regex_patterns = {"\\.old$"};
    EXPECT_TRUE(rules.should_include_path("x.bak", false)) << "stale compiled patterns were used";
    EXPECT_FALSE(rules.should_include_path("x.old", false));
    EXPECT_FALSE(copy.should_include_path("x.bak", false));
    EXPECT_TRUE(copy.should_include_path("x.old", false));

    // An empty pattern list excludes nothing.
    rules.regex_patterns.clear();
    EXPECT_TRUE(rules.should_include_path("x.old", false));
}

TEST(FilterRules, OneRuleSetServesManyThreads) {
    // The patterns arrive through from_dict, including an inline (?i) flag that makes the thumbs
    // pattern match "Thumbs.DB".
    FilterRules shared = FilterRules::from_dict(
        parse_json(R"({"regex_patterns": ["\\.tmp$", "(?i)thumbs\\.db$"], "exclude_folders": ["cache"]})"));
    // Each worker has its own counter, so no two threads write the same int. A nonzero entry
    // counts wrong verdicts.
    std::vector<int> mistakes(4, 0);
    {
        // The jthreads join when this block ends, so mistakes is read only after every worker has
        // finished.
        std::vector<std::jthread> workers;
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&, w] {
                const FilterRules own_copy = shared;  // copies share the compiled patterns
                // Even workers use the shared object directly and odd ones use a copy, so a single
                // instance and its copies are exercised at the same time.
                const FilterRules& rules = (w % 2 == 0) ? shared : own_copy;
                for (int i = 0; i < 2000; ++i) {
                    const std::string n = std::to_string(i);
                    // Three paths must be excluded (a .tmp name, a thumbs file in any case,
                    // anything under cache), and a plain .txt must be kept.
                    mistakes[w] += rules.should_include_path("d" + n + "/f.tmp", false) ? 1 : 0;
                    mistakes[w] += rules.should_include_path("d" + n + "/Thumbs.DB", false) ? 1 : 0;
                    mistakes[w] += rules.should_include_path("cache/" + n, false) ? 1 : 0;
                    mistakes[w] += rules.should_include_path("d" + n + "/f.txt", false) ? 0 : 1;
                }
            });
        }
    }
    EXPECT_EQ(mistakes, std::vector<int>(4, 0));
}

TEST(FilterRules, DictionaryForm) {
    // to_dict writes every field in a fixed key order, including empty lists and zero bounds.
    // dump_json indents by two spaces and leaves non-ASCII text as it is.
    FilterRules rules;
    rules.include_extensions = {".jpg", ".heic"};
    rules.exclude_folders = {"node_modules", "임시"};
    rules.max_size = 1048576;
    rules.max_age_days = 30;
    rules.regex_patterns = {"^~\\$"};
    rules.exclude_hidden = false;
    EXPECT_EQ(dump_json(rules.to_dict()), R"({
  "include_extensions": [
    ".jpg",
    ".heic"
  ],
  "exclude_extensions": [],
  "exclude_folders": [
    "node_modules",
    "임시"
  ],
  "min_size": 0,
  "max_size": 1048576,
  "max_age_days": 30,
  "regex_patterns": [
    "^~\\$"
  ],
  "exclude_hidden": false,
  "follow_symlinks": false
})");
    // Reading the written text back must give an equal rule set, whose patterns are compiled and
    // applied.
    const FilterRules back = FilterRules::from_dict(parse_json(dump_json(rules.to_dict())));
    EXPECT_EQ(back, rules);
    EXPECT_FALSE(back.should_include_path("~$draft.docx", false)) << "read patterns are in force";

    // Unknown keys are ignored and missing ones take the defaults, under which hidden entries are
    // excluded and ordinary paths kept.
    const FilterRules defaults = FilterRules::from_dict(parse_json(R"({"unknown": 1})"));
    EXPECT_EQ(defaults, FilterRules{});
    EXPECT_FALSE(defaults.should_include_path(".git", true));
    EXPECT_TRUE(defaults.should_include_path("a/b.c", false));
}

TEST(FilterRules, SplitListText) {
    // Splits on commas, trims surrounding whitespace including tabs and newlines, drops empty
    // pieces and keeps spaces inside a piece.
    const struct {
        const char* text;
        Strings expected;
    } cases[] = {
        {".pyc, .pyo", {".pyc", ".pyo"}},
        {" , ,a,, b ,", {"a", "b"}},
        {"", {}},
        {"   ", {}},
        {"\t.log\n", {".log"}},
        {"node_modules", {"node_modules"}},
        {"임시 폴더, 백업", {"임시 폴더", "백업"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_list_text(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

}  // namespace
}  // namespace tw
