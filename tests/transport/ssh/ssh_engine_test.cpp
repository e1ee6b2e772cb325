// Whole profile runs from a local folder to a real OpenSSH server, built the
// way the program builds them: the connection registered with the factory,
// the target an SSH endpoint. The server runs on this machine, so the remote
// tree is checked with the standard library.
#include <set>

#include "engine_fixture.h"
#include "sshd_harness.h"
#include "transport/factory.h"
#include "transport/ssh/ssh_transport.h"

namespace tw::test {
namespace {

constexpr double OLD = 1600000000.0;

class SshEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        TransportFactory::reset();
        connection = server.connection();
        TransportFactory::register_ssh_connection(connection);
    }
    void TearDown() override {
        TransportFactory::reset();
        EngineTest::TearDown();
    }

    SyncProfile ssh_profile(SyncMode mode) {
        SyncProfile p = profile(mode);
        p.targets[0].type = EndpointType::SSH;
        p.targets[0].connection_id = connection.id;
        p.targets[0].path = remote.string();
        return p;
    }

    SyncResult run(const SyncProfile& p) {
        SyncResult result = SyncEngine(p, nullptr, options()).run();
        EXPECT_EQ(result.total_errors(), 0) << (result.target_results.empty() || result.target_results[0].error_messages.empty()
                                                    ? std::string()
                                                    : result.target_results[0].error_messages.front());
        return result;
    }

    SshServer server;
    SSHConnection connection;
    fs::path remote = server.dir() / "원격 대상";
};

TEST_F(SshEngineTest, TheFactoryBuildsTheTransportOfTheRegisteredConnection) {
    auto transport = TransportFactory::create(ssh_profile(SyncMode::ONE_WAY).targets[0], "Target-0");
    EXPECT_EQ(transport->label(), "SSH: " + connection.display_name()) << "labelled after its connection";
    EXPECT_EQ(transport->kind(), EndpointType::SSH);
    const auto* ssh = dynamic_cast<const SSHTransport*>(transport.get());
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(ssh->connection(), connection);
}

TEST_F(SshEngineTest, OneWayRunsCopyTheTreeAndThenOnlyWhatChanged) {
    write_text(src / "top.txt", "top");
    write_text(src / "empty.dat", "");
    write_text(src / "중첩/깊은 폴더/it's here.txt", "nested");
    write_text(src / "big.bin", std::string(3u << 20, 'b'));
    set_mtime(src / "top.txt", OLD + 0.5);
    const SyncProfile p = ssh_profile(SyncMode::ONE_WAY);

    const SyncResult first = run(p);
    EXPECT_EQ(first.total_copied(), 4);
    EXPECT_EQ(tree(remote), tree(src));
    // SFTP keeps whole seconds.
    EXPECT_EQ(mtime_of(remote / "top.txt"), OLD);

    EXPECT_EQ(run(p).total_copied(), 0) << "an unchanged tree copies nothing";

    write_text(src / "top.txt", "top, edited");
    fs::remove(src / "empty.dat");
    const SyncResult third = run(p);
    EXPECT_EQ(third.total_copied(), 1);
    EXPECT_EQ(read_text(remote / "top.txt"), "top, edited");
    EXPECT_TRUE(fs::exists(remote / "empty.dat")) << "one-way never deletes";
    // The overwritten remote file was kept as a version on this machine.
    const auto versions = tree(dir.path() / "versions" / p.id);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions.begin()->second, "top");
}

// Remote targets have no recycle bin: the trash policy deletes for good.
TEST_F(SshEngineTest, MirrorRunsDeleteWhatTheSourceNoLongerHas) {
    for (int i = 0; i < 6; ++i) {
        write_text(src / ("keep" + std::to_string(i) + ".txt"), "k");
    }
    write_text(remote / "stale.txt", "old");
    write_text(remote / "old dir/stale.txt", "old");
    SyncProfile p = ssh_profile(SyncMode::MIRROR);
    p.delete_policy = "move_to_trash";
    p.max_delete_ratio = 0.5;
    const SyncResult result = run(p);
    EXPECT_EQ(result.target_results.at(0).files_deleted, 2);
    EXPECT_EQ(tree(remote), tree(src));
    EXPECT_FALSE(fs::exists(remote / "stale.txt"));
}

TEST_F(SshEngineTest, TwoWayRunsCarryEditsBothWaysAndKeepConflictCopies) {
    SyncProfile p = ssh_profile(SyncMode::TWO_WAY);
    p.conflict_policy = ConflictPolicy::KEEP_BOTH;
    write_text(src / "from-source.txt", "s");
    write_text(src / "doc.txt", "base");
    write_text(remote / "from-server/it's.txt", "t");
    run(p);
    EXPECT_EQ(tree(src), tree(remote));
    EXPECT_EQ(read_text(src / "from-server/it's.txt"), "t");

    write_text(remote / "from-server/it's.txt", "edited on the server");
    set_mtime(remote / "from-server/it's.txt", OLD + 3600 * 24 * 365 * 10);
    run(p);
    EXPECT_EQ(read_text(src / "from-server/it's.txt"), "edited on the server");

    write_text(src / "doc.txt", "source edit");
    write_text(remote / "doc.txt", "the server's edit");
    set_mtime(src / "doc.txt", OLD);
    set_mtime(remote / "doc.txt", OLD + 60);
    run(p);
    EXPECT_EQ(read_text(src / "doc.txt"), "source edit");
    EXPECT_EQ(read_text(remote / "doc.txt"), "source edit");
    std::vector<std::string> copies;
    for (const auto& [name, content] : tree(remote)) {
        if (name.starts_with("doc (conflict-target-")) {
            copies.push_back(content);
        }
    }
    EXPECT_EQ(copies, std::vector<std::string>{"the server's edit"});
}

// The engine runs as many transfer workers on an SSH target as the
// connection allows channels (at most four). The transport opens a session
// only when every one it has is busy, so the sessions a run opens are the
// operations it ran at the same time.
TEST_F(SshEngineTest, MaxSftpChannelsCapsTheWorkersOfARun) {
    // Each above the size that travels in batches of small files, so that
    // every file is a worker's task of its own.
    for (int i = 0; i < 40; ++i) {
        write_text(src / ("f" + std::to_string(i) + ".txt"), std::string(70000, static_cast<char>('a' + i % 26)));
    }
    for (const int channels : {1, 2, 4, 16}) {
        SCOPED_TRACE(channels);
        connection.max_sftp_channels = channels;
        TransportFactory::register_ssh_connection(connection);
        fs::remove_all(remote);
        LogCapture logs("transport.ssh");
        run(ssh_profile(SyncMode::ONE_WAY));
        EXPECT_EQ(tree(remote), tree(src));
        int opened = 1;  // the one connect() made
        for (const std::string& line : logs.at(spdlog::level::debug)) {
            opened += line.starts_with("새 SFTP 세션 생성") ? 1 : 0;
        }
        EXPECT_LE(opened, std::min(channels, MAX_WORKERS_PER_TARGET));
        if (channels >= 4) {
            EXPECT_GT(opened, 1) << "several workers at once";
        }
    }
}

}  // namespace
}  // namespace tw::test
