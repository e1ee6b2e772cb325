// The SSH transport's own behaviour against real OpenSSH servers: host keys,
// authentication, hostile names in shell commands, the SFTP fallbacks of each
// shell step, dropped connections and the per-thread sessions. The contract
// every transport shares is in ssh_conformance_test.cpp.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/platform.h"
#include "sshd_harness.h"
#include "temp_dir.h"
#include "transport/local.h"
#include "credentials/credential_store.h"
#include "transport/ssh/ssh_transport.h"
#include "utils/digest.h"
#include "utils/errors.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

fs::path known_hosts_file() { return fs::path(platform::app_data_dir()) / "known_hosts"; }

std::string file_text(const fs::path& path) {
    if (!fs::exists(path)) {
        return {};
    }
    return read_text(path);
}

bool contains(const std::vector<std::string>& lines, std::string_view needle) {
    for (const std::string& line : lines) {
        if (line.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<SSHTransport> connected(const SSHConnection& connection) {
    auto transport = std::make_unique<SSHTransport>(connection);
    transport->connect();
    return transport;
}

// Every file below `base` as the transport's walk_info lists it, by relative path.
std::map<std::string, FileInfo> listed_files(SSHTransport& t, const std::string& base) {
    std::map<std::string, FileInfo> out;
    t.walk_info(base, [&](WalkStep& step) {
        for (FileInfo& f : step.files) {
            out.emplace(t.relative_path(f.path(), base), std::move(f));
        }
        return true;
    });
    return out;
}

std::string big_content(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 7919) >> 3);
    }
    return out;
}

class SshTransportTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(base); }

    SshServer server;
    fs::path base = server.dir() / "remote";
};

// ------------------------------------------------------------------ host keys

TEST_F(SshTransportTest, HostKeyIsTrustedOnFirstUseAndAChangedKeyIsRefused) {
    fs::remove(known_hosts_file());
    {
        LogCapture logs("transport.ssh");
        connected(server.connection())->disconnect();
        EXPECT_EQ(logs.at(spdlog::level::info).front(), "호스트키 최초 신뢰(TOFU) 저장: 127.0.0.1");
    }
    const std::string first = file_text(known_hosts_file());
    std::istringstream entry(first);
    std::string host, type, key;
    entry >> host >> type >> key;
    EXPECT_EQ(host + " " + type + " " + key, server.known_hosts_line());
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);

    connected(server.connection())->disconnect();
    EXPECT_EQ(file_text(known_hosts_file()), first) << "a known key adds nothing";

    // Another key stored for this host and port: the server now looks like
    // someone else.
    SshServer other;
    std::string other_line = other.known_hosts_line();
    other_line.replace(0, other_line.find(' '), "[127.0.0.1]:" + std::to_string(server.port()));
    const std::string forged = other_line + "\n";
    write_text(known_hosts_file(), forged);
    SSHTransport transport(server.connection());
    try {
        transport.connect();
        FAIL() << "connected despite a changed host key";
    } catch (const ConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("Host key"), std::string::npos) << e.what();
    }
    EXPECT_EQ(file_text(known_hosts_file()), forged) << "the stored key is left as it was";
}

TEST_F(SshTransportTest, WithoutVerificationNothingIsReadOrWrittenAndAWarningIsLogged) {
    for (const bool file_present : {false, true}) {
        SCOPED_TRACE(file_present);
        fs::remove(known_hosts_file());
        if (file_present) {
            // Even a conflicting entry does not matter when verification is off.
            SshServer other;
            std::string line = other.known_hosts_line();
            line.replace(0, line.find(' '), "[127.0.0.1]:" + std::to_string(server.port()));
            write_text(known_hosts_file(), line + "\n");
        }
        const std::string before = file_text(known_hosts_file());
        SSHConnection c = server.connection();
        c.verify_host_key = false;
        LogCapture logs("transport.ssh");
        auto t = connected(c);
        EXPECT_TRUE(t->exists(base.string()));
        t->disconnect();
        EXPECT_EQ(fs::exists(known_hosts_file()), file_present);
        EXPECT_EQ(file_text(known_hosts_file()), before);
        EXPECT_TRUE(contains(logs.at(spdlog::level::warn), "호스트 키 검증 꺼짐")) << "the host is not verified";
    }
}

// ------------------------------------------------------------ authentication

TEST_F(SshTransportTest, KeysOfEveryKindLogIn) {
    struct Case {
        KeyKind kind;
        std::optional<std::string> passphrase;
    };
    for (const Case& c : {Case{KeyKind::Ed25519, {}}, Case{KeyKind::RsaPem, {}}, Case{KeyKind::Ecdsa, {}},
                          Case{KeyKind::Ed25519WithPassphrase, CredentialStore::encrypt(SshServer::KEY_PASSPHRASE)}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        SSHConnection connection = server.connection(c.kind);
        connection.key_passphrase = c.passphrase;
        auto t = connected(connection);
        t->write_file((base / "by-key.txt").string(), "in");
        EXPECT_EQ(read_text(base / "by-key.txt"), "in");
    }
}

TEST_F(SshTransportTest, RefusedCredentialsFailWithTheirOwnErrors) {
    SSHConnection wrong_passphrase = server.connection(KeyKind::Ed25519WithPassphrase);
    wrong_passphrase.key_passphrase = CredentialStore::encrypt("not the passphrase");
    EXPECT_THROW(connected(wrong_passphrase), InvalidArgumentError);

    // A key the server never authorised.
    TempDir keys;
    const std::string stranger = keys / "stranger";
    ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger}), 0);
    SSHConnection unknown_key = server.connection();
    unknown_key.private_key_path = stranger;
    try {
        connected(unknown_key);
        FAIL() << "logged in with an unauthorised key";
    } catch (const PermissionDeniedError& e) {
        // Refused, not unreachable: no retry would change the answer.
        EXPECT_NE(std::string(e.what()).find("Authentication failed"), std::string::npos) << e.what();
    }

    SSHConnection missing_key = server.connection();
    missing_key.private_key_path = keys / "no-such-key";
    try {
        connected(missing_key);
        FAIL();
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), "키 파일 로드 실패: " + keys / "no-such-key");
    }

    SSHConnection closed_port = server.connection();
    const RefusingPort refusing;
    closed_port.port = refusing.port();
    try {
        connected(closed_port);
        FAIL();
    } catch (const ConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    }
}

TEST_F(SshTransportTest, AgentKeysLogIn) {
    const std::string socket = server.dir() / "agent.sock";
    std::string agent_output;
    ASSERT_EQ(run_program({"ssh-agent", "-a", socket}, &agent_output), 0);
    const auto pid_at = agent_output.find("SSH_AGENT_PID=");
    ASSERT_NE(pid_at, std::string::npos) << agent_output;
    const pid_t agent = static_cast<pid_t>(std::stol(agent_output.substr(pid_at + 14)));
    struct StopAgent {
        pid_t pid;
        ~StopAgent() { ::kill(pid, SIGTERM); }
    } stop_agent{agent};
    ASSERT_EQ(run_program({"env", "SSH_AUTH_SOCK=" + socket, "ssh-add", "-q", server.client_key(KeyKind::Ecdsa)}), 0);

    const char* previous = std::getenv("SSH_AUTH_SOCK");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
    SSHConnection c = server.connection();
    c.auth_method = AuthMethod::AGENT;
    c.private_key_path.reset();
    std::string outcome;
    try {
        connected(c)->write_file((base / "by-agent.txt").string(), "agent");
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    if (previous != nullptr) {
        ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
    } else {
        ::unsetenv("SSH_AUTH_SOCK");
    }
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(file_text(base / "by-agent.txt"), "agent");
}

TEST_F(SshTransportTest, PasswordLogsIn) {
    std::string why;
    if (!SshServer::ensure_password_user(why)) {
        GTEST_SKIP() << "password login not tested: " << why;
    }
    SSHConnection c = server.connection();
    c.username = SshServer::PASSWORD_USER;
    c.auth_method = AuthMethod::PASSWORD;
    c.private_key_path.reset();
    c.password = CredentialStore::encrypt(SshServer::PASSWORD);
    auto t = connected(c);
    const std::string home = t->resolve_path(".");
    EXPECT_EQ(home, std::string("/home/") + SshServer::PASSWORD_USER);
    t->write_file(home + "/tarnwick-password-test.txt", "pw");
    EXPECT_EQ(t->read_file(home + "/tarnwick-password-test.txt"), "pw");
    t->remove(home + "/tarnwick-password-test.txt");

    c.password = CredentialStore::encrypt("wrong password");
    try {
        connected(c);
        FAIL();
    } catch (const PermissionDeniedError& e) {
        // Refused, not unreachable: no retry would change the answer.
        EXPECT_NE(std::string(e.what()).find("Authentication failed"), std::string::npos) << e.what();
    }
}

// ------------------------------------------------------------ hostile names

// Every path that reaches a remote shell is quoted: names holding quotes,
// spaces, command substitutions, line feeds, pipes and leading dashes go
// through directory creation (mkdir -p), rename (mv, since this server
// refuses posix-rename), the fast scan (find), the server-side checksum
// and df as the names they are — and run nothing.
TEST(SshHostileNames, PassThroughEveryShellCommandUnchanged) {
    SshServerOptions options;
    options.denied_sftp_requests = "posix-rename";
    SshServer server(options);
    const fs::path base = server.dir() / "remote";
    fs::create_directories(base);
    const std::string marker = "tarnwick-pwned-" + std::to_string(::getpid());
    const std::vector<std::string> names = {
        "it's",        "two  spaces ", "$(touch " + marker + ")", "`touch " + marker + "`", "new\nline",
        "-rf",         "pipe|name",    "semi; touch " + marker,   "back\\slash",               "\"double\"",
    };
    const std::string content = big_content(SSHTransport::SERVER_CHECKSUM_MIN_SIZE + 3);
    const std::string digest = digest_hex("sha256", content);

    LogCapture logs("transport.ssh");
    auto t = connected(server.connection());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Two missing levels: one SFTP mkdir cannot make them, mkdir -p does.
        const std::string dir = t->join_path(base.string(), {name, name});
        t->write_file(t->join_path(dir, "tmp"), content);
        t->rename(t->join_path(dir, "tmp"), t->join_path(dir, name));
        EXPECT_EQ(file_text(base / name / name / name), content);
        EXPECT_FALSE(fs::exists(base / name / name / "tmp"));
        EXPECT_EQ(t->checksum(t->join_path(dir, name)), digest);
        EXPECT_GT(t->get_disk_usage(dir).total, 0);
    }
    const auto listed = listed_files(*t, base.string());
    std::set<std::string> expected;
    for (const std::string& name : names) {
        expected.insert(name + "/" + name + "/" + name);
    }
    std::set<std::string> seen;
    for (const auto& [relative, info] : listed) {
        seen.insert(relative);
        EXPECT_EQ(info.size, static_cast<std::int64_t>(content.size())) << relative;
    }
    EXPECT_EQ(seen, expected);

    // What actually ran: mkdir -p and mv (no SFTP fallback), the server's
    // sha256sum (no local hashing) and the fast scan.
    const auto debug = logs.at(spdlog::level::debug);
    EXPECT_FALSE(contains(debug, "Shell mv 실패"));
    EXPECT_FALSE(contains(debug, "원격 체크섬 실패"));
    EXPECT_FALSE(contains(debug, "Fast scan 준비 실패"));
    EXPECT_EQ(logs.at(spdlog::level::err), std::vector<std::string>{});
    for (const fs::path& where : {fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/"), base}) {
        EXPECT_FALSE(fs::exists(where / marker)) << "a name ran a command in " << where;
        fs::remove(where / marker);
    }
}

// A server's listing is outside input: a name that is empty, "." or "..",
// or holds "/" or NUL would make a relative path outside the scanned folder.
TEST(SshRemoteNames, UnsafeNamesNeverBecomePaths) {
    for (const auto& [name, safe] : std::vector<std::pair<std::string, bool>>{
             {"plain", true},
             {"..hidden", true},
             {"it's | odd\n", true},
             {"", false},
             {".", false},
             {"..", false},
             {"a/b", false},
             {std::string("nul\0byte", 8), false}}) {
        EXPECT_EQ(is_safe_remote_name(name), safe) << name;
    }

    const std::string output = std::string("d||4096|1.0\0", 12) +                     // the base
                               std::string("f|ok.txt|5|100.25\0", 18) +               //
                               std::string("d|sub|4096|1.0\0", 15) +                  //
                               std::string("d|empty|4096|1.0\0", 17) +                //
                               std::string("f|sub/pipe|name.txt|7|200.5\0", 28) +     // "|" inside a name
                               std::string("f|sub/new\nline|1|300\0", 21) +           // a line feed inside
                               std::string("l|sub/docs|12|300\0", 19) +               // a link: listed as one
                               std::string("f|../../etc/passwd|9|1\0", 23) +          // escapes the base
                               std::string("f|sub/../../x|9|1\0", 18) +               //
                               std::string("d|..|4096|1\0", 12) +                     //
                               std::string("f|a//b|9|1\0", 11) +                      // an empty component
                               std::string("f|./dot|9|1\0", 12) +                     //
                               std::string("f|bad-size|x|1\0", 15) +                  // not a number: dropped
                               std::string("f|two|fields\0", 13) +                    // too few fields
                               "garbage without separators";
    std::vector<std::string> rejected;
    const auto dirs = parse_fast_scan("/srv/base/", output, 0.25, &rejected);
    ASSERT_EQ(dirs.size(), 2u);
    const ScanDir& top = dirs.at("/srv/base");
    EXPECT_EQ(top.subdirs, (std::vector<std::string>{"sub", "empty"})) << "an empty folder is named, not yielded";
    ASSERT_EQ(top.files.size(), 1u);
    EXPECT_EQ(top.files[0].path(), "/srv/base/ok.txt");
    EXPECT_EQ(top.files[0].relative_path(), "ok.txt");
    EXPECT_EQ(top.files[0].size, 5);
    EXPECT_DOUBLE_EQ(top.files[0].modified_time, 100.0);
    const ScanDir& sub = dirs.at("/srv/base/sub");
    ASSERT_EQ(sub.files.size(), 3u);
    EXPECT_EQ(sub.files[0].path(), "/srv/base/sub/pipe|name.txt");
    EXPECT_EQ(sub.files[0].size, 7);
    EXPECT_EQ(sub.files[1].path(), "/srv/base/sub/new\nline");
    EXPECT_FALSE(sub.files[1].is_symlink);
    EXPECT_EQ(sub.files[2].relative_path(), "docs");
    EXPECT_TRUE(sub.files[2].is_symlink);
    EXPECT_EQ(rejected, (std::vector<std::string>{"../../etc/passwd", "sub/../../x", "..", "a//b", "./dot"}));

    rejected.clear();
    const auto shell = parse_shell_listing("/d", "file\nfolder/\n.\n../\n\n..\nwin\r\n", &rejected);
    ASSERT_EQ(shell.size(), 3u);
    EXPECT_EQ(shell[0].path(), "/d/file");
    EXPECT_FALSE(shell[0].is_directory);
    EXPECT_EQ(shell[1].path(), "/d/folder");
    EXPECT_TRUE(shell[1].is_directory);
    EXPECT_EQ(shell[2].relative_path(), "win");
}

// ------------------------------------------------------------ shell fallbacks

struct ServerCase {
    std::string name;
    SshServerOptions options;
    bool fast_scan;
};

class SshServerKinds : public ::testing::TestWithParam<ServerCase> {};

// The fast scan names an empty folder without yielding it; the SFTP walk
// yields it with empty lists. Either way, the files are the same — also when
// the scan was started with the connection, and when it was started before
// the folder existed (that answer must not be taken: the walk looks again).
TEST_P(SshServerKinds, WalksListTheSameTreeWhicheverWayTheyScan) {
    SshServer server(GetParam().options);
    const fs::path base = server.dir() / "remote";
    const auto make_tree = [&] {
        write_text(base / "a.txt", "a");
        write_text(base / "sub/b.txt", "bb");
        fs::create_directories(base / "sub/empty");
    };
    using Step = std::pair<std::vector<std::string>, std::vector<std::string>>;
    std::map<std::string, Step> expected = {
        {base.string(), Step{{"sub"}, {"a.txt"}}},
        {"sub", Step{{"empty"}, {"b.txt"}}},
    };
    if (!GetParam().fast_scan) {
        expected["sub/empty"] = Step{{}, {}};
    }
    const auto steps_of = [&](SSHTransport& t) {
        std::map<std::string, Step> steps;
        t.walk_info(base.string(), [&](WalkStep& step) {
            std::vector<std::string> files;
            for (const FileInfo& f : step.files) {
                files.emplace_back(f.relative_path());
            }
            steps[t.relative_path(step.dir, base.string())] = {step.subdirs, files};
            return true;
        });
        return steps;
    };
    {
        SCOPED_TRACE("created before connecting, scan started with the connection");
        LogCapture logs("transport.ssh");
        make_tree();
        SSHTransport early(server.connection());
        early.expect_walk(base.string());
        early.connect();
        EXPECT_EQ(steps_of(early), expected);
        EXPECT_EQ(contains(logs.at(spdlog::level::debug), "GNU find 미지원 서버, SFTP 방식으로 진행"),
                  !GetParam().fast_scan);
    }
    {
        SCOPED_TRACE("created after connecting, scan started with the connection");
        fs::remove_all(base);
        SSHTransport early(server.connection());
        early.expect_walk(base.string());
        early.connect();
        make_tree();
        EXPECT_EQ(steps_of(early), expected);
    }

    LogCapture logs("transport.ssh");
    auto t = connected(server.connection());
    EXPECT_EQ(steps_of(*t), expected);
    EXPECT_EQ(contains(logs.at(spdlog::level::debug), "GNU find 미지원 서버, SFTP 방식으로 진행"), !GetParam().fast_scan);

    // The same through the names-only walk, which always lists over SFTP.
    std::vector<std::string> dirs;
    t->walk(base.string(), [&](WalkStep& step) {
        dirs.push_back(t->relative_path(step.dir, base.string()));
        return true;
    });
    EXPECT_EQ(dirs, (std::vector<std::string>{base.string(), "sub", "sub/empty"}));
}

// Renames replace an existing file: posix-rename where the SFTP server
// offers it, else `mv -f`, else removing the old file and renaming.
TEST_P(SshServerKinds, RenameReplacesAnExistingFileTheBestWayTheServerAllows) {
    SshServerOptions options = GetParam().options;
    options.denied_sftp_requests = "posix-rename";
    for (const bool posix_rename : {true, false}) {
        SCOPED_TRACE(posix_rename);
        SshServer server(posix_rename ? GetParam().options : options);
        const fs::path base = server.dir() / "remote";
        write_text(base / "new.tmp", "new");
        write_text(base / "it's.txt", "old");
        LogCapture logs("transport.ssh");
        auto t = connected(server.connection());
        t->rename((base / "new.tmp").string(), (base / "it's.txt").string());
        EXPECT_EQ(read_text(base / "it's.txt"), "new");
        EXPECT_FALSE(fs::exists(base / "new.tmp"));

        const auto debug = logs.at(spdlog::level::debug);
        const bool through_shell = !posix_rename && !GetParam().options.sftp_only;
        EXPECT_EQ(contains(debug, "Shell mv 실패"), !posix_rename && !through_shell);
        EXPECT_FALSE(contains(logs.at(spdlog::level::warn), "Fast rename(mv) 실패"));
    }
}

TEST_P(SshServerKinds, ChecksumsAndTimesWorkWithOrWithoutAShell) {
    SshServer server(GetParam().options);
    const fs::path base = server.dir() / "remote";
    const std::string big = big_content(SSHTransport::SERVER_CHECKSUM_MIN_SIZE * 2);
    write_text(base / "big.bin", big);
    LogCapture logs("transport.ssh");
    auto t = connected(server.connection());
    EXPECT_EQ(t->checksum((base / "big.bin").string(), "md5"), digest_hex("md5", big));
    // Algorithms the server has no tool for are computed from the content.
    EXPECT_EQ(t->checksum((base / "big.bin").string(), "sha512"), digest_hex("sha512", big));
    EXPECT_EQ(contains(logs.at(spdlog::level::debug), "원격 체크섬 실패"), GetParam().options.sftp_only);
    if (GetParam().options.sftp_only) {
        // No date command to ask: the clocks are taken to agree.
        EXPECT_EQ(t->time_offset(), 0.0);
        EXPECT_EQ(t->get_disk_usage(base.string()).total, 0);
    } else {
        // Same machine: the clocks agree, and the few milliseconds the
        // measurement itself takes are no offset.
        EXPECT_EQ(t->time_offset(), 0.0);
        const DiskUsage usage = t->get_disk_usage(base.string());
        EXPECT_GT(usage.total, 0);
        EXPECT_LE(usage.used, usage.total);
    }
}

// A whole-second time written to the server is the time the server keeps and
// the time that reads back, whichever way the file went up.
TEST_P(SshServerKinds, WholeSecondTimesArriveExactly) {
    SshServer server(GetParam().options);
    const fs::path base = server.dir() / "remote";
    fs::create_directories(base);
    TempDir local;
    write_text(local.path() / "up.txt", "up");
    fs::last_write_time(local.path() / "up.txt",
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    auto t = connected(server.connection());
    LocalTransport from("Source");
    from.copy_file((local.path() / "up.txt").string(), (base / "copied.txt").string(), *t);
    t->write_file((base / "written.txt").string(), "w");
    t->set_modified_time((base / "written.txt").string(), 1700000000.0);
    for (const char* name : {"copied.txt", "written.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat((base / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mtime, 1700000000) << name;
        EXPECT_EQ(t->get_modified_time((base / name).string()), 1700000000.0) << name;
    }
}

SshServerOptions sftp_only() {
    SshServerOptions o;
    o.sftp_only = true;
    return o;
}
SshServerOptions without_gnu_find() {
    SshServerOptions o;
    o.without_gnu_find = true;
    return o;
}

INSTANTIATE_TEST_SUITE_P(Servers, SshServerKinds,
                         ::testing::Values(ServerCase{"Shell", {}, true}, ServerCase{"SftpOnly", sftp_only(), false},
                                           ServerCase{"NoGnuFind", without_gnu_find(), false}),
                         [](const auto& param_info) { return param_info.param.name; });

// ------------------------------------------------------------ connection life

TEST_F(SshTransportTest, ADroppedConnectionIsRebuiltOnlyWhenAutoReconnectIsOn) {
    for (const bool auto_reconnect : {true, false}) {
        SCOPED_TRACE(auto_reconnect);
        SSHConnection c = server.connection();
        c.auto_reconnect = auto_reconnect;
        auto t = connected(c);
        t->write_file((base / "before.txt").string(), "before");
        server.drop_connections();

        LogCapture logs("transport.ssh");
        if (auto_reconnect) {
            t->write_file((base / "after.txt").string(), "after");
            EXPECT_EQ(read_text(base / "after.txt"), "after");
            EXPECT_EQ(logs.at(spdlog::level::warn), std::vector<std::string>{"SSH 연결 끊김 감지, 재연결 시도..."});
        } else {
            try {
                t->write_file((base / "after2.txt").string(), "after");
                FAIL() << "wrote through a dropped connection";
            } catch (const ConnectionError& e) {
                EXPECT_STREQ(e.what(), "SSH 연결이 끊어졌습니다.");
            }
            EXPECT_FALSE(fs::exists(base / "after2.txt"));
        }
    }
}

// A server that hangs without closing the connection (stopped, or behind a
// NAT that forgot it) is found by the probe before an idle session is lent
// out again: the operation runs on a new connection instead of waiting out
// its time-out and failing.
TEST_F(SshTransportTest, AHungServerIsFoundBeforeAnIdleSessionIsLentAgain) {
    SSHConnection c = server.connection();
    c.connection_timeout = 5;  // how long the probe waits for the hung server
    auto t = connected(c);
    t->set_probe_interval(0.0);
    t->write_file((base / "before.txt").string(), "before");

    const std::vector<pid_t> hung = descendants_of(server.pid());
    ASSERT_FALSE(hung.empty());
    for (const pid_t pid : hung) {
        ::kill(pid, SIGSTOP);
    }
    struct Resume {
        const std::vector<pid_t>& pids;
        ~Resume() {
            for (const pid_t pid : pids) {
                ::kill(pid, SIGCONT);
            }
        }
    } resume{hung};

    LogCapture logs("transport.ssh");
    t->write_file((base / "after.txt").string(), "after");
    EXPECT_EQ(read_text(base / "after.txt"), "after");
    EXPECT_EQ(t->read_file((base / "before.txt").string()), "before");
    EXPECT_TRUE(contains(logs.at(spdlog::level::warn), "SSH 연결 끊김 감지, 재연결 시도...")) << "a new connection";
}

// Idle sessions are kept alive at the connection's interval, so that a
// firewall or NAT between the two does not forget a connection that waits
// through a long pause in a run.
TEST(SshKeepAlive, IdleSessionsSendKeepAlivesAndStayUsable) {
    SshServerOptions options;
    options.log_packets = true;
    SshServer server(options);
    SSHConnection c = server.connection();
    c.keepalive_interval = 1;
    auto t = connected(c);
    EXPECT_TRUE(t->exists(server.dir().string()));

    const auto keepalives = [&] {
        const std::string log = server.log();
        int count = 0;
        for (auto at = log.find("SSH2_MSG_IGNORE"); at != std::string::npos; at = log.find("SSH2_MSG_IGNORE", at + 1)) {
            ++count;
        }
        return count;
    };
    // Waits for the event, however long the machine's load makes it take.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (keepalives() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(keepalives(), 2) << server.log();
    EXPECT_TRUE(t->exists(server.dir().string()));
}

TEST_F(SshTransportTest, OperationsBeforeConnectFailClearly) {
    SSHTransport t(server.connection());
    try {
        t.exists(base.string());
        FAIL();
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "SSH 연결이 없습니다. connect()를 먼저 호출하세요.");
    }
    EXPECT_EQ(t.exec_command("echo hi"), "") << "exec_command never throws";
}

// A command that outlives its time-out is abandoned, not waited for: asking
// for its exit status would block until it ends.
TEST_F(SshTransportTest, ACommandThatTimesOutIsLeftToItself) {
    auto t = connected(server.connection());
    LogCapture logs("transport.ssh");
    EXPECT_EQ(t->exec_command("echo started; sleep 600", 0.5), "");
    EXPECT_TRUE(contains(logs.at(spdlog::level::err), "원격 명령 실행 중 타임아웃 또는 오류: echo started; sleep 600"));
    EXPECT_EQ(t->exec_command("echo still usable"), "still usable\n");
}

TEST_F(SshTransportTest, ConnectionTestReportsSuccessAndFailure) {
    SSHTransport good(server.connection());
    const auto ok = good.test_connection();
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->success);
    EXPECT_EQ(ok->message, "연결 성공");
    ASSERT_TRUE(ok->latency_ms.has_value());
    EXPECT_GE(*ok->latency_ms, 0.0);
    EXPECT_EQ(good.exec_command("echo hi"), "") << "the test disconnects again";

    SSHConnection refused = server.connection();
    refused.username = "no-such-user-here";
    const auto bad = SSHTransport(refused).test_connection();
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(bad->success);
    EXPECT_EQ(bad->latency_ms, 0.0);
    EXPECT_NE(bad->message.find("Authentication failed"), std::string::npos) << bad->message;
}

// Each operation borrows an idle session and gives it back: short-lived
// threads (the remote browser lists on a new one each time) leave nothing
// behind, and only operations that really run at the same time open more.
TEST_F(SshTransportTest, SessionsAreOnlyOpenedForOperationsRunningAtTheSameTime) {
    auto t = connected(server.connection());
    write_text(base / "f.txt", "x");
    for (int i = 0; i < 6; ++i) {
        std::jthread([&] {
            EXPECT_EQ(t->list_dir(base.string()).size(), 1u);
        });
    }
    EXPECT_EQ(server.open_connections(), 1) << "every thread reused the connecting thread's session";

    // Three streams open at once hold three sessions; afterwards they are
    // idle, and more work reuses them.
    {
        auto a = t->open_binary((base / "f.txt").string());
        auto b = t->open_binary((base / "f.txt").string());
        auto c = t->open_binary((base / "f.txt").string());
        EXPECT_EQ(server.open_connections(), 3);
    }
    for (int i = 0; i < 3; ++i) {
        t->write_file((base / ("g" + std::to_string(i))).string(), "y");
    }
    EXPECT_EQ(server.open_connections(), 3);
    t->disconnect();
}

// Some servers allow a user only so many logins at once. Once one is
// refused, the transport shares the sessions it has instead of failing the
// operations that wanted one more.
TEST_F(SshTransportTest, AServerAllowingFewLoginsGetsItsSessionsShared) {
    TcpProxy two_logins(server.port(), 0, 2);
    SSHConnection c = server.connection();
    c.port = two_logins.port();
    LogCapture logs("transport.ssh");
    auto t = connected(c);
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&, w] {
                try {
                    for (int f = 0; f < 5; ++f) {
                        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(f);
                        auto out = t->open_binary((base / (name + ".tmp")).string(), OpenMode::Write);
                        out->write(name);
                        out->close();
                        out.reset();
                        t->rename((base / (name + ".tmp")).string(), (base / name).string());
                    }
                } catch (const std::exception& e) {
                    std::lock_guard lock(errors_mutex);
                    errors.emplace_back(e.what());
                }
            });
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
    for (int w = 0; w < 4; ++w) {
        for (int f = 0; f < 5; ++f) {
            const std::string name = "w" + std::to_string(w) + "-" + std::to_string(f);
            EXPECT_EQ(file_text(base / name), name);
        }
    }
    EXPECT_TRUE(contains(logs.at(spdlog::level::warn), "SSH 세션을 더 열 수 없어 열린"));
    EXPECT_LE(server.open_connections(), 2);
}

// A connection opens its SFTP channel beside the clock's `date` and the
// scan's early `find`. Where the server allows only a channel or two per
// connection, the SFTP channel comes first and the rest runs after it, as
// one channel at a time: connecting, walking and writing still work.
TEST(SshFewChannels, ServersAllowingFewChannelsPerConnectionStillConnectWalkAndWrite) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        SshServerOptions options;
        options.max_sessions = channels;
        SshServer server(options);
        const fs::path base = server.dir() / "remote";
        write_text(base / "sub/a.txt", "a");
        SSHTransport t(server.connection());
        t.expect_walk(base.string());
        t.connect();
        const auto listed = listed_files(t, base.string());
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.begin()->first, "sub/a.txt");
        t.write_file((base / "sub/b.txt").string(), "b");
        EXPECT_EQ(file_text(base / "sub/b.txt"), "b");
        EXPECT_EQ(t.time_offset(), 0.0);
    }
}

TEST_F(SshTransportTest, ListingsDescribeEntriesAndMissingFolders) {
    write_text(base / "file.txt", "12345");
    fs::create_directories(base / "folder");
    fs::create_symlink("file.txt", base / "link");
    fs::permissions(base / "file.txt", fs::perms(0640));
    auto t = connected(server.connection());
    std::map<std::string, FileInfo> entries;
    for (FileInfo& f : t->list_dir(base.string() + "/")) {
        entries.emplace(f.relative_path(), std::move(f));
    }
    ASSERT_EQ(entries.size(), 3u);
    const FileInfo& file = entries.at("file.txt");
    EXPECT_EQ(file.path(), (base / "file.txt").string());
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.permissions().value_or(0) & 0777, 0640u);
    EXPECT_EQ(file.owner(), std::to_string(::geteuid()));
    EXPECT_EQ(file.group(), std::to_string(::getegid()));
    EXPECT_TRUE(entries.at("folder").is_directory);
    EXPECT_TRUE(entries.at("link").is_symlink);

    EXPECT_TRUE(t->list_dir((base / "folder").string()).empty());
    try {
        t->list_dir((base / "missing").string());
        FAIL();
    } catch (const NotFoundError& e) {
        // Our words, then the server's.
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("경로를 찾을 수 없습니다: " + (base / "missing").string() + " (", 0), 0u) << text;
        EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    }
    // Deleting what is not there is no error; a link goes as the link it is.
    t->remove((base / "missing").string());
    t->remove((base / "link").string());
    EXPECT_TRUE(fs::exists(base / "file.txt"));
    EXPECT_FALSE(fs::is_symlink(base / "link"));
}

// ------------------------------------------------------------ batches of small files

void set_mtime(const fs::path& path, std::int64_t seconds) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

std::int64_t mtime_seconds(const fs::path& path) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch())
        .count();
}

// No temporary file anywhere below `dir`.
std::vector<std::string> temporaries_below(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename().string().ends_with(".tarnwick.tmp")) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

LocalPut put_of(const fs::path& local, const fs::path& dst, std::int64_t expected) {
    return LocalPut{local.string(), dst.string(), dst.string() + ".tarnwick.tmp", expected};
}

// Every good file of a batch lands whole with the local file's time and the
// mode a single upload gives; a file whose folder is a file, and one whose
// size is not what the scan saw, fail alone and leave nothing behind. The
// same with and without the server's posix-rename.
TEST(SshLocalPuts, ABatchPutsEachFileSafelyAndABadFileFailsAlone) {
    SshServerOptions no_posix_rename;
    no_posix_rename.denied_sftp_requests = "posix-rename";
    for (const bool posix_rename : {true, false}) {
        SCOPED_TRACE(posix_rename);
        SshServer server(posix_rename ? SshServerOptions{} : no_posix_rename);
        const fs::path local = server.dir() / "local";
        const fs::path remote = server.dir() / "remote";
        write_text(remote / "blocker", "a file where a folder is wanted");
        write_text(remote / "old.txt", "the old content");

        struct Case {
            std::string name;  // below remote
            std::string content;
            std::int64_t expected;  // the scan's size
            bool ok;
        };
        const std::vector<Case> cases = {
            {"empty.txt", "", 0, true},
            {"deep/er/one.txt", "one", 3, true},
            {"old.txt", "replaced", 8, true},
            {"blocker/inside.txt", "nowhere to go", 13, false},
            {"several-requests.bin", big_content(150'000), 150'000, true},
            {"grew.txt", "longer than the scan saw", 5, false},
            {"deep/er/two.txt", "two", 3, true},
        };
        std::vector<LocalPut> puts;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const fs::path source = local / ("f" + std::to_string(i));
            write_text(source, cases[i].content);
            set_mtime(source, 1'600'000'000 + static_cast<std::int64_t>(i) * 3600);
            puts.push_back(put_of(source, remote / cases[i].name, cases[i].expected));
        }
        write_text(local / "single", "x");
        auto t = connected(server.connection());
        ASSERT_GT(t->local_put_batch_limit(), 1u);
        ASSERT_TRUE(t->receive_local_file((local / "single").string(), (remote / "single").string(), {}));

        const std::vector<PutOutcome> outcomes = t->put_local_files(puts);
        ASSERT_EQ(outcomes.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const fs::path dst = remote / cases[i].name;
            EXPECT_EQ(!outcomes[i].error, cases[i].ok) << outcomes[i].error.value_or("");
            if (!cases[i].ok) {
                EXPECT_FALSE(fs::exists(dst));
                continue;
            }
            EXPECT_EQ(read_text(dst), cases[i].content);
            EXPECT_EQ(mtime_seconds(dst), 1'600'000'000 + static_cast<std::int64_t>(i) * 3600);
            EXPECT_EQ(fs::status(dst).permissions(), fs::status(remote / "single").permissions());
            // What the outcome says is what the server has.
            const FileInfo listed = t->stat(dst.string());
            EXPECT_EQ(outcomes[i].size, listed.size);
            EXPECT_DOUBLE_EQ(outcomes[i].modified_time, listed.modified_time);
        }
        EXPECT_NE(outcomes[5].error.value_or("").find("크기 불일치: 예상 5, 실제 24"), std::string::npos)
            << outcomes[5].error.value_or("");
        EXPECT_EQ(read_text(remote / "blocker"), "a file where a folder is wanted");
        EXPECT_EQ(temporaries_below(remote), std::vector<std::string>{});
    }
}

// A batch cut by a dropped connection: wherever the link goes down — before
// the first request, inside a file's data, between files, near the end — a
// final name holds the whole new content or nothing, and every file put is
// reported, the ones that did not land as failed.
TEST_F(SshTransportTest, ABatchCutByADroppedConnectionLeavesNoPartialFileUnderAFinalName) {
    const fs::path local = server.dir() / "local";
    std::vector<LocalPut> puts;
    std::vector<std::string> contents;
    std::size_t total = 0;
    for (std::size_t i = 0; i < SSHTransport::LOCAL_PUT_BATCH; ++i) {
        contents.push_back(big_content(16'000 + i));
        total += contents.back().size();
        write_text(local / std::to_string(i), contents.back());
    }
    // Bytes the client may still send once the batch begins.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{200}, std::size_t{20'000},
                                  total / 3, total / 2 + 7, total * 9 / 10}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        const fs::path dst_dir = base / ("cut-" + std::to_string(cut));
        puts.clear();
        for (std::size_t i = 0; i < contents.size(); ++i) {
            puts.push_back(put_of(local / std::to_string(i), dst_dir / std::to_string(i), 0));
        }
        TcpProxy link(server.port(), 0);
        SSHConnection c = server.connection();
        c.port = link.port();
        c.auto_reconnect = false;
        auto t = connected(c);
        (void)t->put_local_files(std::span(puts).first(1));  // the session and the folder exist now
        ASSERT_TRUE(fs::exists(dst_dir / "0"));
        link.cut_after(cut);
        const std::vector<PutOutcome> outcomes = t->put_local_files(std::span(puts).subspan(1));

        ASSERT_EQ(outcomes.size(), puts.size() - 1);
        int failed = 0;
        for (std::size_t i = 1; i < puts.size(); ++i) {
            const fs::path dst = dst_dir / std::to_string(i);
            if (fs::exists(dst)) {
                EXPECT_EQ(read_text(dst), contents[i]) << i;
            }
            if (!outcomes[i - 1].error) {
                EXPECT_TRUE(fs::exists(dst)) << i;
            } else {
                ++failed;
            }
        }
        EXPECT_GT(failed, 0) << "the link went down before the batch ended";
    }
}

}  // namespace
}  // namespace tw::test
