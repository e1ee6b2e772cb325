#pragma once

// Real FTP servers for the FTP transport's tests, started on 127.0.0.1 with
// free ports and stopped by process id:
//
//     test::FtpTestServer server({.tls = true});          // pyftpdlib, FTPS
//     FTPTransport ftp(server.options());                 // rooted at "/"
//     ... server.root() is the local folder behind "/" ...
//
// pyftpdlib serves MLSD (or, with `mlsd` off, only LIST), explicit TLS with a
// certificate from a throwaway test CA (or from a CA nobody trusts), and can
// refuse renames onto existing files or restrict permissions. vsftpd (needs
// root) is the strict peer: no MLSD, and TLS data connections must reuse the
// control connection's TLS session.
//
// A server that cannot be started throws: on CI a missing server is a
// failure, never a skip. TLS clients trust the test CA through
// SSL_CERT_FILE; TrustTestCa sets it for a scope.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transport/ftp.h"

namespace tw::test {

struct FtpServerSetup {
    enum class Kind { PyFtpdLib, Vsftpd };
    Kind kind = Kind::PyFtpdLib;
    bool tls = false;
    bool mlsd = true;                   // pyftpdlib only; vsftpd has none
    bool rename_over_existing = true;   // pyftpdlib only
    std::string perm = "elradfmwMT";    // pyftpdlib's permission letters
    bool untrusted_certificate = false; // signed by a CA the client does not trust
    bool hostile_names = false;         // pyftpdlib: "/" also lists "..", "a/b.txt", ...
    bool tls13_only = false;            // pyftpdlib: refuses TLS 1.2 and below
    // pyftpdlib: a refusal while a data connection is open is followed by an
    // unasked "226 Transfer complete." (what it sends when it happens to see
    // the client close that unused connection before the next command).
    bool stray_reply_on_refusal = false;
};

// The throwaway CA and the certificates it signed, made once per process.
struct FtpCertificates {
    std::string ca;           // trusted for the tests
    std::string cert, key;    // 127.0.0.1 / localhost, signed by `ca`
    std::string rogue_cert, rogue_key;  // the same names, signed by another CA
};
const FtpCertificates& ftp_certificates();

class FtpTestServer {
public:
    explicit FtpTestServer(FtpServerSetup setup = {});
    ~FtpTestServer();
    FtpTestServer(const FtpTestServer&) = delete;
    FtpTestServer& operator=(const FtpTestServer&) = delete;

    int port() const noexcept { return port_; }
    // The local folder the server shows as "/".
    const std::filesystem::path& root() const noexcept { return root_; }
    const std::string& user() const noexcept { return user_; }
    const std::string& password() const noexcept { return password_; }
    // A transport's options for this server, rooted at "/".
    FtpOptions options() const;
    // Creates root()/relative (and the levels above it) as the server's own
    // user would, so that the server may write there.
    std::filesystem::path make_dir(const std::string& relative) const;

    // Every command the server received so far, in order, as the client
    // sent it ("STOR /a.txt"; the password masked). vsftpd only.
    std::vector<std::string> commands() const;

    // Closes every client's control connection while the server keeps
    // listening (pyftpdlib only); returns once the server has done it.
    void drop_sessions();
    // Stops the server (and its session processes) now.
    void stop() noexcept;

private:
    void start_pyftpdlib();
    void start_vsftpd();

    FtpServerSetup setup_;
    std::filesystem::path root_;
    std::filesystem::path work_;  // configuration and logs
    std::string user_ = "tarnwick";
    std::string password_ = "pässwörd-123";
    int port_ = 0;
    pid_t pid_ = -1;
    int out_fd_ = -1;  // the server's stdout
};

// Points SSL_CERT_FILE at the test CA while it lives, as a user with a
// private CA would.
class TrustTestCa {
public:
    TrustTestCa();
    ~TrustTestCa();
    TrustTestCa(const TrustTestCa&) = delete;
    TrustTestCa& operator=(const TrustTestCa&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace tw::test
