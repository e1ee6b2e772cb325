#pragma once

// A throwaway OpenSSH sshd on 127.0.0.1 for the SSH tests and benchmarks: its
// own folder, host key, configuration and free port; client keys generated
// on demand and authorised for the login user. The server runs as the user
// running the tests (root on CI, where a password-login user is also set up),
// so the "remote" tree is this machine's file system and tests check it with
// the standard library.
//
//     SshServer server;                        // started, ready for logins
//     SSHConnection c = server.connection();   // key login as the current user
//     server.drop_connections();               // kill every per-connection process
//
// Stopped by PID (with every process below it) when the object ends. Not
// thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loopback_ports.h"
#include "models/ssh_connection.h"
#include "temp_dir.h"
#include "tcp_proxy.h"

namespace tw::test {

enum class KeyKind { Ed25519, RsaPem, Ecdsa, Ed25519WithPassphrase };

struct SshServerOptions {
    // Every exec request answers "This service allows sftp connections only."
    bool sftp_only = false;
    // `find` on the server's PATH is a script that fails.
    bool without_gnu_find = false;
    // SFTP requests the server refuses (sftp-server's -P), e.g. "posix-rename".
    std::string denied_sftp_requests;
    // sshd's MaxSessions (channels per connection).
    int max_sessions = 10;
    // sshd logs every packet (LogLevel DEBUG3), keep-alives included.
    bool log_packets = false;
};

class SshServer {
public:
    explicit SshServer(SshServerOptions options = {});
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    int port() const noexcept { return port_; }
    pid_t pid() const noexcept { return pid_; }
    // The user that logs in by key: the one running the tests.
    const std::string& user() const noexcept { return user_; }
    // A folder for the test's own files beside the server's.
    const std::filesystem::path& dir() const noexcept { return dir_.path(); }

    // The private key of that kind, generated on first use and authorised.
    std::string client_key(KeyKind kind);
    static constexpr const char* KEY_PASSPHRASE = "correct horse";
    // A connection logging in as user() with the key of that kind.
    SSHConnection connection(KeyKind kind = KeyKind::Ed25519);
    // What sshd has logged so far.
    std::string log() const;
    // The server's host key as a known_hosts line for its port.
    std::string known_hosts_line() const;

    // SIGKILLs every process below the listener: each open connection drops
    // at once, while the server keeps accepting new ones. Use it on settled
    // connections (one that has run a command): sshd forks a login's session
    // process a moment after the client sees the login succeed, and a process
    // forked while the others die escapes.
    void drop_connections();
    // Stops and starts the server on the same port with the same keys.
    void restart();
    // How many connections (per-connection processes) are open now.
    int open_connections() const;

    // Root only: the local user for password logins, created once per
    // machine and given PASSWORD. False (with `why`) when not root.
    static bool ensure_password_user(std::string& why);
    static constexpr const char* PASSWORD_USER = "twtest";
    static constexpr const char* PASSWORD = "Tw-test-pass-1";

private:
    void write_config();
    void start();
    void stop() noexcept;

    SshServerOptions options_;
    TempDir dir_;
    std::string user_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Runs a program and waits; returns its exit status, its standard output in
// `out` when given. Throws when it cannot be started.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

// Removes the known_hosts lines of 127.0.0.1:`port` from the data folder's
// file (ports are reused between servers of one test process).
void forget_known_host(int port);

// Every process id whose parent is `pid`, recursively.
std::vector<pid_t> descendants_of(pid_t pid);

}  // namespace tw::test
