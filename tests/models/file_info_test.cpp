/*
 * Checks the file record's text helpers, its memory footprint and its value behaviour.
 * display_size and the extension and filename pair are driven by case tables, and each failure is
 * labelled with its input. The remaining tests work on one record step by step, so each
 * expectation depends on the setters called before it. Path and relative path are stored
 * compactly, so heap_bytes accounting is checked, along with the two texts staying independent
 * under aliasing, copying, assignment, moving and vector growth.
 */
#include "models/file_info.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

constexpr std::int64_t KB = 1024;

TEST(FileInfo, DisplaySize) {
    // A size stays in a unit until it reaches 1024 of it, so 1023 TB does not roll over to PB.
    // Whole values drop the decimal up to TB, and 1536 = 1.5 × 1024 gives "1.5 KB". The PB rows,
    // however, expect one decimal even when the value is whole.
    const struct {
        std::int64_t size;
        const char* expected;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {KB * KB, "1 MB"},
        {KB * KB * 5 / 2, "2.5 MB"},
        {KB * KB * KB * KB, "1 TB"},
        {KB * KB * KB * KB * 1023, "1023 TB"},
        {KB * KB * KB * KB * KB, "1.0 PB"},
        {KB * KB * KB * KB * KB * 3, "3.0 PB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileInfo("/p", "p", c.size).display_size(), c.expected) << c.size;
    }
    // A directory shows "-" whatever its size field holds, whether 4096 or 0.
    EXPECT_EQ(FileInfo("/d", "d", 4096, 0.0, /*is_directory=*/true).display_size(), "-");
    EXPECT_EQ(FileInfo("/d", "d", 0, 0.0, /*is_directory=*/true).display_size(), "-");
}

TEST(FileInfo, ExtensionAndFilename) {
    const struct {
        const char* relative_path;
        const char* extension;
        const char* filename;
    } cases[] = {
        {"Photo.JPG", ".jpg", "Photo.JPG"},
        {".gitignore", ".gitignore", ".gitignore"},
        {"backup/archive.tar.gz", ".gz", "archive.tar.gz"},
        {"release.v2/Makefile", "", "Makefile"},    // a point above the name does not count
        {"release.v2\\Makefile", "", "Makefile"},   // nor with Windows separators
        {"docs\\Report.PDF", ".pdf", "Report.PDF"},
        {"mixed/sub\\deep/name.Md", ".md", "name.Md"},
        {"사진/여름 휴가.JPEG", ".jpeg", "여름 휴가.JPEG"},
        {"trailing.", ".", "trailing."},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const FileInfo info("/base/x", c.relative_path);
        EXPECT_EQ(info.extension(), c.extension) << c.relative_path;
        EXPECT_EQ(info.filename(), c.filename) << c.relative_path;
    }
}

TEST(FileInfo, StaysCompact) {
    // The fixed part of the record must stay 48 bytes, with text held on the heap. "C:\x.txt" is
    // not a tail of "/data/x.txt", so the expected total is 11 + 8 = 19 bytes.
    EXPECT_EQ(sizeof(FileInfo), 48u);
    // A relative path that is the path's tail shares its bytes; any other
    // costs exactly its own; absent optional fields cost nothing.
    EXPECT_EQ(FileInfo("/data/x.txt", "C:\\x.txt").heap_bytes(), std::string("/data/x.txt").size() + 8);
    FileInfo info("/data/사진/a.jpg", "사진/a.jpg", 10);
    // std::string size counts UTF-8 bytes, not characters, so the Korean folder name adds its
    // encoded length. The relative path is the tail of the path and adds nothing.
    const std::size_t text_bytes = std::string("/data/사진/a.jpg").size();
    EXPECT_EQ(info.heap_bytes(), text_bytes);
    info.set_checksum(std::nullopt);
    info.set_owner(std::nullopt);
    EXPECT_EQ(info.heap_bytes(), text_bytes) << "setting a field to null must not allocate the side record";
    // Only a value that is present creates the side record, so heap_bytes rises here and not after
    // the two null setters above.
    info.set_permissions(0644);
    EXPECT_GT(info.heap_bytes(), text_bytes);
    const std::size_t with_side_record = info.heap_bytes();
    info.set_owner(std::string(100, 'u'));
    // The 100-byte owner text must show up in the count, so the total grows by at least that much
    // over the earlier side-record size.
    EXPECT_GE(info.heap_bytes(), with_side_record + 100) << "long texts in the side record are counted";
}

TEST(FileInfo, PathsAreIndependentAndSurviveAliasing) {
    FileInfo info("/srv/data/sub/file.txt", "file.txt", 5, 1700000000.5);
    info.set_relative_path("sub/file.txt");
    EXPECT_EQ(info.path(), "/srv/data/sub/file.txt");
    EXPECT_EQ(info.relative_path(), "sub/file.txt");
    // The engine rewrites relative_path from a piece of path: the argument
    // points into the very block being replaced.
    info.set_relative_path(info.path().substr(10));
    EXPECT_EQ(info.relative_path(), "sub/file.txt");
    EXPECT_EQ(info.path(), "/srv/data/sub/file.txt");
    // Path now takes its value from relative_path, and relative_path must still read back intact
    // once path's storage has been replaced.
    info.set_path(info.relative_path());
    EXPECT_EQ(info.path(), "sub/file.txt");
    EXPECT_EQ(info.relative_path(), "sub/file.txt");
    info.set_path("");
    info.set_relative_path("");
    EXPECT_EQ(info.path(), "");
    EXPECT_EQ(info.relative_path(), "");
    // With both texts empty and no optional field present, the record holds no heap bytes at all.
    EXPECT_EQ(info.heap_bytes(), 0u);
}

TEST(FileInfo, CopiesAreDeepAndMovedFromIsEmpty) {
    FileInfo original("/r/a.bin", "a.bin", 42, 1.5, false, true);
    original.is_special = true;
    original.set_checksum("abc123");
    original.set_permissions(0755);
    original.set_owner("1000");
    original.set_group("100");

    // Later setters on the copy must leave the original's texts and checksum alone. Plain fields
    // (size, modified_time, both flags) and every side-record field must carry over.
    FileInfo copy = original;
    copy.set_relative_path("renamed.bin");
    copy.set_checksum("changed");
    EXPECT_EQ(original.relative_path(), "a.bin");
    EXPECT_EQ(original.checksum(), "abc123");
    EXPECT_EQ(copy.path(), "/r/a.bin");
    EXPECT_EQ(copy.size, 42);
    EXPECT_EQ(copy.modified_time, 1.5);
    EXPECT_TRUE(copy.is_symlink);
    EXPECT_TRUE(copy.is_special);
    EXPECT_EQ(copy.permissions(), 0755u);
    EXPECT_EQ(copy.owner(), "1000");
    EXPECT_EQ(copy.group(), "100");

    FileInfo assigned("/other", "other");
    assigned = original;
    EXPECT_EQ(assigned.relative_path(), "a.bin");
    EXPECT_EQ(assigned.checksum(), "abc123");
    EXPECT_TRUE(assigned.is_special);
    assigned = assigned;  // self-assignment keeps the value
    EXPECT_EQ(assigned.path(), "/r/a.bin");

    // The moved-to record takes texts, flags and side record, and the source is left with empty
    // texts and no checksum.
    FileInfo moved = std::move(original);
    EXPECT_EQ(moved.relative_path(), "a.bin");
    EXPECT_EQ(moved.group(), "100");
    EXPECT_TRUE(moved.is_special);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is part of the contract
    EXPECT_EQ(original.path(), "");
    EXPECT_EQ(original.relative_path(), "");
    EXPECT_FALSE(original.checksum().has_value());

    std::vector<FileInfo> many;
    // A hundred emplace_back calls make the vector reallocate, so records are moved by the vector
    // and must keep their texts.
    for (int i = 0; i < 100; ++i) {
        many.emplace_back("/r/" + std::to_string(i), std::to_string(i), i);
    }
    EXPECT_EQ(many[99].relative_path(), "99") << "survives vector growth";
}

}  // namespace
}  // namespace tw
