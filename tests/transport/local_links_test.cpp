// A local transport that serves an endpoint writes below its root only
// through real folders: a link on the way, there from the start or put in a
// folder's place after the scan, is refused rather than followed.
#include "transport/local.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "temp_dir.h"
#include "utils/errors.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::read_text;
using test::TempDir;
using test::write_text;

// Every entry below `root`, folders included, with each file's content and
// modification time, read with the standard library alone.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            out[rel] = "<folder>";
        } else {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            out[rel] = read_text(entry.path()) + " @" + std::to_string(st.st_mtim.tv_sec);
        }
    }
    return out;
}

class LocalLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(outside / "a.txt", "outside");
        write_text(root / "x.txt", "x");
        write_text(dir.path() / "src/c.txt", "c");
        before = listing(outside);
    }

    // Runs `write` once per case and expects each to be refused with the
    // link named, and nothing outside to change.
    void expect_refused(const std::vector<std::pair<std::string, std::function<void()>>>& cases) {
        for (const auto& [name, write] : cases) {
            SCOPED_TRACE(name);
            try {
                write();
                ADD_FAILURE() << "written through the link";
            } catch (const WrongTypeError& e) {
                EXPECT_THAT(e.what(), HasSubstr("링크를 거쳐 쓰지 않습니다: docs"));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "another error: " << e.what();
            }
            EXPECT_EQ(listing(outside), before);
        }
    }

    TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    const std::string docs = (root / "docs").string();
    const std::string source = (dir.path() / "src/c.txt").string();
    LocalTransport target{"Target", root.string()};
    LocalTransport reader{"Source"};
    std::map<std::string, std::string> before;
};

TEST_F(LocalLinksTest, NoWriteBelowTheRootPassesThroughALink) {
    fs::create_directory_symlink(outside, root / "docs");
    expect_refused({
        {"write_file", [&] { target.write_file(docs + "/a.txt", "new"); }},
        {"write_file, folders to make", [&] { target.write_file(docs + "/sub/n.txt", "new"); }},
        {"open_binary", [&] { target.open_binary(docs + "/a.txt", OpenMode::Write)->close(); }},
        {"rename into", [&] { target.rename((root / "x.txt").string(), docs + "/a.txt"); }},
        {"rename out of", [&] { target.rename(docs + "/a.txt", (root / "moved.txt").string()); }},
        {"remove", [&] { target.remove(docs + "/a.txt"); }},
        {"mkdir", [&] { target.mkdir(docs + "/sub/deeper"); }},
        {"set_modified_time", [&] { target.set_modified_time(docs + "/a.txt", 1e9); }},
        {"copy_file", [&] { reader.copy_file(source, docs + "/a.txt", target); }},
        {"copy_to_temp",
         [&] {
             LocalDirs dirs;
             reader.copy_to_temp(source, docs + "/a.txt", "a.txt.part", dirs, {}, &target).commit();
         }},
    });
    EXPECT_FALSE(target.delete_to_trash(docs + "/a.txt"));
    EXPECT_EQ(listing(outside), before);
    EXPECT_TRUE(fs::is_symlink(root / "docs"));
}

// A scan found a real folder; the folder was then moved away and a link to
// it put in its place.
TEST_F(LocalLinksTest, AFolderSwappedForALinkAfterTheScanIsRefused) {
    fs::create_directories(root / "docs");
    std::vector<std::string> seen;
    target.walk_info(root.string(), [&](WalkStep& step) {
        for (const std::string& name : step.subdirs) {
            seen.push_back(name);
        }
        return true;
    });
    ASSERT_EQ(seen, std::vector<std::string>{"docs"});

    fs::remove(root / "docs");
    fs::create_directory_symlink(outside, root / "docs");
    expect_refused({
        {"write_file", [&] { target.write_file(docs + "/a.txt", "new"); }},
        {"remove", [&] { target.remove(docs + "/a.txt"); }},
        {"copy_to_temp",
         [&] {
             LocalDirs dirs;
             reader.copy_to_temp(source, docs + "/a.txt", "a.txt.part", dirs, {}, &target).commit();
         }},
    });
}

TEST_F(LocalLinksTest, TheRootAndFoldersAboveItMayBeLinks) {
    // The endpoint is reached through a link the user chose, and the file's
    // own name may be a link that a new file replaces.
    fs::create_directory_symlink(root, dir.path() / "chosen");
    fs::create_symlink(outside / "a.txt", root / "replaced.txt");
    LocalTransport through_link("Target", (dir.path() / "chosen").string());
    const std::string chosen = (dir.path() / "chosen").string();

    through_link.write_file(chosen + "/deep/w.txt", "w");
    through_link.mkdir(chosen + "/made/here");
    through_link.rename(chosen + "/deep/w.txt", chosen + "/made/here/w.txt");
    through_link.set_modified_time(chosen + "/made/here/w.txt", 1e9);
    LocalDirs dirs;
    reader.copy_to_temp(source, chosen + "/held/c.txt", "c.txt.part", dirs, {}, &through_link).commit();
    reader.copy_to_temp(source, chosen + "/replaced.txt", "r.part", dirs, {}, &through_link).commit();
    through_link.remove(chosen + "/x.txt");
    through_link.remove(chosen + "/missing.txt");  // already gone is no error

    EXPECT_EQ(read_text(root / "made/here/w.txt"), "w");
    struct stat st {};
    ASSERT_EQ(::stat((root / "made/here/w.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_text(root / "held/c.txt"), "c");
    EXPECT_FALSE(fs::is_symlink(root / "replaced.txt"));
    EXPECT_EQ(read_text(root / "replaced.txt"), "c");
    EXPECT_FALSE(fs::exists(root / "x.txt"));
    EXPECT_EQ(listing(outside), before);

    // A file where a folder must go keeps the error it always had.
    EXPECT_THROW(through_link.write_file(chosen + "/held/c.txt/inside.txt", "no"), ExistsError);
}

}  // namespace
}  // namespace tw
