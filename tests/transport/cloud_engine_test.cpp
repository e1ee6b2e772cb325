// Whole profile runs from a local folder to each cloud kind, built through
// the transport factory as the engine builds them, with the remote tree read
// back by a client that is not ours.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/sync_engine.h"
#include "rclone_harness.h"
#include "s3_server.h"
#include "temp_dir.h"
#include "utils/digest.h"
#include "utils/event_bus.h"
#include "webdav_server.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Relative path → content digest, so a failure prints short lines.
std::map<std::string, std::string> digests(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [relative, content] : files) {
        out[relative] = std::to_string(content.size()) + " bytes, sha256 " + digest_hex("sha256", content).substr(0, 16);
    }
    return out;
}

std::map<std::string, std::string> folder_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            out[fs::relative(entry.path(), root).string()] = read_text(entry.path());
        }
    }
    return out;
}

// One remote folder, empty at first, and an outside view of it.
class RemoteSide {
public:
    virtual ~RemoteSide() = default;
    virtual SyncEndpoint endpoint() const = 0;
    // Every file on the remote, read without our transports.
    virtual std::map<std::string, std::string> tree() = 0;
    // Puts a file there without our transports.
    virtual void put(const std::string& relative, const std::string& content) = 0;
};

class S3Side : public RemoteSide {
public:
    S3Side() : bucket_(s3_server().new_bucket()) {}
    SyncEndpoint endpoint() const override {
        SyncEndpoint e;
        e.type = EndpointType::S3;
        e.path = "";  // what the profiles page stores for S3
        e.cloud_config = {{"bucket", bucket_},
                          {"prefix", "tarnwick/"},
                          {"region", "us-east-1"},
                          {"endpoint_url", s3_server().endpoint()},
                          {"access_key", S3Server::KEY},
                          {"secret_key", S3Server::KEY}};
        return e;
    }
    std::map<std::string, std::string> tree() override {
        TempDir copy;
        // --fast-list: s3rver's listings with a delimiter leave out folders
        // whose objects all lie two or more levels down.
        const CommandResult r =
            s3_server().rclone({"copy", "--fast-list", "peer:" + bucket_ + "/tarnwick", copy.str()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return folder_tree(copy.path());
    }
    void put(const std::string& relative, const std::string& content) override {
        const CommandResult r = s3_server().rclone({"rcat", "peer:" + bucket_ + "/tarnwick/" + relative}, content);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

private:
    std::string bucket_;
};

// A local-type rclone remote; the folder itself is the outside view.
class RcloneSide : public RemoteSide {
public:
    RcloneSide() { rclone_harness(); }
    SyncEndpoint endpoint() const override {
        SyncEndpoint e;
        e.type = EndpointType::RCLONE;
        e.path = root_.string();  // the profiles page moves the path here
        e.cloud_config = {{"remote", "local1"}};
        return e;
    }
    std::map<std::string, std::string> tree() override { return folder_tree(root_); }
    void put(const std::string& relative, const std::string& content) override { write_text(root_ / relative, content); }

private:
    TempDir dir_;
    fs::path root_ = dir_.path() / "rclone target";
};

// The folder rclone serve webdav serves is the outside view.
class WebDavSide : public RemoteSide {
public:
    WebDavSide() {
        auto [folder, url] = webdav_server().new_folder("engine target");
        folder_ = folder;
        url_ = url;
    }
    SyncEndpoint endpoint() const override {
        SyncEndpoint e;
        e.type = EndpointType::WEBDAV;
        e.path = "";
        e.cloud_config = {{"url", url_}, {"username", WebDavServer::USER}, {"password", WebDavServer::PASSWORD}};
        return e;
    }
    std::map<std::string, std::string> tree() override { return folder_tree(folder_); }
    void put(const std::string& relative, const std::string& content) override {
        write_text(folder_ / relative, content);
    }

private:
    fs::path folder_;
    std::string url_;
};

struct Kind {
    std::string name;
    std::function<std::unique_ptr<RemoteSide>()> make;
};

void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

class CloudEngineTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        EventBus::reset();
        remote_ = GetParam().make();
        fs::create_directories(src_);
    }
    void TearDown() override { EventBus::reset(); }

    SyncProfile profile(SyncMode mode) const {
        SyncProfile p;
        p.id = "cloud-profile";
        p.name = "클라우드 " + GetParam().name;
        p.sync_mode = mode;
        p.source.path = src_.string();
        p.targets.push_back(remote_->endpoint());
        p.delete_policy = "hard_delete";
        return p;
    }
    SyncEngineOptions options() const {
        SyncEngineOptions o;
        o.database_path = (dir_.path() / "tarnwick.db").string();
        o.versions_dir = (dir_.path() / "versions").string();
        o.default_bandwidth_limit = 0;
        o.retry.sleep = [](double) {};
        return o;
    }
    TargetResult run(SyncMode mode) {
        SyncEngine engine(profile(mode), nullptr, options());
        const SyncResult result = engine.run();
        EXPECT_EQ(result.target_results.size(), 1u);
        return result.target_results.empty() ? TargetResult{} : result.target_results[0];
    }

    TempDir dir_;
    fs::path src_ = dir_.path() / "원본";
    std::unique_ptr<RemoteSide> remote_;
};

TEST_P(CloudEngineTest, OneWayThenMirrorLeaveTheSourceTreeAndASecondMirrorMovesNothing) {
    const std::map<std::string, std::string> source = {
        {"plain.txt", "plain"},
        {"space dir/a b.txt", "spaces"},
        {"quotes/it's \"quoted\".txt", "quotes"},
        {"한글 폴더/문서.txt", "한국어"},
        {"plus+and%percent/a+b%20c.txt", "url-encoding traps"},
        {"deep/er/still/leaf.bin", std::string(200000, 'x')},
        {"empty.txt", ""},
    };
    for (const auto& [relative, content] : source) {
        write_text(src_ / relative, content);
    }

    const TargetResult first = run(SyncMode::ONE_WAY);
    EXPECT_EQ(first.status, "success") << ::testing::PrintToString(first.error_messages);
    EXPECT_EQ(first.errors, 0) << ::testing::PrintToString(first.error_messages);
    EXPECT_EQ(first.files_copied, static_cast<int>(source.size()));
    EXPECT_EQ(digests(remote_->tree()), digests(source));

    // One way keeps what only the remote has; the mirror removes it.
    remote_->put("only remote/extra.txt", "extra");
    const TargetResult one_way = run(SyncMode::ONE_WAY);
    EXPECT_EQ(one_way.files_deleted, 0);
    EXPECT_EQ(remote_->tree().count("only remote/extra.txt"), 1u);

    const TargetResult mirror = run(SyncMode::MIRROR);
    EXPECT_EQ(mirror.status, "success") << ::testing::PrintToString(mirror.error_messages);
    EXPECT_EQ(mirror.files_deleted, 1);
    EXPECT_EQ(digests(remote_->tree()), digests(source));

    // No remote kind can take the source's times, yet nothing moves again.
    const TargetResult again = run(SyncMode::MIRROR);
    EXPECT_EQ(again.status, "success");
    EXPECT_EQ(again.files_copied, 0);
    EXPECT_EQ(again.files_deleted, 0);
    EXPECT_EQ(again.bytes_transferred, 0);
    EXPECT_EQ(digests(remote_->tree()), digests(source));
}

// A large file changed in one place ends whole on every kind. S3 writes an
// object whole or not at all, so the update goes straight to its key, as a
// new file does: no patched copy under a temporary key copied into place.
TEST_P(CloudEngineTest, ALargeFileChangedInOnePlaceArrivesWhole) {
    std::string content(5 * 1024 * 1024 + 70000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    }
    write_text(src_ / "big.bin", content);
    ASSERT_EQ(run(SyncMode::ONE_WAY).files_copied, 1);

    content.replace(3 * 1024 * 1024, 5, "EDITS");
    write_text(src_ / "big.bin", content);
    fs::last_write_time(src_ / "big.bin", fs::last_write_time(src_ / "big.bin") + std::chrono::hours(1));
    const std::size_t requests_before = s3_server().signature_record().requests.size();
    const TargetResult update = run(SyncMode::ONE_WAY);
    EXPECT_EQ(update.status, "success") << ::testing::PrintToString(update.error_messages);
    EXPECT_EQ(update.files_copied, 1);
    EXPECT_EQ(digests(remote_->tree()), digests({{"big.bin", content}}));
    if (GetParam().name == "S3") {
        const auto requests = s3_server().signature_record().requests;
        for (std::size_t i = requests_before; i < requests.size(); ++i) {
            const auto& r = requests[i];
            EXPECT_TRUE(r.copy_source.empty()) << r.method << " " << r.target;
            EXPECT_NE(r.method, "DELETE") << r.target;
            if (r.method == "PUT" || r.method == "POST") {
                EXPECT_EQ(r.target.find(".tarnwick"), std::string::npos) << r.method << " " << r.target;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CloudEngineTest,
                         ::testing::Values(Kind{"S3", [] { return std::make_unique<S3Side>(); }},
                                           Kind{"Rclone", [] { return std::make_unique<RcloneSide>(); }},
                                           Kind{"WebDAV", [] { return std::make_unique<WebDavSide>(); }}),
                         [](const auto& kind) { return kind.param.name; });

}  // namespace
}  // namespace tw::test
