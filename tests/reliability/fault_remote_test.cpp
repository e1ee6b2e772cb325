// Faults of the servers a run writes to: an SSH server killed or frozen
// mid-transfer, an FTP control connection that drops, an S3 service that
// answers 503 and 500 for a while, and a slow link. The program runs as a
// child process against real servers on 127.0.0.1; each case ends with the
// target holding nothing partial under a final name, a history row that says
// what happened, and a next run (fault removed) that completes.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/config_store.h"
#include "fault_proxy.h"
#include "fault_support.h"
#include "ftp_test_server.h"
#include "harness.h"
#include "s3_server.h"
#include "sshd_harness.h"
#include "tcp_proxy.h"
#include "temp_dir.h"

namespace tw::reliability::fault {
namespace {

using test::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// A few files of `big` bytes and a few small ones, each content recorded.
std::map<std::string, std::set<std::string>> write_source(const fs::path& source, int big_files, std::size_t big,
                                                          std::uint32_t seed, int small_files = 3) {
    std::mt19937 rng(seed);
    std::map<std::string, std::set<std::string>> allowed;
    const auto add = [&](const std::string& rel, std::size_t size) {
        const std::string content = random_bytes(rng, size);
        write_file(source / rel, content, 0644, 1750000000, 0);
        allowed[rel].insert(content);
    };
    for (int i = 0; i < big_files; ++i) {
        add(fmt::format("big {:02}.bin", i), big);
    }
    for (int i = 0; i < small_files; ++i) {
        add(fmt::format("small/{:02}.txt", i), 3000 + static_cast<std::size_t>(i));
    }
    return allowed;
}

ordered_json ftp_target(const test::FtpTestServer& server, int port, const std::string& path) {
    return {{"type", "ftp"},
            {"path", path},
            {"cloud_config",
             {{"host", "127.0.0.1"}, {"port", port}, {"username", server.user()}, {"password", server.password()},
              {"tls", false}}}};
}

ordered_json s3_target(const std::string& endpoint, const std::string& bucket) {
    return {{"type", "s3"},
            {"path", ""},
            {"cloud_config",
             {{"bucket", bucket},
              {"prefix", "backup/"},
              {"region", "us-east-1"},
              {"endpoint_url", endpoint},
              {"access_key", test::S3Server::KEY},
              {"secret_key", test::S3Server::KEY}}}};
}

// The objects below "backup/" of a bucket, read by the independent client.
std::map<std::string, std::string> bucket_files(const test::S3Server& s3, const std::string& bucket) {
    std::map<std::string, std::string> files;
    const test::CommandResult listed = s3.rclone({"lsf", "-R", "--files-only", "peer:" + bucket + "/backup"});
    if (listed.exit_code != 0) {
        return files;  // nothing was ever written below the prefix
    }
    std::istringstream lines(listed.out);
    for (std::string rel; std::getline(lines, rel);) {
        files[rel] = s3.rclone({"cat", "peer:" + bucket + "/backup/" + rel}).out;
    }
    return files;
}

int port_of(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

// An SSH target on a fresh server; `connection_timeout` bounds each wait for
// the server, so a frozen one is noticed in seconds.
struct SshScene {
    explicit SshScene(int connection_timeout = 10) : home(dir.path() / "program") {
        connection = server.connection();
        connection.connection_timeout = connection_timeout;
        ConfigStore(home.data_dir().string()).save_ssh_connections({connection});
    }
    test::SshServer server;
    TempDir dir;
    ProgramHome home;
    SSHConnection connection;
    fs::path source = dir.path() / "source";
    fs::path remote = server.dir() / "remote";
};

// What every faulty run is checked for: nothing partial under a final name
// (temporary files may stay when the connection that wrote them is gone; the
// next run writes those names again), and a history row that does not call a
// run with a missing file a success.
void expect_sound_outcome(const ProgramHome& home, const std::map<std::string, std::set<std::string>>& allowed,
                          const fs::path& source, const std::map<std::string, std::string>& after) {
    EXPECT_THAT(partial_files(after, allowed, true), IsEmpty());
    const std::vector<RunRow> rows = history(home);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(status_faults(rows[0], files_of(snapshot(source)), after), IsEmpty());
}

// Every sshd process below the listener is killed while files are being
// uploaded: the open transfers fail, are tried again on a new connection and
// the run completes; at the least, it may not end as a success with a file
// missing.
TEST(reliability_fault, SshServerKilledMidTransfer) {
    SshScene s;
    const auto allowed = write_source(s.source, 3, 2 * kMiB, 21);
    write_profile(s.home, {.source = s.source, .target = ssh_target(s.connection, s.remote), .bandwidth_limit = 2});

    const pid_t pid = s.home.start_run("p", s.dir.path() / "run.log");
    ASSERT_TRUE(wait_until([&] { return largest_temporary(s.remote) >= 256 * kKiB; }, std::chrono::seconds(60)));
    s.server.drop_connections();
    const int code = wait_or_kill(pid, std::chrono::seconds(120));
    const std::string out = test::read_text(s.dir.path() / "run.log");
    ASSERT_NE(code, -1) << "the run did not end after the server dropped its connections\n" << out;
    expect_sound_outcome(s.home, allowed, s.source, files_of(snapshot(s.remote)));
    EXPECT_EQ(code, 0) << "a dropped connection is retried on a new one\n" << out;
    EXPECT_THAT(log_text(s.home), HasSubstr("재시도 1/3: "));

    expect_rerun_completes(s.home, s.source, s.remote);
}

// The server's processes are stopped (SIGSTOP) mid-transfer: to the program
// the server is alive but answers nothing. The connection's 3-second timeout
// must end each wait; the transfer is retried on a new connection (the
// listener still accepts) and the run ends instead of hanging until the stall
// monitor's five minutes.
TEST(reliability_fault, SshServerStallsMidTransfer) {
    SshScene s(3);
    const auto allowed = write_source(s.source, 3, 2 * kMiB, 22);
    write_profile(s.home, {.source = s.source, .target = ssh_target(s.connection, s.remote), .bandwidth_limit = 2});

    const pid_t pid = s.home.start_run("p", s.dir.path() / "run.log");
    ASSERT_TRUE(wait_until([&] { return largest_temporary(s.remote) >= 256 * kKiB; }, std::chrono::seconds(60)));
    const std::vector<pid_t> frozen = test::descendants_of(s.server.pid());
    for (const pid_t p : frozen) {
        ::kill(p, SIGSTOP);
    }
    const int code = wait_or_kill(pid, std::chrono::seconds(90));
    for (const pid_t p : frozen) {
        ::kill(p, SIGCONT);
    }
    const std::string out = test::read_text(s.dir.path() / "run.log");
    ASSERT_NE(code, -1) << "the run hung on a frozen server\n" << out;
    expect_sound_outcome(s.home, allowed, s.source, files_of(snapshot(s.remote)));
    EXPECT_EQ(code, 0) << "a timed-out transfer is retried on a new connection\n" << out;
    EXPECT_THAT(log_text(s.home), HasSubstr("SFTP 응답 대기 시간 초과"));

    expect_rerun_completes(s.home, s.source, s.remote);
}

// A slow link (40 ms each way through a proxy) only makes the run slower.
TEST(reliability_fault, SshTargetOverASlowLink) {
    SshScene s;
    const test::TcpProxy link(s.server.port(), 40);
    s.connection.port = link.port();
    ConfigStore(s.home.data_dir().string()).save_ssh_connections({s.connection});
    const auto allowed = write_source(s.source, 2, 1 * kMiB, 23);
    write_profile(s.home, {.source = s.source, .target = ssh_target(s.connection, s.remote)});

    const ProcessResult run = s.home.run("p");
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const auto after = files_of(snapshot(s.remote));
    EXPECT_THAT(partial_files(after, allowed, false), IsEmpty());
    EXPECT_THAT(differences(files_of(snapshot(s.source)), after), IsEmpty());
    const std::vector<RunRow> rows = history(s.home);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "success");
}

// The FTP control connection drops mid-upload (the proxy it goes through
// stops; data connections go to the server directly). The server is then
// unreachable at that address: the upload is retried, fails with the
// connection's error, and the next run, pointed at the server, completes.
TEST(reliability_fault, FtpControlConnectionDropsMidRun) {
    test::FtpTestServer server;
    server.make_dir("dst");
    test::TcpProxy proxy(server.port(), 0);
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    // One worker uploads to FTP: each file left after the drop waits out its
    // retries, so the scene is one file.
    const auto allowed = write_source(source, 1, 3 * kMiB / 2, 24, 0);
    write_profile(home, {.source = source, .target = ftp_target(server, proxy.port(), "/dst"), .bandwidth_limit = 1});

    const pid_t pid = home.start_run("p", dir.path() / "run.log");
    ASSERT_TRUE(
        wait_until([&] { return largest_temporary(server.root() / "dst") >= 256 * kKiB; }, std::chrono::seconds(60)));
    proxy.stop();
    const int code = wait_or_kill(pid, std::chrono::seconds(120));
    const std::string out = test::read_text(dir.path() / "run.log");
    ASSERT_NE(code, -1) << "the run did not end after the control connection dropped\n" << out;
    expect_sound_outcome(home, allowed, source, files_of(snapshot(server.root() / "dst")));
    EXPECT_NE(code, 0) << out;
    EXPECT_THAT(log_text(home), HasSubstr("재시도 실패 (3회): "));

    write_profile(home, {.source = source, .target = ftp_target(server, server.port(), "/dst")});
    expect_rerun_completes(home, source, server.root() / "dst");
}

// S3 answers its first uploads with 503 SlowDown and 500 InternalError: the
// engine retries them and the run succeeds. When every upload keeps failing
// past the retries, the run fails with the service's words, and no object is
// left under a final name or a temporary one.
TEST(reliability_fault, S3ServiceErrorsAreRetriedAndFailOnlyWhenTheyLast) {
    test::S3Server& s3 = test::s3_server();
    struct Case {
        int status;
        int count;  // -1: every upload
        const char* code;
    };
    for (const Case& c : {Case{503, 2, "SlowDown"}, Case{500, -1, "InternalError"}}) {
        SCOPED_TRACE(fmt::format("{} x{}", c.status, c.count));
        S3FaultProxy proxy(port_of(s3.endpoint()));
        const std::string bucket = s3.new_bucket();
        TempDir dir;
        ProgramHome home(dir.path() / "program");
        const fs::path source = dir.path() / "source";
        const auto allowed = write_source(source, 1, 300 * kKiB, 25);
        write_profile(home, {.source = source, .target = s3_target(proxy.endpoint(), bucket)});

        proxy.fail("PUT", c.count, c.status);
        const ProcessResult run = home.run("p");
        const auto after = bucket_files(s3, bucket);
        EXPECT_GE(proxy.faults_sent(), c.count < 0 ? 3 : c.count);
        expect_sound_outcome(home, allowed, source, after);
        EXPECT_THAT(partial_files(after, allowed, false), IsEmpty());
        EXPECT_THAT(log_text(home), HasSubstr("재시도 1/3: "));
        if (c.count >= 0) {
            EXPECT_EQ(run.code, 0) << run.out;
            EXPECT_THAT(differences(files_of(snapshot(source)), after), IsEmpty());
            continue;
        }
        EXPECT_NE(run.code, 0) << run.out;
        EXPECT_THAT(run.out, HasSubstr(fmt::format("An error occurred ({})", c.code)));
        EXPECT_THAT(log_text(home), HasSubstr("재시도 실패 (3회): "));
        proxy.heal();
        expect_rerun_completes(home, source, [&] { return bucket_files(s3, bucket); });
    }
}

// One 503 SlowDown on the listing that a run starts with: S3 asks clients to
// slow down and try again, as the uploads above do. This one answer once
// failed the whole target ("✕ 실패", exit 3, "[Target-0] An error occurred
// (SlowDown) when calling the ListObjectsV2 operation: ..."), nothing
// uploaded: a scan has no retry around it as a transfer has.
TEST(reliability_fault, S3SlowDownOnTheTargetListingIsRetried) {
    test::S3Server& s3 = test::s3_server();
    S3FaultProxy proxy(port_of(s3.endpoint()));
    const std::string bucket = s3.new_bucket();
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    write_source(source, 0, 0, 26, 2);
    write_profile(home, {.source = source, .target = s3_target(proxy.endpoint(), bucket)});

    proxy.fail("GET", 1, 503);
    const ProcessResult run = home.run("p");
    EXPECT_EQ(proxy.faults_sent(), 1);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_THAT(differences(files_of(snapshot(source)), bucket_files(s3, bucket)), IsEmpty());
}

// A mirror run deletes the objects only the target holds, several at once.
// S3 may answer a DeleteObject with 500 InternalError ("Please try again"),
// and s3rver does so when parallel deletes empty a prefix together (the
// object is gone, the answer says failed). One such answer left the run
// partial, exit 3, with "삭제 실패"; deleting again is safe, as deleting what
// is not there succeeds.
TEST(reliability_fault, S3InternalErrorOnADeleteIsRetried) {
    test::S3Server& s3 = test::s3_server();
    S3FaultProxy proxy(port_of(s3.endpoint()));
    const std::string bucket = s3.new_bucket();
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    write_source(source, 0, 0, 27, 2);
    ASSERT_EQ(s3.rclone({"rcat", "peer:" + bucket + "/backup/gone/old.txt"}, "only on the target").exit_code, 0);
    write_profile(home, {.sync_mode = "mirror", .source = source, .target = s3_target(proxy.endpoint(), bucket)});

    proxy.fail("DELETE", 1, 500);
    const ProcessResult run = home.run("p");
    EXPECT_EQ(proxy.faults_sent(), 1);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_THAT(differences(files_of(snapshot(source)), bucket_files(s3, bucket)), IsEmpty());
}

}  // namespace
}  // namespace tw::reliability::fault
