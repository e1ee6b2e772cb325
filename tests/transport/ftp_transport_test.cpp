// The FTP transport against real servers: pyftpdlib with MLSD and explicit
// TLS, pyftpdlib without MLSD (LIST), and vsftpd with strict TLS session reuse.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "conformance.h"
#include "core/safe_transfer.h"
#include "faulty_transport.h"
#include "ftp_test_server.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "transport/ftp.h"
#include "transport/local.h"
#include "utils/errors.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

void set_mtime_utc(const fs::path& path, std::int64_t seconds) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// ------------------------------------------------------------ conformance

class FtpTarget : public ConformanceTarget {
public:
    explicit FtpTarget(FtpServerSetup setup) : server_(setup) {}
    std::unique_ptr<BaseTransport> connect() override {
        auto transport = std::make_unique<FTPTransport>(server_.options());
        transport->connect();
        return transport;
    }
    std::string fresh_base() override {
        const std::string name = "base" + std::to_string(next_++);
        server_.make_dir(name);
        return "/" + name;
    }
    std::optional<int> server_port() override { return server_.port(); }
    std::unique_ptr<BaseTransport> connect_through(int port) override {
        FtpOptions options = server_.options();
        options.port = port;
        auto transport = std::make_unique<FTPTransport>(options);
        transport->connect();
        return transport;
    }

private:
    TrustTestCa trust_;
    FtpTestServer server_;
    int next_ = 0;
};

ConformanceCase ftp_case(std::string name, FtpServerSetup setup) {
    TransportTraits traits;
    traits.keeps_mtime = false;  // no command sets a time; files keep their upload time
    traits.mtime_tolerance = 1.0;
    traits.rename_replaces = true;  // both servers rename with rename(2)
    traits.has_directories = true;
    traits.double_quotes_in_names = true;
    return {std::move(name), traits, [setup] { return std::make_unique<FtpTarget>(setup); }};
}

TW_INSTANTIATE_TRANSPORT_CONFORMANCE(
    Ftp, ftp_case("PyftpdlibTlsMlsd", {.tls = true}), ftp_case("PyftpdlibPlainList", {.mlsd = false}),
    ftp_case("VsftpdTlsSessionReuse", {.kind = FtpServerSetup::Kind::Vsftpd, .tls = true}));

// ------------------------------------------------------------ connecting

TEST(FtpConnect, CertificateMustBeTrustedThroughTheSystemRootsOrSslCertFile) {
    struct Case {
        const char* what;
        bool untrusted_certificate;
        bool trust_test_ca;
        bool connects;
    };
    const Case cases[] = {
        {"test CA trusted through SSL_CERT_FILE", false, true, true},
        {"test CA not trusted", false, false, false},
        {"certificate from a CA nobody trusts", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FtpTestServer server({.tls = true, .untrusted_certificate = c.untrusted_certificate});
        std::optional<TrustTestCa> trust;
        if (c.trust_test_ca) {
            trust.emplace();
        }
        FTPTransport ftp(server.options());
        if (c.connects) {
            EXPECT_NO_THROW(ftp.connect());
            EXPECT_EQ(ftp.current_directory(), "/");
        } else {
            try {
                ftp.connect();
                ADD_FAILURE() << "connected despite an untrusted certificate";
            } catch (const ConnectionError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with("FTP 연결 실패 (127.0.0.1): ")) << e.what();
                EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
            }
        }
    }
}

// Over TLS 1.3 the server's session tickets wait unread on an upload's data
// connection; closing it then resets the connection and the server loses the
// file's tail while reporting success. The whole file must arrive.
TEST(FtpConnect, ServerRefusingTls12IsReachedOverTls13AndUploadsArriveWhole) {
    TrustTestCa trust;
    FtpTestServer server({.tls = true, .tls13_only = true});
    LogCapture logs("transport.ftp");
    FTPTransport ftp(server.options());
    ftp.connect();
    EXPECT_EQ(logs.at(spdlog::level::info).front(), "FTP 서버가 TLS 1.2를 거부하여 TLS 1.3으로 다시 연결합니다: 127.0.0.1");

    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    // The loss depends on how far the server got before the reset, so a
    // handful of rounds, each one a fresh upload.
    for (int round = 0; round < 12; ++round) {
        const std::string name = "/big" + std::to_string(round) + ".bin";
        auto out = ftp.open_binary(name, OpenMode::Write);
        out->write(content);
        out->close();
        ASSERT_EQ(fs::file_size(server.root() / name.substr(1)), content.size()) << "round " << round;
    }
    EXPECT_EQ(ftp.read_file("/big0.bin"), content);
}

TEST(FtpConnect, PlainLoginWarnsAboutCredentialsAndBadPasswordsFail) {
    FtpTestServer plain;
    {
        LogCapture logs("transport.ftp");
        FTPTransport ftp(plain.options());
        ftp.connect();
        EXPECT_EQ(logs.at(spdlog::level::warn),
                  std::vector<std::string>{"평문 FTP 연결(127.0.0.1): 자격증명이 암호화 없이 전송됩니다. "
                                           "가능하면 FTPS(TLS)를 사용하세요."});
        EXPECT_EQ(logs.at(spdlog::level::info),
                  std::vector<std::string>{"FTP 연결 성공: 127.0.0.1:" + std::to_string(plain.port())});
    }
    {
        TrustTestCa trust;
        FtpTestServer secure({.tls = true});
        LogCapture logs("transport.ftp");
        FTPTransport ftp(secure.options());
        ftp.connect();
        EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
    }
    FtpOptions wrong = plain.options();
    wrong.password = "not the password";
    FTPTransport ftp(wrong);
    try {
        ftp.connect();
        ADD_FAILURE() << "logged in with a wrong password";
    } catch (const ConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("530"), std::string::npos) << e.what();
    }
}

TEST(FtpConnect, TestConnectionReportsSuccessAndFailure) {
    FtpTestServer server;
    FTPTransport ftp(server.options());
    const auto ok = ftp.test_connection();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success);
    EXPECT_EQ(ok->message, "FTP 연결 성공: 127.0.0.1");

    FtpOptions closed = server.options();
    server.stop();
    FTPTransport gone(closed);
    const auto failed = gone.test_connection();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_TRUE(failed->message.starts_with("FTP 연결 실패 (127.0.0.1): ")) << failed->message;
}

TEST(FtpConnect, LabelIsTheGivenOneElseHostAndRoot) {
    FtpOptions o;
    o.host = "ftp.example.org";
    o.root = "/backup/";
    EXPECT_EQ(FTPTransport(o).label(), "FTP:ftp.example.org/backup/");
    EXPECT_EQ(FTPTransport(o).root(), "/backup");
    o.label = "Target-0";
    EXPECT_EQ(FTPTransport(o).label(), "Target-0");
    EXPECT_EQ(FTPTransport(o).kind(), EndpointType::FTP);
}

// A server that drops the control connection (an idle time-out, a restart)
// is not reconnected behind the engine's back: every later call says so.
TEST(FtpConnect, DroppedControlConnectionFailsEveryLaterCall) {
    FtpTestServer server;
    write_text(server.root() / "a.txt", "a");
    FTPTransport ftp(server.options());
    ftp.connect();
    ASSERT_EQ(ftp.read_file("/a.txt"), "a");

    server.drop_sessions();
    for (int call = 0; call < 3; ++call) {
        try {
            (void)ftp.read_file("/a.txt");
            ADD_FAILURE() << "read after the server dropped the connection";
        } catch (const ConnectionError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("FTP 제어 연결이 끊어졌습니다 (127.0.0.1:")) << e.what();
        }
    }
    EXPECT_THROW(ftp.write_file("/b.txt", "b"), ConnectionError);
    EXPECT_FALSE(fs::exists(server.root() / "b.txt"));

    FTPTransport fresh(server.options());
    fresh.connect();
    EXPECT_EQ(fresh.read_file("/a.txt"), "a");
}

// A transfer we abandon ourselves (the destination failed) makes libcurl
// close the control connection; that is no drop by the server, so the next
// call logs in again and finds the server as it was (in binary mode too:
// vsftpd refuses SIZE in ASCII mode).
TEST(FtpConnect, AbandonedTransferLeavesTheTransportUsable) {
    TrustTestCa trust;
    for (const auto kind : {FtpServerSetup::Kind::PyFtpdLib, FtpServerSetup::Kind::Vsftpd}) {
        SCOPED_TRACE(kind == FtpServerSetup::Kind::Vsftpd ? "vsftpd" : "pyftpdlib");
        FtpTestServer server({.kind = kind, .tls = true});
        FTPTransport ftp(server.options());
        ftp.connect();
        ftp.write_file("/big.bin", std::string(4u << 20, 'b'));

        TempDir local_dir;
        LocalTransport local;
        FaultyTransport failing(local);
        failing.fail_write = true;
        EXPECT_THROW(ftp.copy_file("/big.bin", local_dir / "copy.bin", failing), Error);
        EXPECT_FALSE(fs::exists(local_dir / "copy.bin"));

        EXPECT_EQ(ftp.stat("/big.bin").size, 4 << 20);
        EXPECT_EQ(ftp.read_file("/big.bin").size(), 4u << 20);
    }
}

// libcurl opens the data connection before the server answers the transfer
// command; when the answer is a refusal the unused connection is closed, and
// pyftpdlib answers that close with a "226 Transfer complete." nobody asked
// for — when it sees that close before the next command, which only load
// makes likely; the server here always does. Read as the reply to the next
// command, it would put every later reply one command late: a missing file
// would then "exist".
TEST(FtpConnect, RefusedTransfersLeaveLaterRepliesInStep) {
    TrustTestCa trust;
    const auto read_missing = [](FTPTransport& ftp) { EXPECT_THROW((void)ftp.read_file("/missing.txt"), NotFoundError); };
    struct Case {
        const char* name;
        FtpServerSetup setup;
        std::function<void(FTPTransport&)> refused;
    };
    const std::vector<Case> cases = {
        {"missing file read", {.tls = true, .stray_reply_on_refusal = true}, read_missing},
        {"missing file read, plain", {.stray_reply_on_refusal = true}, read_missing},
        {"missing folder listed", {.tls = true, .stray_reply_on_refusal = true},
         [](FTPTransport& ftp) { EXPECT_THROW(ftp.list_dir("/no-such-dir"), NotFoundError); }},
        {"upload refused", {.tls = true, .perm = "elr", .stray_reply_on_refusal = true},
         [](FTPTransport& ftp) { EXPECT_THROW(ftp.write_file("/new.txt", "x"), Error); }},
        {"missing file read, vsftpd", {.kind = FtpServerSetup::Kind::Vsftpd, .tls = true}, read_missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpTestServer server(c.setup);
        write_text(server.root() / "present.txt", "here");
        FTPTransport ftp(server.options());
        ftp.connect();
        for (int round = 0; round < 2; ++round) {
            c.refused(ftp);
            EXPECT_FALSE(ftp.exists("/missing.txt"));
            EXPECT_TRUE(ftp.exists("/present.txt"));
            EXPECT_EQ(ftp.read_file("/present.txt"), "here");
            EXPECT_EQ(ftp.list_dir("/").size(), 1u);
        }
    }
}

// ------------------------------------------------------------ listings

TEST(FtpListing, WithoutMlsdSizesComeFromListAndRunsOfSpacesCollapse) {
    FtpTestServer server({.mlsd = false});
    write_text(server.root() / "dir/two  spaces.txt", "12345");
    write_text(server.root() / "dir/plain.bin", "");
    fs::create_directory(server.root() / "dir/sub folder");
    FTPTransport ftp(server.options());
    ftp.connect();

    std::map<std::string, FileInfo> by_name;
    for (FileInfo& info : ftp.list_dir("/dir")) {
        by_name.emplace(std::string(info.relative_path()), std::move(info));
    }
    ASSERT_EQ(by_name.size(), 3u);
    const FileInfo& spaced = by_name.at("dir/two spaces.txt");
    EXPECT_EQ(spaced.path(), "/dir/two spaces.txt");
    EXPECT_EQ(spaced.size, 5);
    EXPECT_EQ(spaced.modified_time, 0.0);
    EXPECT_FALSE(spaced.is_directory);
    EXPECT_EQ(by_name.at("dir/plain.bin").size, 0);
    EXPECT_TRUE(by_name.at("dir/sub folder").is_directory);
}

TEST(FtpListing, MlsdTimesAreUtcWhateverTheLocalZone) {
    FtpTestServer server;
    write_text(server.root() / "noon.txt", "x");
    constexpr std::int64_t NOON_UTC = 1717243200;  // 2024-06-01 12:00:00 UTC
    set_mtime_utc(server.root() / "noon.txt", NOON_UTC);
    const char* old_tz = std::getenv("TZ");
    const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "Asia/Seoul", 1);
    ::tzset();

    FTPTransport ftp(server.options());
    ftp.connect();
    const auto listed = ftp.list_dir("/");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].modified_time, static_cast<double>(NOON_UTC));
    EXPECT_EQ(ftp.stat("/noon.txt").modified_time, static_cast<double>(NOON_UTC));
    EXPECT_EQ(ftp.get_modified_time("/noon.txt"), static_cast<double>(NOON_UTC));
    EXPECT_EQ(ftp.get_modified_time("/missing.txt"), 0.0);

    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(FtpListing, RootEntriesGetOneLeadingSlash) {
    for (const bool mlsd : {true, false}) {
        SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
        FtpTestServer server({.mlsd = mlsd});
        write_text(server.root() / "top.txt", "t");
        fs::create_directory(server.root() / "folder");
        FTPTransport ftp(server.options());
        ftp.connect();
        std::set<std::pair<std::string, std::string>> seen;
        for (const FileInfo& info : ftp.list_dir("/")) {
            seen.emplace(info.path(), info.relative_path());
        }
        EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"/top.txt", "top.txt"},
                                                                         {"/folder", "folder"}}));
    }
}

// Remote names are outside input: an entry that would address anything but
// a child of the listed folder is dropped, with a warning.
TEST(FtpListing, EntriesThatLeadOutOfTheFolderAreSkipped) {
    for (const bool mlsd : {true, false}) {
        SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
        FtpTestServer server({.mlsd = mlsd, .hostile_names = true});
        write_text(server.root() / "honest.txt", "fine");
        FTPTransport ftp(server.options());
        ftp.connect();
        LogCapture logs("transport.ftp");
        std::vector<std::string> names;
        for (const FileInfo& info : ftp.list_dir("/")) {
            names.emplace_back(info.relative_path());
        }
        EXPECT_EQ(names, std::vector<std::string>{"honest.txt"});
        // "." and ".." are the listing's own entries, skipped without a word;
        // "" has too few LIST fields to be an entry at all.
        EXPECT_EQ(logs.at(spdlog::level::warn).size(), mlsd ? 6u : 5u);
        for (const std::string& line : logs.at(spdlog::level::warn)) {
            EXPECT_TRUE(line.starts_with("FTP 목록의 안전하지 않은 이름을 건너뜀: / — ")) << line;
        }
    }
}

// ------------------------------------------------------------ stat, rename, remove

TEST(FtpStat, DirectoryAnswersThroughCwdAndLeavesTheCurrentFolder) {
    FtpTestServer server;
    write_text(server.root() / "rel/dir/inner.txt", "inner");
    // A root without a leading "/" resolves against the server's current
    // folder, so any CWD left behind would break the calls that follow.
    FtpOptions options = server.options();
    options.root = "rel";
    FTPTransport ftp(options);
    ftp.connect();

    const FileInfo dir = ftp.stat("dir");
    EXPECT_TRUE(dir.is_directory);
    EXPECT_EQ(dir.path(), "rel/dir");
    EXPECT_EQ(dir.size, 0);
    EXPECT_TRUE(ftp.exists("dir"));
    const FileInfo file = ftp.stat("dir/inner.txt");
    EXPECT_FALSE(file.is_directory);
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.relative_path(), "dir/inner.txt");
    EXPECT_EQ(ftp.read_file("dir/inner.txt"), "inner");
    try {
        (void)ftp.stat("dir/none");
        ADD_FAILURE() << "stat of a missing path";
    } catch (const NotFoundError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("FTP stat 실패: dir/none — 550 ")) << e.what();
    }
}

TEST(FtpUpload, ServerRefusingRenameOntoAFileStillGetsTheNewContent) {
    FtpTestServer server({.rename_over_existing = false});
    write_text(server.root() / "doc.txt", "old content");
    FTPTransport ftp(server.options());
    ftp.connect();

    ftp.write_file("/doc.txt", "new content");
    auto out = ftp.open_binary("/doc.txt", OpenMode::Write);
    out->write("streamed ");
    out->write("content");
    out->close();
    EXPECT_EQ(read_text(server.root() / "doc.txt"), "streamed content");
    EXPECT_FALSE(fs::exists(server.root() / "doc.txt.twick_tmp"));
    // And the plain rename of the transport reports the refusal.
    write_text(server.root() / "other.txt", "other");
    try {
        ftp.rename("/other.txt", "/doc.txt");
        ADD_FAILURE() << "rename onto an existing file";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FTP rename 실패: /other.txt → /doc.txt: 550 Rename onto an existing file is not allowed.");
    }
}

// When neither the rename nor the direct STOR can put the content in place,
// the upload fails, and the complete copy under the landing name stays.
TEST(FtpUpload, FailingRenameAndDirectStoreRaise) {
    FtpTestServer server;
    fs::create_directories(server.root() / "taken/child");
    FTPTransport ftp(server.options());
    ftp.connect();
    try {
        ftp.write_file("/taken", "content");
        ADD_FAILURE() << "stored over a directory";
    } catch (const Error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with("FTP 업로드 실패: /taken — rename: 550 ")) << text;
        EXPECT_NE(text.find("; STOR: 550 "), std::string::npos) << text;
    }
    EXPECT_TRUE(fs::is_directory(server.root() / "taken/child"));
    EXPECT_EQ(read_text(server.root() / "taken.twick_tmp"), "content");
}

// Uploads skip MKD for folders the session already made; one removed by
// someone else in the meantime is made again.
TEST(FtpUpload, FolderRemovedBehindTheSessionsBackIsMadeAgain) {
    FtpTestServer server;
    FTPTransport ftp(server.options());
    ftp.connect();
    ftp.write_file("/a/b/one.txt", "one");
    fs::remove_all(server.root() / "a");
    ftp.write_file("/a/b/two.txt", "two");
    EXPECT_EQ(read_text(server.root() / "a/b/two.txt"), "two");
    // And one this session removed itself.
    ftp.remove("/a/b/two.txt");
    ftp.remove("/a/b");
    ftp.write_file("/a/b/three.txt", "three");
    EXPECT_EQ(read_text(server.root() / "a/b/three.txt"), "three");
}

// What the connection learnt from its own listings, folders and uploads
// answers later questions without asking the server, and follows the
// connection's own changes: a folder renamed into a listed one is a folder,
// a stored file has the size sent (and the server's time), a removed one is
// gone.
TEST(FtpUpload, WhatTheConnectionKnowsFollowsItsOwnChanges) {
    FtpTestServer server;
    write_text(server.root() / "top/old/inner.txt", "inner");
    FTPTransport ftp(server.options());
    ftp.connect();
    ASSERT_EQ(ftp.list_dir("/top").size(), 1u);
    EXPECT_FALSE(ftp.exists("/top/new"));
    ftp.rename("/top/old", "/top/new");
    EXPECT_TRUE(ftp.exists("/top/new"));
    EXPECT_TRUE(ftp.stat("/top/new").is_directory);
    EXPECT_FALSE(ftp.exists("/top/old"));

    ftp.write_file("/top/f.txt.tarnwick.tmp", "twelve bytes");
    EXPECT_EQ(ftp.stat("/top/f.txt.tarnwick.tmp").size, 12);
    ftp.rename("/top/f.txt.tarnwick.tmp", "/top/f.txt");
    const FileInfo placed = ftp.stat("/top/f.txt");
    EXPECT_EQ(placed.size, 12);
    EXPECT_NEAR(placed.modified_time, static_cast<double>(std::time(nullptr)), 120.0);
    EXPECT_FALSE(ftp.exists("/top/f.txt.tarnwick.tmp"));
    EXPECT_EQ(read_text(server.root() / "top/f.txt"), "twelve bytes");
    ftp.remove("/top/f.txt");
    EXPECT_FALSE(ftp.exists("/top/f.txt"));
}

// What the connection knows of a folder's files goes stale when another
// client puts a file there. The engine's replacement then skips the delete
// (the name looked free) and, on a server that will not rename onto a file,
// the rename is refused: that must be a clear error that leaves both
// contents in place, and the next attempt must ask the server and succeed.
TEST(FtpUpload, FileAddedBehindTheConnectionsBackIsReplacedOnTheNextAttempt) {
    FtpTestServer server({.rename_over_existing = false});
    server.make_dir("listed");
    FTPTransport ftp(server.options());
    ftp.connect();
    ASSERT_TRUE(ftp.list_dir("/listed").empty());
    ftp.mkdir("/made");
    for (const std::string dir : {"/listed", "/made"}) {
        SCOPED_TRACE(dir);
        const std::string dst = dir + "/x.txt";
        write_text(server.root() / dir.substr(1) / "x.txt", "theirs");
        const std::string tmp = temp_path_for(dst);
        ftp.write_file(tmp, "ours");
        bool keep_tmp = false;
        try {
            replace_from_temp(ftp, tmp, dst, keep_tmp);
        } catch (const Error& e) {
            EXPECT_EQ(read_text(server.root() / dir.substr(1) / "x.txt"), "theirs") << e.what();
            ASSERT_TRUE(ftp.exists(tmp)) << "the new content is lost";
            replace_from_temp(ftp, tmp, dst, keep_tmp);
        }
        EXPECT_EQ(read_text(server.root() / dir.substr(1) / "x.txt"), "ours");
        EXPECT_FALSE(fs::exists(server.root() / dir.substr(1) / "x.txt.tarnwick.tmp"));
    }
}

// A batch of local files: each lands under its final name with the size
// sent and the server's time, or fails alone without anything partial under
// its final name, and the files after a failure still go up (the replies stay
// in step). A name the server will not rename onto is left to the caller's
// single copy.
TEST(FtpUpload, BatchOfLocalFilesLandsEachInPlaceOrFailsAlone) {
    FtpTestServer server({.rename_over_existing = false});
    write_text(server.root() / "taken.txt", "old");
    TempDir local;
    write_text(local.path() / "a.txt", "alpha");
    write_text(local.path() / "b.txt", "bravo");
    write_text(local.path() / "taken.txt", "new");
    write_text(local.path() / "c.txt", "charlie!");
    write_text(local.path() / "empty.txt", "");
    FTPTransport ftp(server.options());
    ftp.connect();
    ASSERT_GT(ftp.local_put_batch_limit(), 1u);

    struct Case {
        std::string local, dst;
        std::int64_t expected;
        std::string error;  // what the error starts with; empty: put in place
    };
    const std::vector<Case> cases{
        {"a.txt", "/new/deeper/a.txt", 5, ""},
        {"b.txt", "/b.txt", 99, "크기 불일치: 예상 99, 실제 5"},
        {"missing.txt", "/missing.txt", 0, ""},
        {"taken.txt", "/taken.txt", 3, "FTP rename 실패: /taken.txt.tarnwick.tmp → /taken.txt: 550 "},
        {"c.txt", "/new/deeper/c.txt", 8, ""},
        {"empty.txt", "/new/empty.txt", 0, ""},
    };
    std::vector<LocalPut> puts;
    for (const Case& c : cases) {
        puts.push_back(LocalPut{(local.path() / c.local).string(), c.dst, temp_path_for(c.dst), c.expected});
    }
    const std::vector<PutOutcome> outcomes = ftp.put_local_files(puts);
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.dst);
        const fs::path placed = server.root() / c.dst.substr(1);
        if (c.local == "missing.txt") {
            EXPECT_TRUE(outcomes[i].error.has_value());
            EXPECT_FALSE(fs::exists(placed));
        } else if (c.error.empty()) {
            ASSERT_FALSE(outcomes[i].error.has_value()) << *outcomes[i].error;
            EXPECT_EQ(read_text(placed), read_text(local.path() / c.local));
            EXPECT_EQ(outcomes[i].size, c.expected);
            EXPECT_NEAR(outcomes[i].modified_time, static_cast<double>(std::time(nullptr)), 120.0);
            EXPECT_FALSE(fs::exists(server.root() / (c.dst.substr(1) + ".tarnwick.tmp")));
        } else {
            ASSERT_TRUE(outcomes[i].error.has_value());
            EXPECT_TRUE(outcomes[i].error->starts_with(c.error)) << *outcomes[i].error;
        }
    }
    EXPECT_FALSE(fs::exists(server.root() / "b.txt"));
    EXPECT_FALSE(fs::exists(server.root() / "b.txt.tarnwick.tmp"));
    EXPECT_EQ(read_text(server.root() / "taken.txt"), "old");
    // The single copy then replaces it, deleting first.
    bool keep_tmp = false;
    replace_from_temp(ftp, "/taken.txt.tarnwick.tmp", "/taken.txt", keep_tmp);
    EXPECT_EQ(read_text(server.root() / "taken.txt"), "new");
}

TEST(FtpUpload, StreamLeftWithoutCloseUploadsNothingAndBuffersAreRemoved) {
    FtpTestServer server;
    write_text(server.root() / "keep.txt", "original");
    TempDir tmp;
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
    ::setenv("TMPDIR", tmp.str().c_str(), 1);

    FTPTransport ftp(server.options());
    ftp.connect();
    try {
        auto out = ftp.open_binary("/keep.txt", OpenMode::Write);
        out->write("half of the new");
        throw std::runtime_error("the source failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_text(server.root() / "keep.txt"), "original");
    EXPECT_EQ(std::distance(fs::directory_iterator(server.root()), fs::directory_iterator()), 1);
    {
        auto in = ftp.open_binary("/keep.txt", OpenMode::Read);
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1)
            << "the download buffer";
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST(FtpRemove, RefusedDeleteRaisesWithTheServersReplies) {
    FtpTestServer server({.perm = "elrwMT"});  // no "d": DELE and RMD are refused
    write_text(server.root() / "stays.txt", "x");
    FTPTransport ftp(server.options());
    ftp.connect();
    try {
        ftp.remove("/stays.txt");
        ADD_FAILURE() << "delete reported success";
    } catch (const PermissionDeniedError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FTP 삭제 실패: /stays.txt — DELE: 550 Not enough privileges.; RMD: 550 Not enough privileges.");
    }
    EXPECT_TRUE(fs::exists(server.root() / "stays.txt"));
}

}  // namespace
}  // namespace tw::test
