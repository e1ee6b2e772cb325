#pragma once

// One authenticated SSH connection made from a saved SSHConnection: host-key
// trust on first use, the configured authentication, remote commands, and
// (on demand) one SFTP channel. Shared by the SSH transport and the
// connection pool.
//
// Not thread-safe: libssh allows a session, its channels and its SFTP
// handles to be used by one thread at a time. Whoever shares a session
// between threads holds mutex() while using it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "models/ssh_connection.h"
#include "transport/ssh/sftp_client.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace tw {

// What a remote command left behind.
struct ExecResult {
    // The command's output was read to its end (it may still have failed;
    // see exit_status and err).
    bool completed = false;
    bool timed_out = false;
    std::string out;
    std::string err;
    // Known only for a command that completed.
    std::optional<int> exit_status;
    // Why the command could not be run or read, when it could not.
    std::string error;
};

// The known_hosts file of the data folder.
std::string known_hosts_path();

class SshSession {
public:
    // Connects, checks the host key and authenticates. Throws ConnectionError
    // (refused, unreachable, "Authentication failed", host key mismatch),
    // TimeoutError, or InvalidArgumentError for a key file that cannot be
    // loaded; the libssh message text is kept in each.
    explicit SshSession(const SSHConnection& connection);
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    // The session's SFTP channel, opened on first use. Throws ConnectionError,
    // also once the channel broke (the session is then finished).
    sftp::Client& sftp();

    // Runs `command`, reading its output until the command ends. `timeout_ms`
    // bounds each wait for more output. A command that times out is left to
    // itself: its channel is closed without asking for its exit status, which
    // would block until the command ends. At most `max_stderr` bytes of the
    // error output are kept. Never throws.
    ExecResult exec(const std::string& command, int timeout_ms, std::size_t max_stderr = 65536) noexcept;

    // A command started and not yet read. Dropping it unread closes its
    // channel (the command goes on by itself).
    class StartedCommand {
    public:
        StartedCommand() = default;
        StartedCommand(StartedCommand&& other) noexcept;
        StartedCommand& operator=(StartedCommand&&) = delete;
        ~StartedCommand();

    private:
        friend class SshSession;
        ssh_session_struct* session_ = nullptr;
        ssh_channel_struct* channel_ = nullptr;
        std::string error_;  // why it could not be started
    };
    // exec() in two halves, so that other requests on this session (opening
    // the SFTP channel, say) go on while the server starts the command's
    // shell, which alone can take a fifth of a second. Never throws.
    StartedCommand start(const std::string& command) noexcept;
    ExecResult finish(StartedCommand command, int timeout_ms, std::size_t max_stderr = 65536) noexcept;

    // Lets libssh take in whatever has arrived without waiting, then says
    // whether the connection is still up. A peer that closed the connection
    // is noticed here, before the next request is sent into the void.
    bool alive() noexcept;
    // Still connected and its SFTP channel (if any) unbroken, as far as is
    // known without reading from the network.
    bool usable() const noexcept;
    // Sends an SSH_MSG_IGNORE so that idle NAT entries and firewalls keep the
    // connection. False when the connection is gone.
    bool send_keepalive() noexcept;

    // Held by the thread that uses the session.
    std::mutex& mutex() noexcept { return mutex_; }
    // The libssh session, for more channels on the same connection.
    ssh_session_struct* raw() const noexcept { return session_; }

private:
    void configure(const SSHConnection& connection);
    void verify_host_key(const SSHConnection& connection);
    void authenticate(const SSHConnection& connection);

    ssh_session_struct* session_ = nullptr;
    const int timeout_ms_;
    std::unique_ptr<sftp::Client> sftp_;
    std::mutex mutex_;
};

}  // namespace tw
