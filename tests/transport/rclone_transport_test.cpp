// The rclone transport with the real rclone program on a local-type remote;
// the remote's folder, read directly, is the independent view.
#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "cloud_server.h"
#include "core/sync_engine.h"
#include "log_capture.h"
#include "rclone_harness.h"
#include "temp_dir.h"
#include "transport/factory.h"
#include "transport/rclone.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/event_bus.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temp folder. Its remote root's name contains a space, so every path built
// by at() carries one through to rclone.
class RcloneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Building the harness first guarantees RCLONE_CONFIG is exported before any transport
        // starts rclone.
        rclone_harness();
        fs::create_directories(root_);
    }
    std::unique_ptr<RcloneTransport> transport(const std::string& program = "rclone",
                                               std::chrono::milliseconds limit = RcloneTransport::COMMAND_LIMIT) {
        // Rooted at "/" on local1, the absolute local paths from at() serve unchanged as remote
        // paths.
        auto t = std::make_unique<RcloneTransport>("local1", "/", program, "", limit);
        t->connect();
        return t;
    }
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    TempDir dir_;
    // This initialiser reads dir_, which works only because dir_ is declared above root_ and so is
    // constructed first.
    fs::path root_ = dir_.path() / "remote root";
};

TEST(RcloneRemotePaths, RootAndPathJoinOnce) {
    struct Case {
        std::string root;
        std::string path;
        std::string expected;
    };
    // Root and path meet with exactly one slash: "backup/" plus "/a b.txt" drops the path's
    // leading slash and keeps the root relative, giving "gd:backup/a b.txt", while two empty
    // strings give "gd:/".
    const Case cases[] = {
        {"/", "/data/a.txt", "gd:/data/a.txt"},
        {"/", "data/a.txt", "gd:/data/a.txt"},
        {"backup/", "/a b.txt", "gd:backup/a b.txt"},
        {"/srv/", "x/y", "gd:/srv/x/y"},
        {"", "", "gd:/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RcloneTransport("gd", c.root).remote_path(c.path), c.expected) << c.root << " + " << c.path;
    }
    EXPECT_EQ(RcloneTransport("gd").label(), "Rclone:gd");
}

// The factory roots the transport at the remote's top when the endpoint's
// own path is the configured one (the profiles page's case), and keeps a
// configured path of its own as the root below which the endpoint path goes.
TEST_F(RcloneTest, TheEndpointPathIsAppliedOnce) {
    SyncEndpoint endpoint;
    endpoint.type = EndpointType::RCLONE;
    endpoint.path = at("target");
    endpoint.cloud_config = {{"remote", "local1"}};
    // With no "path" in cloud_config, the endpoint path is not also taken as a root, so the file
    // lands once under target rather than under a doubled path.
    auto t = TransportFactory::create(endpoint, "Target-0");
    EXPECT_EQ(t->label(), "Target-0");
    t->connect();
    t->write_file(t->join_path(endpoint.path, "a/file.txt"), "once");
    EXPECT_EQ(read_text(root_ / "target/a/file.txt"), "once");

    // Once "path" is configured, the label shows it and the endpoint path "below" is placed
    // beneath it.
    endpoint.cloud_config["path"] = root_.string();
    endpoint.path = "below";
    auto rooted = TransportFactory::create(endpoint);
    EXPECT_EQ(rooted->label(), "Rclone:local1:" + root_.string());
    rooted->connect();
    rooted->write_file(rooted->join_path(endpoint.path, "b.txt"), "below the root");
    EXPECT_EQ(read_text(root_ / "below/b.txt"), "below the root");
}

TEST_F(RcloneTest, NamesReachRcloneAsOneUnchangedArgument) {
    auto t = transport();
    // Leading dash, quotes, command substitution, shell operators, glob characters and non-ASCII
    // text must each arrive as one unaltered argument.
    const std::vector<std::string> names = {"-leading dash.txt", "it's \"quoted\".txt", "$(touch pwned).txt",
                                            "semi;colon & pipe|.txt", "star*?.txt", "한글 + 100%.txt"};
    for (const std::string& name : names) {
        t->write_file(at("w/" + name), "file:" + name);
        // The streaming upload is a separate route from write_file, so both are checked with every
        // name.
        auto out = t->open_binary(at("s/" + name), OpenMode::Write);
        out->write("stream:" + name);
        out->close();
    }
    for (const std::string& name : names) {
        EXPECT_EQ(read_text(root_ / "w" / name), "file:" + name);
        EXPECT_EQ(read_text(root_ / "s" / name), "stream:" + name);
        t->rename(at("s/" + name), at("r/" + name));
        EXPECT_TRUE(fs::exists(root_ / "r" / name)) << name;
    }
    // Had any name been run by a shell, "$(touch pwned)" would have created this file in the
    // working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    std::set<std::string> listed;
    for (const FileInfo& f : t->list_dir(at("w"))) {
        listed.emplace(f.relative_path());
        // Each listed entry's full path must equal the listed folder joined with its relative
        // path.
        EXPECT_EQ(std::string(f.path()), at("w/" + std::string(f.relative_path())));
    }
    EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
}

TEST_F(RcloneTest, ChecksumsFromRcloneAndFromTheContent) {
    auto t = transport();
    std::string binary(70000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        // The value i*7+3 wraps modulo 256, so the 70000 bytes include NULs and every byte value.
        binary[i] = static_cast<char>(i * 7 + 3);
    }
    write_text(root_ / "bin.dat", binary);
    EXPECT_EQ(t->checksum(at("bin.dat"), "md5"), digest_hex("md5", binary));
    // With no algorithm named, the checksum must equal the SHA-256 digest of the bytes.
    EXPECT_EQ(t->checksum(at("bin.dat")), digest_hex("sha256", binary));
    EXPECT_EQ(t->read_file(at("bin.dat")), binary) << "bytes come back unchanged";
    EXPECT_THROW(t->checksum(at("bin.dat"), "no-such-hash"), InvalidArgumentError);
    // This transport reports no modification time and returns 0.0.
    EXPECT_EQ(t->get_modified_time(at("bin.dat")), 0.0);
}

TEST_F(RcloneTest, AMissingProgramFailsConnectWithTheSystemsError) {
    {
        // rclone missing from the program search path.
        TempDir empty;
        // ScopedEnv swaps PATH for an empty folder, so the program search cannot find rclone; PATH
        // comes back when the block ends.
        ScopedEnv path("PATH", empty.str());
        RcloneTransport t("local1");
        try {
            t.connect();
            FAIL() << "connected without rclone";
        } catch (const NotFoundError& e) {
            EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'rclone'");
        }
        // test_connection reports the failure in its result rather than throwing.
        EXPECT_FALSE(t.test_connection()->success);
    }
    // A program path that names a missing file fails in the same way as a failed PATH search.
    RcloneTransport named("local1", "/", (dir_.path() / "no-rclone-here").string());
    EXPECT_THROW(named.connect(), NotFoundError);
    const auto working = RcloneTransport("local1").test_connection();
    EXPECT_TRUE(working->success);
    EXPECT_EQ(working->message, "OK");

    // A run with such a target fails when it sets up its transports.
    EventBus::reset();
    write_text(dir_.path() / "src/a.txt", "a");
    SyncProfile p;
    p.name = "rclone missing";
    p.source.path = (dir_.path() / "src").string();
    SyncEndpoint target;
    target.type = EndpointType::RCLONE;
    target.path = at("t");
    target.cloud_config = {{"remote", "local1"}, {"rclone_exe", (dir_.path() / "no-rclone-here").string()}};
    p.targets.push_back(target);
    SyncEngineOptions o;
    o.database_path = (dir_.path() / "db").string();
    o.versions_dir = (dir_.path() / "versions").string();
    o.default_bandwidth_limit = 0;
    const SyncResult result = SyncEngine(p, nullptr, o).run();
    EXPECT_EQ(result.overall_status(), "failed");
    // The run fails while setting up its transports, so nothing reaches the target.
    EXPECT_FALSE(fs::exists(root_ / "t/a.txt"));
    EventBus::reset();
}

TEST_F(RcloneTest, CommandsThatHangAreStoppedAtTheTimeLimit) {
    const fs::path hang = dir_.path() / "hanging-rclone";
    // `exec` replaces the shell with sleep, so the transport must stop the sleeping process itself
    // to return.
    write_text(hang, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(hang, fs::perms::owner_all);
    // The 300 ms limit appears in the error as "0.3 seconds".
    RcloneTransport t("local1", "/", hang.string(), "", std::chrono::milliseconds(300));
    try {
        t.connect();
        FAIL() << "a hanging command returned";
    } catch (const TimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out after 0.3 seconds"), std::string::npos) << e.what();
    }
}

// rclone's own "delete" reports nothing when it fails; the transport's
// remove does, so the engine's delete action fails with rclone's text.
TEST_F(RcloneTest, AFailedDeleteFailsTheEnginesDeleteActionWithRclonesText) {
    EventBus::reset();
    write_text(dir_.path() / "src/keep.txt", "keep");
    write_text(root_ / "target/keep.txt", "keep");
    write_text(root_ / "target/extra.txt", "only on the remote");
    SyncProfile p;
    p.id = "rclone-delete";
    p.name = "rclone delete";
    p.sync_mode = SyncMode::MIRROR;
    p.delete_policy = "hard_delete";
    p.versioning_enabled = false;
    p.source.path = (dir_.path() / "src").string();
    SyncEndpoint target;
    target.type = EndpointType::RCLONE;
    target.path = at("target");
    target.cloud_config = {{"remote", "local1"},
                           {"rclone_exe", rclone_harness().failing_wrapper("deletefile").string()}};
    p.targets.push_back(target);
    SyncEngineOptions o;
    o.database_path = (dir_.path() / "db").string();
    o.versions_dir = (dir_.path() / "versions").string();
    o.default_bandwidth_limit = 0;
    // A no-op sleep keeps retries from waiting in real time.
    o.retry.sleep = [](double) {};
    auto history = std::make_shared<ExecutionHistory>(*o.database_path);
    const SyncResult result = SyncEngine(p, history, o).run();

    ASSERT_EQ(result.target_results.size(), 1u);
    const TargetResult& r = result.target_results[0];
    EXPECT_EQ(r.files_deleted, 0);
    EXPECT_EQ(r.errors, 1);
    // The refused delete is counted as one error, not as a deletion, and the file stays on the
    // remote.
    EXPECT_TRUE(fs::exists(root_ / "target/extra.txt"));
    const auto runs = history->get_executions(p.id);
    ASSERT_EQ(runs.size(), 1u);
    bool found = false;
    for (const auto& action : history->get_execution_actions(runs[0]["execution_id"].get<std::string>())) {
        if (action["relative_path"] == "extra.txt") {
            found = true;
            EXPECT_EQ(action["status"], "failed");
            const std::string error = action["error_message"].get<std::string>();
            EXPECT_TRUE(error.starts_with("rclone 오류: ")) << error;
            EXPECT_NE(error.find("deletefile refused by the remote"), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(found);
    EventBus::reset();
}

TEST_F(RcloneTest, AFailedUploadStreamIsLoggedWhenClosedAndCloseReturns) {
    auto t = transport(rclone_harness().failing_wrapper("rcat").string());
    LogCapture logs("transport.cloud");
    auto out = t->open_binary(at("never.txt"), OpenMode::Write);
    // The data is small enough to fit in the pipe buffer, so the write succeeds and the wrapper's
    // failure shows up only at close.
    out->write("small enough to sit in the pipe");
    // Close logs the stream error at error level instead of throwing.
    EXPECT_NO_THROW(out->close());
    const auto errors = logs.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("rclone 스트림 오류 (코드 1): ")) << errors[0];
    EXPECT_NE(errors[0].find("rcat refused by the remote"), std::string::npos) << errors[0];
    EXPECT_FALSE(fs::exists(root_ / "never.txt"));
}

TEST_F(RcloneTest, ListedNamesThatWouldLeaveTheFolderAreSkippedWithAWarning) {
    // Three entries carry a "..", an empty or a "." segment, one has a last segment that differs
    // from its Name, and the directory is valid; the four bad entries each draw one warning.
    const std::string listing = R"([
{"Path":"ok.txt","Name":"ok.txt","Size":2,"IsDir":false},
{"Path":"../escape.txt","Name":"escape.txt","Size":1,"IsDir":false},
{"Path":"a//b.txt","Name":"b.txt","Size":1,"IsDir":false},
{"Path":"sub/./dot.txt","Name":"dot.txt","Size":1,"IsDir":false},
{"Path":"sub/other.txt","Name":"not-the-name.txt","Size":1,"IsDir":false},
{"Path":"sub","Name":"sub","Size":-1,"IsDir":true}
])";
    auto t = transport(rclone_harness().answering_wrapper("lsjson", listing).string());
    LogCapture logs("transport.cloud");
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    t->walk_info(root_.string(), [&](WalkStep& step) {
        dirs.push_back(step.dir);
        for (const FileInfo& f : step.files) {
            files.emplace_back(f.path());
        }
        return true;
    });
    EXPECT_EQ(files, std::vector<std::string>{at("ok.txt")});
    // The valid directory "sub" is still walked into even though its only listed file was
    // rejected.
    EXPECT_EQ(dirs, (std::vector<std::string>{root_.string(), at("sub")}));
    EXPECT_EQ(logs.at(spdlog::level::warn).size(), 4u);
}

}  // namespace
}  // namespace tw::test
