// Trees a real user has and a tidy fixture does not: folders that nest,
// names that are a file on one side and a folder on the other, links, FIFOs
// and sockets, and versions kept for changes that then did not happen.
#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>

#include "core/folder_overlap.h"
#include "engine_fixture.h"

namespace tw::test {
namespace {

using ::testing::HasSubstr;

// Runs the engine on its own thread so that a run that blocks (a FIFO opened
// for reading) fails the test instead of hanging the suite.
SyncResult run_guarded(SyncEngine& engine) {
    auto running = std::async(std::launch::async, [&] { return engine.run(); });
    if (running.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        std::_Exit(1);  // the blocked thread cannot be joined
    }
    return running.get();
}

std::size_t files_under(const fs::path& root) {
    std::size_t n = 0;
    if (fs::exists(root)) {
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            n += e.is_regular_file() ? 1 : 0;
        }
    }
    return n;
}

// ---- folders that are one another or nest -------------------------------------

TEST(FolderOverlap, ResolvesLinksAndComparesWholeComponents) {
    TempDir dir;
    const fs::path a = dir.path() / "a";
    fs::create_directories(a / "inner");
    fs::create_directories(dir.path() / "ab");
    fs::create_directory_symlink(a, dir.path() / "link-to-a");
    struct Case {
        fs::path source, target;
        FolderOverlap expected;
    };
    for (const Case& c : std::vector<Case>{
             {a, a, FolderOverlap::SAME},
             {a, a / ".", FolderOverlap::SAME},
             {a, dir.path() / "link-to-a", FolderOverlap::SAME},
             {a, a / "inner", FolderOverlap::TARGET_INSIDE_SOURCE},
             {a, a / "not yet" / "made", FolderOverlap::TARGET_INSIDE_SOURCE},
             {a / "inner", a, FolderOverlap::SOURCE_INSIDE_TARGET},
             {a, dir.path() / "ab", FolderOverlap::NONE},  // a prefix of the text, not of the path
             {a, dir.path() / "link-to-a" / "inner", FolderOverlap::TARGET_INSIDE_SOURCE},
         }) {
        EXPECT_EQ(folder_overlap(c.source.string(), c.target.string()), c.expected) << c.source << " " << c.target;
    }
    std::string below;
    ASSERT_EQ(folder_overlap(a.string(), (a / "inner" / "deep").string(), &below), FolderOverlap::TARGET_INSIDE_SOURCE);
    EXPECT_EQ(below, "inner/deep");
}

TEST_F(EngineTest, OverlappingSourceAndTargetAreRefusedBeforeAnythingIsTouched) {
    write_text(src / "photo.jpg", "one");
    write_text(src / "docs/a.txt", "two");
    fs::create_directory_symlink(src, dir.path() / "link-to-src");
    struct Case {
        std::string name;
        SyncMode mode;
        fs::path source;
        fs::path target;
        std::string says;
    };
    for (const Case& c : std::vector<Case>{
             {"same", SyncMode::MIRROR, src, src, "같은 폴더입니다"},
             {"same through a link", SyncMode::MIRROR, src, dir.path() / "link-to-src", "같은 폴더입니다"},
             // the mirror would delete the source's own files as extras
             {"source inside target", SyncMode::MIRROR, src / "docs", src, "소스가 타겟 [0] 폴더 안에"},
             // the copy would copy the target into itself on every run
             {"target inside source", SyncMode::ONE_WAY, src, src / "backup", "타겟 [0]이(가) 소스 폴더 안에"},
         }) {
        SCOPED_TRACE(c.name);
        SyncProfile p = profile(c.mode);
        p.source.path = c.source.string();
        p.targets.at(0).path = c.target.string();
        auto h = history();
        const SyncResult result = SyncEngine(p, h, options()).run();
        EXPECT_EQ(result.overall_status(), "failed");
        ASSERT_EQ(result.target_results.size(), 1u);
        EXPECT_EQ(result.target_results[0].target_index, 0);
        ASSERT_EQ(result.target_results[0].error_messages.size(), 1u);
        EXPECT_THAT(result.target_results[0].error_messages[0], HasSubstr(c.says));
        EXPECT_EQ(h->get_executions().at(0)["status"], "failed");
        EXPECT_EQ(tree(src), (std::map<std::string, std::string>{{"photo.jpg", "one"}, {"docs/a.txt", "two"}}));
        EXPECT_FALSE(fs::exists(src / "backup"));
        EXPECT_THROW(SyncEngine(p, nullptr, options()).preview(), InvalidArgumentError);
    }
}

TEST_F(EngineTest, TargetInsideTheSourceRunsWhenTheFiltersLeaveItOut) {
    write_text(src / "photo.jpg", "one");
    SyncProfile p = profile();
    p.targets.at(0).path = (src / "backup" / "daily").string();
    p.filter_rules.exclude_folders = {"backup"};
    for (int run = 0; run < 2; ++run) {
        const SyncResult result = SyncEngine(p, nullptr, options()).run();
        EXPECT_EQ(result.overall_status(), "success");
    }
    EXPECT_EQ(tree(src / "backup" / "daily"), (std::map<std::string, std::string>{{"photo.jpg", "one"}}));
}

// ---- a file on one side, a folder on the other ----------------------------------

TEST_F(EngineTest, FileAndFolderOfOneNameAreReplacedOnlyWhereTheModeDeletes) {
    struct Case {
        std::string name;
        SyncMode mode;
        std::map<std::string, std::string> source;
        std::map<std::string, std::string> target;
        std::vector<std::string> empty_target_folders;
        std::map<std::string, std::string> expected;  // the target afterwards
        int errors;
        std::string says;
    };
    const std::vector<Case> cases{
        {"mirror: file replaces folder", SyncMode::MIRROR,
         {{"x", "file"}},
         {{"x/a.txt", "a"}, {"x/sub/b.txt", "b"}},
         {},
         {{"x", "file"}},
         0, ""},
        {"mirror: folder replaces file", SyncMode::MIRROR,
         {{"y/c.txt", "c"}, {"y/d/e.txt", "e"}},
         {{"y", "old file"}},
         {},
         {{"y/c.txt", "c"}, {"y/d/e.txt", "e"}},
         0, ""},
        {"mirror: file replaces an empty folder", SyncMode::MIRROR,
         {{"z", "file"}},
         {},
         {"z"},
         {{"z", "file"}},
         0, ""},
        {"one-way never deletes: folder in the way", SyncMode::ONE_WAY,
         {{"x", "file"}, {"ok.txt", "ok"}},
         {{"x/a.txt", "a"}},
         {},
         {{"x/a.txt", "a"}, {"ok.txt", "ok"}},
         1, "같은 이름의 폴더가 있어"},
        {"one-way never deletes: file in the way", SyncMode::UPDATE,
         {{"y/c.txt", "c"}, {"y/d.txt", "d"}},
         {{"y", "old file"}},
         {},
         {{"y", "old file"}},
         1, "같은 이름의 파일이 있어"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        fs::remove_all(dst);
        fs::create_directories(src);
        fs::create_directories(dst);
        waits_.clear();
        for (const auto& [path, content] : c.source) {
            write_text(src / path, content);
        }
        for (const auto& [path, content] : c.target) {
            write_text(dst / path, content);
        }
        for (const std::string& folder : c.empty_target_folders) {
            fs::create_directories(dst / folder);
        }
        SyncProfile p = profile(c.mode);
        p.id = "clash-" + std::to_string(&c - cases.data());
        const SyncResult result = SyncEngine(p, nullptr, options()).run();
        ASSERT_EQ(result.target_results.size(), 1u);
        const TargetResult& r = result.target_results[0];
        EXPECT_EQ(tree(dst), c.expected);
        EXPECT_EQ(r.errors, c.errors) << testing::PrintToString(r.error_messages);
        if (!c.says.empty()) {
            ASSERT_EQ(r.error_messages.size(), 1u);
            EXPECT_THAT(r.error_messages[0], HasSubstr(c.says));
        }
        EXPECT_TRUE(waits_.empty()) << "no retries for a clash";
        // The next run of a mended tree has nothing left to do.
        if (c.errors == 0) {
            const SyncResult again = SyncEngine(p, nullptr, options()).run();
            EXPECT_EQ(again.total_copied() + again.target_results.at(0).files_deleted, 0);
        }
    }
}

// ---- links and special files ----------------------------------------------------

TEST_F(EngineTest, LinksAndSpecialFilesInTheSourceAreSkippedAndCounted) {
    write_text(src / "real.txt", "real");
    write_text(dir.path() / "outside/secret.txt", "outside the source");
    fs::create_symlink(src / "real.txt", src / "link-to-file");
    fs::create_directory_symlink(dir.path() / "outside", src / "link-to-folder");
    fs::create_symlink(dir.path() / "nowhere", src / "dangling");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (src / "sock").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    for (SyncMode mode : {SyncMode::ONE_WAY, SyncMode::MIRROR, SyncMode::TWO_WAY}) {
        SCOPED_TRACE(to_string(mode));
        SyncProfile p = profile(mode);
        SyncEngine engine(p, nullptr, options());
        const SyncResult result = run_guarded(engine);
        EXPECT_EQ(result.overall_status(), "success");
        EXPECT_EQ(result.total_errors(), 0);
        EXPECT_EQ(result.links_skipped, 3);
        EXPECT_EQ(result.special_skipped, 2);
        EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"real.txt", "real"}}));
        // nothing was created for the skipped entries, not even an empty file
        EXPECT_EQ(std::distance(fs::directory_iterator(dst), fs::directory_iterator()), 1);
    }
    ::close(sock);
}

// ---- versions kept only for changes that happen ----------------------------------

// A local target whose trash always refuses, as a trash on another file
// system does.
class TrashlessLocal : public FaultyLocal {
public:
    using FaultyLocal::FaultyLocal;
    bool delete_to_trash(const std::string&) override { return false; }
};

TEST_F(EngineTest, VersionsAreKeptOnlyForDeletionsAndOverwritesThatHappen) {
    write_text(src / "keep.txt", "k");
    write_text(dst / "extra.txt", "only copy");
    SyncProfile p = profile(SyncMode::MIRROR);
    p.delete_policy = "move_to_trash";
    p.versioning_enabled = true;
    SyncEngineOptions o = options();
    o.make_transport = [](const SyncEndpoint&, const std::string& label) -> std::unique_ptr<BaseTransport> {
        return std::make_unique<TrashlessLocal>(label);
    };
    const fs::path versions = dir.path() / "versions" / p.id;
    for (int run = 0; run < 3; ++run) {
        const SyncResult result = SyncEngine(p, nullptr, o).run();
        EXPECT_EQ(result.target_results.at(0).errors, 1);
    }
    EXPECT_EQ(read_text(dst / "extra.txt"), "only copy");
    EXPECT_EQ(files_under(versions), 0u) << "a skipped deletion keeps no copy";

    // An overwrite that fails leaves the old file, and no version of it.
    write_text(src / "keep.txt", "changed content");
    hooks_["Target-0"] = [](FaultyLocal& t) { t.fail_rename = true; };
    p.delete_policy = "never_delete";
    const SyncResult failed = SyncEngine(p, nullptr, faulty_options()).run();
    EXPECT_EQ(failed.target_results.at(0).errors, 1);
    EXPECT_EQ(read_text(dst / "keep.txt"), "k");
    EXPECT_EQ(files_under(versions), 0u);

    // The same overwrite going through keeps exactly one version.
    hooks_.clear();
    const SyncResult done = SyncEngine(p, nullptr, faulty_options()).run();
    EXPECT_EQ(done.overall_status(), "success");
    EXPECT_EQ(files_under(versions), 1u);
}


// "Not found" from the writing side is a failed backup, not a skipped file:
// only a source that is gone or cannot be opened is skipped.
TEST_F(EngineTest, NotFoundFromTheTargetSideFailsTheFileWhenTheSourceReadsFine) {
    write_text(src / "kept.txt", "content");
    hooks_["Target-0"] = [](FaultyLocal& t) {
        t.fail_errno = ENOENT;
        t.fail_rename = true;  // as a service that lost the uploaded temporary object
    };
    const SyncResult result = SyncEngine(profile(), nullptr, faulty_options()).run();
    const TargetResult& r = result.target_results.at(0);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.files_skipped, 0);
    // Nothing done and an error: the target failed, it did not partly succeed.
    EXPECT_EQ(r.status, "failed");
    ASSERT_EQ(r.error_messages.size(), 1u);
    EXPECT_THAT(r.error_messages[0], HasSubstr("No such file"));
    EXPECT_THAT(r.error_messages[0], ::testing::Not(HasSubstr("source unreadable")));
}

// In the modes that may clear an empty folder out of a file's way, a failed
// copy asks whether such a folder stood there. A new file has nothing there:
// the question's own "not found" must not take the copy's error's place (it
// named the destination, and a two-way run whose source shrank mid-copy
// reported a missing file instead of the size that changed).
TEST_F(EngineTest, AFailedCopyReportsItsOwnErrorInEveryMode) {
    write_text(src / "new.txt", "content");
    for (const SyncMode mode : {SyncMode::ONE_WAY, SyncMode::MIRROR, SyncMode::TWO_WAY}) {
        SCOPED_TRACE(static_cast<int>(mode));
        hooks_["Target-0"] = [](FaultyLocal& t) { t.fail_rename = true; };
        const SyncResult result = SyncEngine(profile(mode), nullptr, faulty_options()).run();
        const TargetResult& r = result.target_results.at(0);
        EXPECT_EQ(r.errors, 1);
        ASSERT_EQ(r.error_messages.size(), 1u);
        EXPECT_THAT(r.error_messages[0], HasSubstr("[Errno 5]"));
        EXPECT_THAT(r.error_messages[0], ::testing::Not(HasSubstr("No such file")));
        EXPECT_FALSE(fs::exists(dst / "new.txt"));
    }
}
}  // namespace
}  // namespace tw::test
