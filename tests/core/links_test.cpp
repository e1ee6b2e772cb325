// Links below an endpoint's root: the scans list them and never enter them,
// and no write of a run may enter them either, whichever side it writes and
// whether the link was there at the scan or appeared just before the write.
#include <gmock/gmock.h>

#include "engine_fixture.h"

namespace tw::test {
namespace {

using ::testing::HasSubstr;

// Every error message of the run, one per line, for failure output and
// substring checks.
std::string all_errors(const SyncResult& result) {
    std::string out;
    for (const TargetResult& target : result.target_results) {
        for (const std::string& message : target.error_messages) {
            out += message + "\n";
        }
    }
    return out;
}

std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
}

class LinksTest : public EngineTest {
protected:
    // A folder outside both endpoints, whose files no run may touch.
    const fs::path outside = dir.path() / "outside";
};

TEST_F(LinksTest, OneWayRunNeverWritesThroughATargetLink) {
    write_text(src / "docs/a.txt", "from source a");
    write_text(src / "docs/b.txt", "from source b");
    write_text(src / "docs/deep/c.txt", "from source c");
    write_text(src / "top.txt", "top");
    write_text(outside / "a.txt", "outside");
    fs::create_directory_symlink(outside, dst / "docs");

    for (SyncMode mode : {SyncMode::ONE_WAY, SyncMode::MIRROR}) {
        SCOPED_TRACE(to_string(mode));
        SyncEngine engine(profile(mode), nullptr, options());
        const SyncResult result = engine.run();

        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"a.txt", "outside"}}));
        EXPECT_TRUE(fs::is_symlink(dst / "docs"));
        EXPECT_EQ(read_text(dst / "top.txt"), "top");
        EXPECT_NE(result.overall_status(), "success");
        // One error for the link; the other files below it wait for the same cause.
        EXPECT_EQ(result.total_errors(), 1) << all_errors(result);
        EXPECT_EQ(result.total_skipped(), 2);
        EXPECT_THAT(all_errors(result), HasSubstr("링크를 거쳐 쓰지 않습니다: docs"));
    }
}

TEST_F(LinksTest, TwoWayRunNeverWritesThroughASourceLink) {
    write_text(dst / "docs/a.txt", "from target");
    write_text(dst / "docs/new.txt", "new on target");
    write_text(outside / "a.txt", "outside");
    fs::create_directory_symlink(outside, src / "docs");

    SyncEngine engine(profile(SyncMode::TWO_WAY), nullptr, options());
    const SyncResult result = engine.run();

    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"a.txt", "outside"}}));
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"docs/a.txt", "from target"},
                                                             {"docs/new.txt", "new on target"}}));
    EXPECT_NE(result.overall_status(), "success");
    EXPECT_EQ(result.total_errors(), 1) << all_errors(result);
    EXPECT_THAT(all_errors(result), HasSubstr("링크를 거쳐 쓰지 않습니다: docs"));
}

// The scan saw a real folder; by the time the deletions run, the folder has
// been moved away and a link to it stands in its place.
TEST_F(LinksTest, MirrorDeletionNeverRemovesThroughAFolderSwappedForALink) {
    for (int i = 0; i < 8; ++i) {
        write_text(src / ("keep" + std::to_string(i) + ".txt"), "keep");
    }
    ASSERT_EQ(SyncEngine(profile(SyncMode::MIRROR), nullptr, options()).run().overall_status(), "success");
    for (int i = 0; i < 4; ++i) {
        write_text(dst / ("docs/old" + std::to_string(i) + ".txt"), "old");
    }

    // More than 30 % of the files go, so the run asks first: the moment
    // between its plan and its deletions.
    SyncEngine engine(profile(SyncMode::MIRROR), nullptr, options());
    bool asked = false;
    engine.set_confirm_delete_callback([&](const std::string&, int) {
        asked = true;
        fs::rename(dst / "docs", outside);
        fs::create_directory_symlink(outside, dst / "docs");
        return true;
    });
    const SyncResult result = engine.run();

    ASSERT_TRUE(asked);
    EXPECT_EQ(files_in(outside), 4u);
    EXPECT_TRUE(fs::is_symlink(dst / "docs"));
    EXPECT_NE(result.overall_status(), "success");
    EXPECT_GE(result.total_errors(), 1);
    EXPECT_THAT(all_errors(result), HasSubstr("링크를 거쳐 쓰지 않습니다: docs"));
}

}  // namespace
}  // namespace tw::test
