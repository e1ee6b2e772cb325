// The WebDAV transport against `rclone serve webdav` (plain and TLS), a
// digest-authentication front to it, and a server that lists hostile names;
// the served folder, read directly, is the independent view.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "cloud_server.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "transport/factory.h"
#include "transport/webdav.h"
#include "utils/errors.h"
#include "webdav_server.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The label is "WebDAV:" plus the URL unless a name is passed. Without "url" in cloud_config,
// create throws InvalidArgumentError carrying exactly the message checked below.
TEST(WebDavFactory, LabelAndRequiredUrl) {
    SyncEndpoint e;
    e.type = EndpointType::WEBDAV;
    e.cloud_config = {{"url", "https://dav.example.com/backup/"}, {"username", "u"}};
    EXPECT_EQ(TransportFactory::create(e)->label(), "WebDAV:https://dav.example.com/backup/");
    EXPECT_EQ(TransportFactory::create(e, "Target-2")->label(), "Target-2");
    EXPECT_EQ(TransportFactory::create(e)->kind(), EndpointType::WEBDAV);
    e.cloud_config.erase("url");
    try {
        TransportFactory::create(e);
        FAIL() << "created without a url";
    } catch (const InvalidArgumentError& err) {
        EXPECT_STREQ(err.what(), "WebDAV 엔드포인트에 'url' 설정이 필요합니다.");
    }
}

TEST(WebDav, NamesThatUrlEncodingCanBreakTravelBothWays) {
    auto [folder, url] = webdav_server().new_folder("names");
    WebDavTransport t(url, WebDavServer::USER, WebDavServer::PASSWORD);
    EXPECT_EQ(t.test_connection()->message, "OK");
    // Each name holds characters with meaning in URLs: plus, percent, query and fragment marks,
    // quotes, non-ASCII letters and an encoded slash. Each one makes the trip both ways: written
    // through the transport and checked on disk, then written on disk and read through the
    // transport.
    const std::vector<std::string> names = {"a+b.txt", "100%.txt", "what?#&=;.txt", "it's \"q\".txt",
                                            "한글 이름.txt", "%2F not a slash.txt"};
    for (const std::string& name : names) {
        t.write_file("ours/" + name, "ours:" + name);
        EXPECT_EQ(read_text(folder / "ours" / name), "ours:" + name) << name;
        write_text(folder / "theirs" / name, "theirs:" + name);
        // A leading slash in the path is accepted and lands in the same folder.
        EXPECT_EQ(t.read_file("/theirs/" + name), "theirs:" + name) << name;
    }
    std::set<std::string> listed;
    // The listing must give every name back decoded, with path() equal to the listed folder plus
    // relative_path().
    for (const FileInfo& f : t.list_dir("theirs")) {
        listed.emplace(f.relative_path());
        EXPECT_EQ(std::string(f.path()), "theirs/" + std::string(f.relative_path()));
    }
    EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
}

TEST(WebDav, WrongCredentialsAreRefusedAtConnect) {
    auto [folder, url] = webdav_server().new_folder("auth");
    WebDavTransport t(url, WebDavServer::USER, "wrong password");
    try {
        t.connect();
        FAIL() << "connected with a wrong password";
    } catch (const PermissionDeniedError& e) {
        EXPECT_NE(std::string(e.what()).find("401"), std::string::npos) << e.what();
    }
    // A transport given only the URL sends no credentials; test_connection reports the 401 as a
    // failed result rather than throwing.
    const auto result = WebDavTransport(url).test_connection();  // no credentials at all
    EXPECT_FALSE(result->success);
    EXPECT_NE(result->message.find("401"), std::string::npos) << result->message;
}

// rclone serve webdav only knows basic authentication; the front in between
// asks for digest and refuses basic, so these operations pass only if
// libcurl's digest answers are right.
TEST(WebDav, DigestAuthentication) {
    auto [folder, url] = webdav_server().new_folder("digest");
    WebDavFront front(&webdav_server());
    // The front's address plus the folder part of the server URL, which is what follows the
    // server's base, such as "/digest%201/".
    const std::string digest_url = front.url() + url.substr(webdav_server().url().size());
    WebDavTransport t(digest_url, WebDavServer::USER, WebDavServer::PASSWORD);
    t.connect();
    t.write_file("sub/a.txt", "through digest");
    EXPECT_EQ(read_text(folder / "sub/a.txt"), "through digest");
    // A 300000-byte streamed write, followed by a rename into another folder, so the larger
    // request bodies also pass digest checks.
    auto out = t.open_binary("sub/b.bin", OpenMode::Write);
    out->write(std::string(300000, 'b'));
    out->close();
    t.rename("sub/b.bin", "moved/b.bin");
    EXPECT_EQ(fs::file_size(folder / "moved/b.bin"), 300000u);
    EXPECT_EQ(t.read_file("sub/a.txt"), "through digest");
    t.remove("sub/a.txt");
    EXPECT_FALSE(fs::exists(folder / "sub/a.txt"));

    // A wrong password must be refused by the front's digest check as PermissionDeniedError.
    WebDavTransport wrong(digest_url, WebDavServer::USER, "wrong password");
    EXPECT_THROW(wrong.connect(), PermissionDeniedError);
}

// Certificates are verified: against the system's roots plus SSL_CERT_FILE,
// never switched off.
TEST(WebDav, HttpsTrustsAnAddedRootAndNothingElse) {
    WebDavServer& server = webdav_tls_server();
    auto [folder, url] = server.new_folder("tls");
    {
        // SSL_CERT_FILE points at the test CA only inside this block, so the transport made here
        // trusts the server's certificate.
        ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
        WebDavTransport t(url, WebDavServer::USER, WebDavServer::PASSWORD);
        t.connect();
        t.write_file("secure.txt", "over TLS");
        EXPECT_EQ(read_text(folder / "secure.txt"), "over TLS");
    }
    // With the variable removed, only the system roots apply, so the same server must be refused
    // with a ConnectionError that mentions the certificate.
    ScopedEnv system_only("SSL_CERT_FILE", std::nullopt);
    WebDavTransport untrusted(url, WebDavServer::USER, WebDavServer::PASSWORD);
    try {
        untrusted.connect();
        FAIL() << "a certificate from an unknown CA was accepted";
    } catch (const ConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
}

TEST(WebDav, HrefsOutsideTheListedFolderAreSkippedWithAWarning) {
    WebDavFront hostile(nullptr);
    // The hostile front is started without a user, so no credentials are given.
    WebDavTransport t(hostile.url() + "/dav/");
    t.connect();
    // The capture starts after connect, so only warnings from the listing are counted.
    LogCapture logs("transport.webdav");
    std::set<std::string> names;
    for (const FileInfo& f : t.list_dir("")) {
        names.emplace(f.relative_path());
    }
    // Of everything the front lists, only these two names survive, and exactly six warnings must
    // be logged at warn level.
    EXPECT_EQ(names, (std::set<std::string>{"ok.txt", "absolute.txt"}));
    const auto warnings = logs.at(spdlog::level::warn);
    EXPECT_EQ(warnings.size(), 6u) << ::testing::PrintToString(warnings);
}

TEST(WebDav, RemoveRefusesAFolderThatStillHoldsFiles) {
    auto [folder, url] = webdav_server().new_folder("remove");
    WebDavTransport t(url, WebDavServer::USER, WebDavServer::PASSWORD);
    t.connect();
    t.write_file("full/keep.txt", "keep");
    // Removing a folder that still holds a file throws, and the file is left in place. Removing a
    // missing path succeeds. mkdir on an existing file throws ExistsError.
    EXPECT_THROW(t.remove("full"), Error);
    EXPECT_EQ(read_text(folder / "full/keep.txt"), "keep");
    t.remove("absent.txt");  // already gone: no error
    EXPECT_THROW(t.mkdir("full/keep.txt", false), ExistsError);
}

}  // namespace
}  // namespace tw::test
