/*
 * Runs a throwaway FTP server for the transport tests, either a Python pyftpdlib script or vsftpd,
 * in a process group of its own under a fresh temporary folder whose "root" subfolder is what
 * clients see. The constructor picks the start path from the setup; each one leaves port_ set and
 * pid_ naming the live process. stop() and the destructor kill the whole group and remove the
 * folder. TLS setups share one set of openssl-made certificates per process, and TrustTestCa
 * points SSL_CERT_FILE at the trusted CA while it lives. vsftpd's protocol log feeds commands(),
 * while drop_sessions() signals the Python server.
 */
#include "ftp_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_ports.h"
#include "temp_dir.h"

#ifndef TW_FTP_SERVER_SCRIPT
#error "TW_FTP_SERVER_SCRIPT must name tests/transport/ftp_server.py"
#endif

namespace tw::test {

namespace fs = std::filesystem;

namespace {

// These are absolute paths because spawn uses execv, which does not search PATH. run() uses
// execvp, so "openssl", "useradd" and "chpasswd" are found by name.
constexpr const char* PYTHON = "/usr/bin/python3";  // Debian's, with python3-pyftpdlib
constexpr const char* VSFTPD = "/usr/sbin/vsftpd";
constexpr const char* VSFTPD_USER = "twftp";
constexpr const char* VSFTPD_PASSWORD = "Tw-ftp-pass1";

// Runs a command to its end; throws when it fails.
void run(const std::vector<std::string>& argv, const std::string& stdin_text = {}) {
    // O_CLOEXEC keeps the write end out of the executed command, so closing it here gives the
    // child end of input; chpasswd reads until then. Descriptor 0 itself survives exec because
    // dup2 clears the flag.
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        // The command's stdout is discarded so tool chatter stays out of test output; stderr is
        // left shared with the test.
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    // With no text the write end is closed at once, so the child meets end of input immediately.
    if (!stdin_text.empty()) {
        (void)!::write(in_pipe[1], stdin_text.data(), stdin_text.size());
    }
    ::close(in_pipe[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal and a nonzero exit both throw. The message names the program and its first
    // argument, as in "command failed: openssl req".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + argv.front() + " " + (argv.size() > 1 ? argv[1] : ""));
    }
}

// A folder under /tmp that other users may enter (vsftpd logs in as one).
fs::path open_temp_dir(const char* prefix) {
    // mkdtemp fills the six X's in place, so templ becomes the created path. Mode 0755 then lets
    // vsftpd's session, running as another user, enter and list it.
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    fs::permissions(templ, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    return templ;
}

// Starts `argv` in a process group of its own (so that stopping it reaches
// the sessions it forks), with its stdout on a pipe; stderr goes to `log`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, int& out_fd) {
    // The server's stdout comes back through this pipe; the Python script announces its port
    // there. The parent keeps the read end as out_fd until stop().
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // setpgid runs in both the child and the parent so the group exists whichever side runs first.
    // kill(-pid) in stop() then reaches the forked sessions.
    if (pid == 0) {
        ::setpgid(0, 0);
        // A test process that dies without stopping its server takes the
        // server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out_pipe[1], 1);
        // stderr goes to a truncated log that the start paths attach to their error messages.
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(out_pipe[1]);
    // The caller owns out_fd; stop() closes it.
    out_fd = out_pipe[0];
    return pid;
}

// One line of the server's stdout, waiting at most `seconds`.
std::string read_line(int fd, int seconds) {
    // Bytes are read one at a time so nothing past the newline is consumed, and a later read_line,
    // as in drop_sessions, starts exactly at the next line.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // The time left is recomputed on every pass, so the whole line must arrive within
        // `seconds`. A poll timeout or interruption loops back to the deadline check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("the FTP test server did not answer in time");
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        // A zero or negative result means the server exited or closed stdout before finishing a
        // line.
        if (n <= 0) {
            throw std::runtime_error("the FTP test server ended early");
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

// A file that cannot be opened yields an empty string, so error messages still build when no log
// exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void make_certificate(const fs::path& dir, const std::string& ca_name, const std::string& prefix) {
    const std::string ca_key = (dir / (prefix + "ca.key")).string();
    const std::string ca_pem = (dir / (prefix + "ca.pem")).string();
    const std::string key = (dir / (prefix + "server.key")).string();
    const std::string csr = (dir / (prefix + "server.csr")).string();
    const std::string pem = (dir / (prefix + "server.pem")).string();
    const std::string ext = (dir / (prefix + "ext.cnf")).string();
    // Elliptic-curve keys: made in milliseconds, where RSA keys cost every
    // test process most of a second.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         ca_key, "-out", ca_pem, "-days", "3", "-subj", "/CN=" + ca_name});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
         "-out", csr, "-subj", "/CN=localhost"});
    std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
    run({"openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
         "-days", "3", "-extfile", ext});
}

// The local account vsftpd logs in. Made once per machine; the lock keeps
// test processes running side by side from editing the user files at once.
void ensure_vsftpd_user() {
    // Adding an account and setting its password need root, so this fails at once with the reason
    // instead of at useradd.
    if (::geteuid() != 0) {
        throw std::runtime_error("vsftpd tests need root (vsftpd logs in a local user)");
    }
    // The lock spans the lookup, useradd and chpasswd, so two processes cannot both find the
    // account missing and both add it. It is released on success and on failure.
    const int lock = ::open("/tmp/tarnwick-ftp-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    try {
        if (::getpwnam(VSFTPD_USER) == nullptr) {
            run({"useradd", "-M", "-d", "/", "-s", "/bin/bash", VSFTPD_USER});
        }
        // The password is set on every call, so an existing account always matches the password
        // the tests use.
        run({"chpasswd"}, std::string(VSFTPD_USER) + ":" + VSFTPD_PASSWORD + "\n");
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
}

}  // namespace

// A function-local static builds the certificates once per process, on first use, for every server
// and TrustTestCa. dir is static too, so the capture-less lambda given to atexit can remove it.
const FtpCertificates& ftp_certificates() {
    static const FtpCertificates certificates = [] {
        static const fs::path dir = open_temp_dir("tarnwick-ftp-certs-");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        // The second chain is signed by a CA no client is given, for setups with
        // untrusted_certificate.
        make_certificate(dir, "Tarnwick Test CA", "");
        make_certificate(dir, "Nobody Trusts This CA", "rogue-");
        FtpCertificates c;
        c.ca = (dir / "ca.pem").string();
        c.cert = (dir / "server.pem").string();
        c.key = (dir / "server.key").string();
        c.rogue_cert = (dir / "rogue-server.pem").string();
        c.rogue_key = (dir / "rogue-server.key").string();
        return c;
    }();
    return certificates;
}

// work_ holds logs and config beside root_, so clients see only root_. If starting fails, the
// partial process is stopped and the folder removed here, because the destructor does not run for
// a constructor that throws.
FtpTestServer::FtpTestServer(FtpServerSetup setup) : setup_(std::move(setup)) {
    work_ = open_temp_dir("tarnwick-ftp-server-");
    root_ = work_ / "root";
    fs::create_directory(root_);
    try {
        if (setup_.kind == FtpServerSetup::Kind::Vsftpd) {
            start_vsftpd();
        } else {
            start_pyftpdlib();
        }
    } catch (...) {
        stop();
        std::error_code ec;
        fs::remove_all(work_, ec);
        throw;
    }
}

FtpTestServer::~FtpTestServer() {
    stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
}

// Each enabled setup flag becomes a command-line switch. TLS setups get the rogue pair when
// untrusted_certificate is set.
void FtpTestServer::start_pyftpdlib() {
    std::vector<std::string> argv = {PYTHON,      TW_FTP_SERVER_SCRIPT, "--root", root_.string(), "--user", user_,
                                     "--password", password_,           "--perm", setup_.perm};
    if (setup_.tls) {
        const FtpCertificates& c = ftp_certificates();
        argv.insert(argv.end(), {"--cert", setup_.untrusted_certificate ? c.rogue_cert : c.cert, "--key",
                                 setup_.untrusted_certificate ? c.rogue_key : c.key});
    }
    if (!setup_.mlsd) {
        argv.emplace_back("--no-mlsd");
    }
    if (!setup_.rename_over_existing) {
        argv.emplace_back("--no-rename-over");
    }
    if (setup_.hostile_names) {
        argv.emplace_back("--hostile-names");
    }
    if (setup_.tls13_only) {
        argv.emplace_back("--tls13-only");
    }
    if (setup_.stray_reply_on_refusal) {
        argv.emplace_back("--stray-reply-on-refusal");
    }
    // The first stdout line must be "PORT n": "PORT 40123" gives port_ 40123 from the text after
    // the five-character prefix. A timeout or early exit is reported together with the server log.
    pid_ = spawn(argv, work_ / "server.log", out_fd_);
    std::string line;
    try {
        line = read_line(out_fd_, 30);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + ": " + slurp(work_ / "server.log"));
    }
    if (line.rfind("PORT ", 0) != 0) {
        throw std::runtime_error("unexpected FTP test server output: " + line);
    }
    port_ = std::stoi(line.substr(5));
}

void FtpTestServer::start_vsftpd() {
    // vsftpd logs in a real local user, so root_ is chowned to that account to make it writable.
    // The account's name and password replace user_ and password_.
    ensure_vsftpd_user();
    user_ = VSFTPD_USER;
    password_ = VSFTPD_PASSWORD;
    const passwd* account = ::getpwnam(VSFTPD_USER);
    if (::chown(root_.c_str(), account->pw_uid, account->pw_gid) != 0) {
        throw std::runtime_error("chown of the vsftpd root failed");
    }
    // secure_chroot_dir must name an existing folder, so an empty one is made in work_.
    const fs::path empty = work_ / "empty";
    fs::create_directory(empty);
    const FtpCertificates* certificates = setup_.tls ? &ftp_certificates() : nullptr;

    // vsftpd cannot be told to pick a port, so take a free one and try again
    // should another process grab it first.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port and rewrites the config, up to five attempts.
        port_ = free_loopback_port();
        const fs::path conf = work_ / "vsftpd.conf";
        std::ofstream out(conf);
        // background=NO keeps pid_ on the server itself, use_localtime=NO keeps listed times in
        // UTC, and passive mode is bound to 127.0.0.1.
        out << "listen=YES\nlisten_ipv6=NO\nbackground=NO\nlisten_address=127.0.0.1\n"
            << "listen_port=" << port_ << "\n"
            << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
            << "local_root=" << root_.string() << "\n"
            << "chroot_local_user=YES\nallow_writeable_chroot=YES\n"
            << "secure_chroot_dir=" << empty.string() << "\n"
            << "use_localtime=NO\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
            << "pam_service_name=vsftpd\nconnect_from_port_20=NO\n"
            // Every command, one line each, for the tests that count them.
            << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
            << "vsftpd_log_file=" << (work_ / "protocol.log").string() << "\n"
            << "pasv_enable=YES\npasv_address=127.0.0.1\n";
        // With TLS, logins and data connections must both be encrypted, and each data connection
        // must reuse the control connection's TLS session.
        if (certificates != nullptr) {
            out << "ssl_enable=YES\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
                << "require_ssl_reuse=YES\nssl_ciphers=HIGH\n"
                << "rsa_cert_file=" << certificates->cert << "\n"
                << "rsa_private_key_file=" << certificates->key << "\n";
        } else {
            out << "ssl_enable=NO\n";
        }
        out.close();
        pid_ = spawn({VSFTPD, conf.string()}, work_ / "server.log", out_fd_);
        // The server counts as started once the port accepts within 15 seconds. An exit before
        // that is taken as a failed bind; either way, stop() clears the rest before the next
        // attempt.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (loopback_port_accepts(port_)) {
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // it could not bind: another port
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
    }
    // After five failed attempts the error carries the last server log.
    throw std::runtime_error("vsftpd did not start: " + slurp(work_ / "server.log"));
}

// These options drive a transport directly against this server, rooted at "/".
FtpOptions FtpTestServer::options() const {
    FtpOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.username = user_;
    o.password = password_;
    o.use_tls = setup_.tls;
    o.root = "/";
    return o;
}

// For vsftpd, every level from dir up to, but not including, root_ is chowned to the login account
// so the FTP user can write there.
fs::path FtpTestServer::make_dir(const std::string& relative) const {
    const fs::path dir = root_ / relative;
    fs::create_directories(dir);
    if (setup_.kind == FtpServerSetup::Kind::Vsftpd) {
        const passwd* account = ::getpwnam(VSFTPD_USER);
        for (fs::path p = dir; p != root_ && p.has_relative_path(); p = p.parent_path()) {
            if (::chown(p.c_str(), account->pw_uid, account->pw_gid) != 0) {
                throw std::runtime_error("chown failed: " + p.string());
            }
        }
    }
    return dir;
}

// The log is reread on every call, so the result holds every command since start; callers compare
// lengths to take only the later ones.
std::vector<std::string> FtpTestServer::commands() const {
    if (setup_.kind != FtpServerSetup::Kind::Vsftpd) {
        throw std::logic_error("commands() needs a vsftpd server");
    }
    // vsftpd writes: ... FTP command: Client "127.0.0.1", "STOR /a.txt"
    static constexpr std::string_view MARK = "FTP command: Client \"";
    std::vector<std::string> out;
    std::istringstream lines(slurp(work_ / "protocol.log"));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(MARK);
        if (at == std::string::npos) {
            continue;
        }
        const auto open = line.find("\", \"", at + MARK.size());
        if (open == std::string::npos || !line.ends_with('"')) {
            continue;
        }
        out.push_back(line.substr(open + 4, line.size() - open - 5));
    }
    return out;
}

void FtpTestServer::drop_sessions() {
    // Only the Python server handles SIGUSR1. Waiting for its "DROPPED" line keeps the caller from
    // going on before the script has acted on the signal.
    if (setup_.kind != FtpServerSetup::Kind::PyFtpdLib || pid_ <= 0) {
        throw std::logic_error("drop_sessions needs a running pyftpdlib server");
    }
    ::kill(pid_, SIGUSR1);
    const std::string line = read_line(out_fd_, 30);
    if (line.rfind("DROPPED ", 0) != 0) {
        throw std::runtime_error("unexpected FTP test server output: " + line);
    }
}

// This runs from the destructor and from the constructor's failure path. The negative pid reaches
// every process in the group, and waitpid reaps the server. A second call does nothing, since pid_
// and out_fd_ are reset.
void FtpTestServer::stop() noexcept {
    if (pid_ > 0) {
        // The server and every session process it forked share its group.
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
}

// Saves any existing SSL_CERT_FILE and points it at the test CA, so TLS clients that read the
// variable trust the test server; the destructor restores it or unsets it. This also builds the
// certificates if nothing has yet.
TrustTestCa::TrustTestCa() {
    if (const char* value = std::getenv("SSL_CERT_FILE")) {
        previous_ = value;
    }
    ::setenv("SSL_CERT_FILE", ftp_certificates().ca.c_str(), 1);
}

TrustTestCa::~TrustTestCa() {
    if (previous_) {
        ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

}  // namespace tw::test
