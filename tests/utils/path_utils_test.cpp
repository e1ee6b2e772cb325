/*
 * Tests the path and size helpers. These cover human-readable byte sizes and transfer speeds,
 * joining paths with a chosen separator, splitting remote paths into pieces, making a path
 * relative to a base, and normalizing. Each test is a table of inputs and expected outputs.
 */
#include "utils/path_utils.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Sizes below 1024 stay whole bytes. Units up to TB drop a trailing ".0", so 1024 gives "1 KB" and
// 1536 / 1024 gives "1.5 KB". PB keeps it, as in "1.0 PB".
TEST(PathUtils, FormatSize) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {1048576, "1 MB"},
        {1073741824, "1 GB"},
        {1099511627776LL, "1 TB"},
        {1099511627776LL * 1024, "1.0 PB"},
        {1099511627776LL * 1536, "1.5 PB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(format_size(bytes), text) << bytes;
    }
}

// Bytes per second are truncated, not rounded, so 100.7 gives "100 B/s". Zero and negative speeds
// both give "0 B/s".
TEST(PathUtils, FormatSpeed) {
    EXPECT_EQ(format_speed(1536.9), "1.5 KB/s");
    EXPECT_EQ(format_speed(0), "0 B/s");
    EXPECT_EQ(format_speed(-3), "0 B/s");
    EXPECT_EQ(format_speed(100.7), "100 B/s");
}

TEST(PathUtils, JoinPath) {
    struct Case {
        char sep;
        const char* base;
        std::initializer_list<std::string_view> parts;
        const char* expected;
    };
    // Separators at the joins are collapsed to one. An empty base behaves like the root, giving
    // "/a".
    const Case cases[] = {
        {'/', "/", {"a"}, "/a"},
        {'/', "", {"a"}, "/a"},
        {'/', "/data/", {"x/", "/y"}, "/data/x/y"},
        {'/', "/data", {"sub/file.txt"}, "/data/sub/file.txt"},
        {'\\', "C:\\data\\", {"a\\b.txt"}, "C:\\data\\a\\b.txt"},
        // Only the transport's own separator is stripped.
        {'/', "C:\\data\\", {"a"}, "C:\\data\\/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join_path_with(c.sep, c.base, c.parts), c.expected) << c.base;
    }
}

// Every remote transport names paths by these; the cases are where their
// own copies used to disagree.
TEST(PathUtils, RemotePathPieces) {
    struct Case {
        const char* path;
        const char* trimmed_end;
        const char* trimmed;
        const char* base;
        const char* parent;
        const char* child;  // of "x"
    };
    // "" and "/" differ: the parent of "/" is "/" and its child is "/x", while "" has an empty
    // parent. Doubled inner separators such as "a//b" are kept; only the ends are trimmed.
    const Case cases[] = {
        {"", "", "", "", "", "x"},
        {"/", "/", "", "", "/", "/x"},
        {"///", "/", "", "", "/", "/x"},
        {"a", "a", "a", "a", "", "a/x"},
        {"a/", "a", "a", "a", "", "a/x"},
        {"/a", "/a", "a", "a", "/", "/a/x"},
        {"/a/b/", "/a/b", "a/b", "b", "/a", "/a/b/x"},
        {"a//b", "a//b", "a//b", "b", "a", "a//b/x"},
        {"a//b//", "a//b", "a//b", "b", "a", "a//b/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_trailing_separators(c.path), c.trimmed_end) << '"' << c.path << '"';
        EXPECT_EQ(trim_separators(c.path), c.trimmed) << '"' << c.path << '"';
        EXPECT_EQ(base_name(c.path), c.base) << '"' << c.path << '"';
        EXPECT_EQ(parent_path(c.path), c.parent) << '"' << c.path << '"';
        EXPECT_EQ(child_path(c.path, "x"), c.child) << '"' << c.path << '"';
    }
    EXPECT_EQ(child_path("/a/", ""), "/a/") << "nothing below: the base as written";
}

// A path is made relative only if it lies below the base at a separator boundary. Otherwise it
// comes back whole, so "/srv/xy/z" is not under "/srv/x". Trailing separators on the base are
// ignored, as "/srv/x//" shows.
TEST(PathUtils, RelativePath) {
    EXPECT_EQ(relative_path_with('\\', "C:\\data\\a\\b.txt", "C:\\data\\"), "a\\b.txt");
    EXPECT_EQ(relative_path_with('\\', "C:\\data\\a\\b.txt", "C:\\other"), "C:\\data\\a\\b.txt");
    EXPECT_EQ(relative_path_with('/', "/srv/x", "/srv/x"), "/srv/x");  // the base never matches itself
    EXPECT_EQ(relative_path_with('/', "/srv/xy/z", "/srv/x"), "/srv/xy/z");
    EXPECT_EQ(relative_path_with('/', "/srv/x/y/z", "/srv/x//"), "y/z");
}

TEST(PathUtils, NormalizeAndPosix) {
    EXPECT_EQ(to_posix("a\\b\\c"), "a/b/c");
    EXPECT_EQ(normalize_path("a\\b", true), "a/b");
    // "." and ".." are resolved, and doubled and trailing separators are dropped. The root alone
    // stays "/".
    EXPECT_EQ(normalize_path("/data//x/./y/../z/", false), "/data/x/z");
    EXPECT_EQ(normalize_path("/", false), "/");
}

}  // namespace
}  // namespace tw
