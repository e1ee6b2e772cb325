// Keep-both conflict copies: their names, and the copy beside the original on
// local and remote targets.
#include "core/conflict_copy.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_transport.h"
#include "log_capture.h"
#include "models/datetime.h"
#include "temp_dir.h"
#include "transport/local.h"
#include "utils/path_utils.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;
using test::FaultyTransport;
using test::read_text;
using test::TempDir;
using test::write_text;

// Turns the '/' in an expected path into LOCAL_SEPARATOR, so expectations written with forward
// slashes match the paths the code under test builds.
std::string local_seps(std::string path) {
    std::replace(path.begin(), path.end(), '/', LOCAL_SEPARATOR);
    return path;
}

// Lists only the direct entries' names, sorted, so a result can be compared with a vector literal
// whatever order the directory gives. A temporary file left beside the copy would show up here.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each case puts the stamp before the last dot only. A name with no dot ("README"), or whose only
// dot leads (".env"), gets the stamp at its end, and "archive.tar.gz" keeps ".tar" in the stem.
TEST(ConflictNameTest, StampGoesBetweenNameAndLastExtension) {
    // 09:05:07 local time on 2 April 2026.
    const std::chrono::system_clock::time_point at = parse_local_iso("2026-04-02T09:05:07");
    const struct {
        const char* relative;
        const char* side;
        const char* expected;
    } cases[] = {
        {"notes/plan.xlsx", "target", "notes/plan (conflict-target-20260402-090507).xlsx"},
        {"README", "target", "README (conflict-target-20260402-090507)"},
        {".env", "target", ".env (conflict-target-20260402-090507)"},
        {"a/b/archive.tar.gz", "source", "a/b/archive.tar (conflict-source-20260402-090507).gz"},
    };
    // The relative path's folders stay in front of the name, so the expected strings pass through
    // local_seps too.
    for (const auto& c : cases) {
        EXPECT_EQ(generate_conflict_name_at(c.relative, c.side, at), local_seps(c.expected)) << c.relative;
    }
    // Without a time or a side the name uses the current time and "source". Only the form of the
    // digits can be checked.
    EXPECT_TRUE(std::regex_match(generate_conflict_name("plan.xlsx"),
                                 std::regex(R"(plan \(conflict-source-\d{8}-\d{6}\)\.xlsx)")));

    // The longest names give up the end of their stem (or of the whole name,
    // when the "extension" is most of it) and stay names a file can have.
    const std::string mark = " (conflict-target-20260402-090507)";
    // The mark is 34 bytes. 250 'n' plus ".xlsx" is already 255, so the stem gives up its end. In
    // "a." plus 253 'e' the extension is most of the name, so the whole name is cut and only the
    // mark ends it.
    const struct {
        std::string file_name;
        std::string kept_end;
    } long_cases[] = {
        {std::string(250, 'n') + ".xlsx", mark + ".xlsx"},
        {"a." + std::string(253, 'e'), mark},
    };
    TempDir dir;
    for (const auto& c : long_cases) {
        const std::string name = generate_conflict_name_at("d/" + c.file_name, "target", at);
        const std::string file_name = fs::path(name).filename().string();
        // 255 bytes is the longest name a single path component may have on common file systems.
        EXPECT_LE(file_name.size(), 255u);
        EXPECT_TRUE(file_name.ends_with(c.kept_end)) << file_name;
        // At least the first 200 bytes of the original name survive the cut.
        EXPECT_EQ(file_name.compare(0, 200, c.file_name, 0, 200), 0) << "the name's start stays";
        // Writing the file proves that the shortened name is one the real file system accepts.
        write_text(dir / file_name, "a copy");
        EXPECT_TRUE(fs::exists(dir / file_name));
    }
}

class ConflictCopyTest : public ::testing::Test {
protected:
    // The fractional modification time lets the copy test check that the time is carried over
    // exactly, not rounded to whole seconds.
    void SetUp() override {
        write_text(file_, "target's version");
        local_.set_modified_time(file_, 1700000000.25);
    }

    // The conflict copy's file name in the notes folder, checked for form.
    static void expect_conflict_copy_of_plan(const std::string& copy) {
        EXPECT_TRUE(std::regex_match(fs::path(copy).filename().string(),
                                     std::regex(R"(plan \(conflict-target-\d{8}-\d{6}\)\.xlsx)")))
            << copy;
    }

    TempDir base_;
    LocalTransport local_;
    const std::string file_ = base_ / "notes/plan.xlsx";
    // Collects what the "core.conflict_copy" logger writes, by level, for the log checks in the
    // tests.
    test::LogCapture logs_{"core.conflict_copy"};
};

TEST_F(ConflictCopyTest, LocalCopyKeepsContentAndTimesBesideTheOriginal) {
    const auto copy = create_conflict_copy(local_, base_.str(), file_, "notes/plan.xlsx", "target");

    ASSERT_TRUE(copy);
    expect_conflict_copy_of_plan(*copy);
    EXPECT_EQ(fs::path(*copy).parent_path(), base_.path() / "notes");
    EXPECT_EQ(read_text(*copy), "target's version");
    EXPECT_DOUBLE_EQ(local_.get_modified_time(*copy), 1700000000.25);
    EXPECT_EQ(read_text(file_), "target's version");
    // Only the original and its copy: a copy made through a temporary name must not leave that
    // name behind.
    EXPECT_EQ(files_in(base_.path() / "notes").size(), 2u) << "no temporary file may remain";
    const std::string relative = fs::relative(*copy, base_.path()).string();
    // The info line names the copy by its path relative to the base folder.
    EXPECT_EQ(logs_.at(level_enum::info), std::vector<std::string>{"충돌 복사본 생성: " + relative});
}

TEST_F(ConflictCopyTest, RemoteCopyIsStreamedWithinTheTransport) {
    FaultyTransport remote(local_);
    // Marked remote, the transport makes create_conflict_copy take its streaming path instead of
    // the local one.
    remote.remote = true;

    const auto copy = create_conflict_copy(remote, base_.str(), file_, "notes/plan.xlsx", "target");

    ASSERT_TRUE(copy);
    expect_conflict_copy_of_plan(*copy);
    EXPECT_EQ(fs::path(*copy).parent_path(), base_.path() / "notes");
    EXPECT_EQ(read_text(*copy), "target's version");
    // No whole-file read or write: the content is streamed. It goes into a temporary file, and one
    // rename gives it its final name.
    EXPECT_EQ(remote.calls("read_file"), 0);
    EXPECT_EQ(remote.calls("write_file"), 0);
    EXPECT_EQ(remote.calls("open_binary"), 2);  // the original for reading, the temporary file for writing
    EXPECT_EQ(remote.calls("rename"), 1);
}

TEST_F(ConflictCopyTest, FailureGivesNothingAndLeavesNoPartialCopy) {
    FaultyTransport remote(local_);
    remote.remote = true;
    // Every write through this transport fails, so the streamed copy breaks partway.
    remote.fail_write = true;

    EXPECT_EQ(create_conflict_copy(remote, base_.str(), file_, "notes/plan.xlsx", "target"), std::nullopt);

    // Only the original is left, so the failed temporary file was removed.
    EXPECT_EQ(files_in(base_.path() / "notes"), std::vector<std::string>{"plan.xlsx"});
    const auto errors = logs_.at(level_enum::err);
    ASSERT_EQ(errors.size(), 1u);
    // The error line gives the relative path, then the errno text with the destination path, which
    // starts with the conflict name.
    EXPECT_TRUE(errors[0].starts_with("충돌 복사본 생성 실패: notes/plan.xlsx — [Errno 5] Input/output error: '" +
                                      base_.str() + local_seps("/notes/plan (conflict-target-")))
        << errors[0];
}

}  // namespace
}  // namespace tw
