// The FTP transport's stateless pieces: listing lines, server times, names
// and path resolution, one table each.
#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "transport/ftp_listing.h"

namespace tw {
namespace {

// Every case runs under three TZ settings, so a parser that used the local zone instead of UTC
// fails in at least one of them. An expected 0.0 marks text rejected as no time: wrong length,
// separators, or fields naming no real instant.
TEST(FtpTime, ParsesUtcAndRejectsWhatIsNoTime) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"20240601120000", 1717243200.0},      // noon UTC
        {"20240601120000.987", 1717243200.0},  // fractions dropped
        {"19700101000000", 0.0},
        {"20240229235959", 1709251199.0},  // leap day
        {"20230229000000", 0.0},           // no such day
        {"20241301000000", 0.0},           // month 13
        {"20240601246000", 0.0},           // hour 24
        {"2024060112000", 0.0},            // 13 characters
        {"", 0.0},
        {"2024-06-01 12:00", 0.0},
        {"20240601 20000", 0.0},
    };
    // Whatever the local zone: the text is UTC by definition.
    const char* old_tz = std::getenv("TZ");
    // TZ is process-wide, so its old value is kept. It is restored afterwards, or unset when it
    // was absent, so later tests in the same process do not inherit a zone picked here.
    const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        for (const Case& c : cases) {
            EXPECT_EQ(parse_ftp_time(c.text), c.expected) << c.text << " in " << zone;
        }
    }
    // The ternary picks setenv or unsetenv. The tzset that follows makes the C library reread TZ,
    // because a changed environment alone is not picked up.
    saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();

    // MDTM replies carry the same fourteen-digit text after the 213 code, and a trailing CRLF is
    // tolerated. An error reply such as 550 gives 0.0 instead of throwing.
    EXPECT_EQ(parse_mdtm_reply("213 20240601120000"), 1717243200.0);
    EXPECT_EQ(parse_mdtm_reply("213 20240601120000\r\n"), 1717243200.0);
    EXPECT_EQ(parse_mdtm_reply("550 Could not get file modification time."), 0.0);
}

// Fact names and values are read without regard to case ("Type=DIR"). The name starts after the
// first space following the facts, so extra spaces belong to it. A trailing CR is dropped, and any
// type but dir counts as a file. A bad size becomes 0, cdir and pdir entries are skipped, and a
// line with no space gives nothing.
TEST(FtpListingLines, Mlsd) {
    struct Case {
        const char* line;
        std::optional<FtpListEntry> expected;
    };
    const Case cases[] = {
        {"type=file;size=5;modify=20240601120000; a.txt", FtpListEntry{"a.txt", false, 5, 1717243200.0}},
        {"modify=20240601120000;perm=el;type=dir;unique=801g; sub dir", FtpListEntry{"sub dir", true, 0, 1717243200.0}},
        {"Type=DIR;Size=4096; Upper", FtpListEntry{"Upper", true, 4096, 0.0}},
        {"type=file;size=1;  two leading spaces", FtpListEntry{" two leading spaces", false, 1, 0.0}},
        {"type=OS.unix=symlink;size=7;junk;=; link\r", FtpListEntry{"link", false, 7, 0.0}},
        {"type=file;size=huge; weird size", FtpListEntry{"weird size", false, 0, 0.0}},
        {"type=cdir; .", std::nullopt},
        {"type=pdir; ..", std::nullopt},
        {"no-space-at-all", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = parse_mlsd_line(c.line);
        // Presence is asserted first, so the case stops before `c.expected` would be dereferenced
        // when only one side has a value.
        ASSERT_EQ(entry.has_value(), c.expected.has_value());
        if (entry) {
            EXPECT_EQ(entry->name, c.expected->name);
            EXPECT_EQ(entry->is_directory, c.expected->is_directory);
            EXPECT_EQ(entry->size, c.expected->size);
            EXPECT_EQ(entry->modified_time, c.expected->modified_time);
        }
    }
}

// In ls-style lines the name is what follows the eighth field, with inner runs of spaces collapsed
// ("runs   of  spaces.txt" becomes "runs of spaces.txt"). Tabs separate fields, and directories
// get size 0 even when the line shows 4096. ".", ".." and the "total" line are skipped, and eight
// fields with no name are rejected.
TEST(FtpListingLines, UnixList) {
    struct Case {
        const char* line;
        std::optional<FtpListEntry> expected;
    };
    const Case cases[] = {
        {"-rw-r--r--    1 1001     0               3 Dec 16 10:34 x.txt", FtpListEntry{"x.txt", false, 3, 0.0}},
        {"-rw-r--r--   1 owner group 12 Jun 01  2024 runs   of  spaces.txt",
         FtpListEntry{"runs of spaces.txt", false, 12, 0.0}},
        {"drwxr-xr-x   2 owner group 4096 Jun 01 12:00 a folder", FtpListEntry{"a folder", true, 0, 0.0}},
        {"-rw-r--r--\t1 owner group 9 Jun 01 12:00 tabbed\r", FtpListEntry{"tabbed", false, 9, 0.0}},
        {"drwxr-xr-x   2 owner group 4096 Jun 01 12:00 .", std::nullopt},
        {"drwxr-xr-x   2 owner group 4096 Jun 01 12:00 ..", std::nullopt},
        {"total 12", std::nullopt},
        {"-rw-r--r-- 1 owner group 3 Jun 01 12:00", std::nullopt},  // no name: eight fields
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = parse_list_line(c.line);
        ASSERT_EQ(entry.has_value(), c.expected.has_value());
        if (entry) {
            EXPECT_EQ(entry->name, c.expected->name);
            EXPECT_EQ(entry->is_directory, c.expected->is_directory);
            EXPECT_EQ(entry->size, c.expected->size);
            // LIST dates are never turned into times here, so every entry keeps modified_time 0.0.
            EXPECT_EQ(entry->modified_time, 0.0);
        }
    }
    // The listing is split on CRLF, and lines that give no entry are dropped. The "total 1" header
    // therefore leaves two entries, in order, with "b" second.
    const auto all = parse_listing("total 1\r\n-rw-r--r-- 1 o g 3 Jun 01 12:00 a\r\n"
                                   "drwxr-xr-x 2 o g 0 Jun 01 12:00 b\r\n",
                                   false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].name, "b");
}

// A listed name passes only if it names one entry inside the folder. Empty, ".", "..", any slash
// or backslash and an embedded NUL are refused; dots elsewhere, spaces, a leading dash and
// non-ASCII names pass.
TEST(FtpNames, OnlyNamesThatStayInTheFolderAreSafe) {
    using namespace std::string_view_literals;
    for (const std::string_view name : {"a.txt"sv, "..."sv, "..hidden"sv, " spaced "sv, "한글.txt"sv, "-dash"sv}) {
        EXPECT_TRUE(is_safe_entry_name(name)) << name;
    }
    // The sv suffix takes the literal's full length, so "nul\0byte" keeps its embedded NUL instead
    // of ending at it.
    for (const std::string_view name :
         {""sv, "."sv, ".."sv, "a/b"sv, "/etc/passwd"sv, "../x"sv, "back\\slash"sv, "nul\0byte"sv}) {
        EXPECT_FALSE(is_safe_entry_name(name)) << name;
    }
}

// Each path is joined onto the root, with backslashes turned into slashes and doubled slashes
// collapsed ("//twice" gives "/twice"). An empty path names the root itself, and a root without a
// leading slash stays relative ("rel" + "x" gives "rel/x").
TEST(FtpPaths, ResolveAgainstTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* server;
    };
    const Case cases[] = {
        {"/", "", "/"},
        {"/", "/", "/"},
        {"/", "/data/a.txt", "/data/a.txt"},
        {"/", "data\\a.txt", "/data/a.txt"},
        {"/", "//twice", "/twice"},
        {"/base", "", "/base"},
        {"/base", "/x/y", "/base/x/y"},
        {"/base", "x", "/base/x"},
        {"rel", "x", "rel/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ftp_server_path(c.root, c.path), c.server) << c.root << " + " << c.path;
    }
    // Roots that are empty or only slashes become "/". Backslashes turn into slashes and a
    // trailing slash goes, so "\\backup\\" becomes "/backup".
    EXPECT_EQ(ftp_normalize_root(""), "/");
    EXPECT_EQ(ftp_normalize_root("///"), "/");
    EXPECT_EQ(ftp_normalize_root("\\backup\\"), "/backup");
    EXPECT_EQ(ftp_normalize_root("/a/b/"), "/a/b");
}

}  // namespace
}  // namespace tw
