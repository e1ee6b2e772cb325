#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "models/ssh_connection.h"
#include "transport/ssh/ssh_session.h"

namespace tw {

// The SSH sessions of one SSH transport, each with its SFTP channel, lent to
// one operation at a time: an operation checks a session out of the idle
// list (or opens one) and gives it back when it ends, so each concurrent
// operation has a session of its own. libssh allows one thread at a time per
// session, and with a session each the workers never wait for each other
// (measured: bench/ssh_session_design.cpp). Also here: rebuilding a dropped
// connection, the liveness probe before an idle session is lent out, the
// keep-alive of idle sessions and the server's clock offset, measured on
// every new connection.
//
// Unlike SSHConnectionPool, which shares one session per saved connection
// across the program, these sessions belong to one transport and are closed
// with it.
//
// Thread-safe. The pool lock guards only the connected flag, the idle list,
// the session count and cap, and the generation; a session's own mutex is
// held by whoever uses it (the lease holder, or the keep-alive thread for the
// moment of its ping). The lock is never held across network I/O.
class SshChannels {
public:
    // One SSH session with its SFTP channel. Used by one operation at a
    // time: it lives in the idle list, or in the one Lease that holds it.
    struct Channel {
        Channel(std::unique_ptr<SshSession> s, std::uint64_t g) : session(std::move(s)), generation(g) {}
        std::unique_ptr<SshSession> session;
        // The connection it belongs to; sessions of an earlier one are
        // dropped when given back.
        const std::uint64_t generation;
        std::atomic<double> last_used{0.0};
        sftp::Client& sftp() const { return session->sftp(); }
        // A command started with the connection, for whoever leases the
        // session first and wants exactly that command's answer (see
        // take_early()).
        struct Early {
            std::string command;
            SshSession::StartedCommand started;
            double started_at = 0;
            // Already read, when the connection had to (see _connect_fresh).
            std::optional<ExecResult> result;
        };
        std::optional<Early> early;
        // The answer of `command` when it was started with the connection
        // less than EARLY_MAX_AGE seconds ago, read to its end; nullopt
        // otherwise. Whatever else was started is dropped.
        std::optional<ExecResult> take_early(const std::string& command, int timeout_ms);
    };
    static constexpr double EARLY_MAX_AGE = 30.0;

    // A session checked out for one operation (or one open stream); nobody
    // else can reach it until the lease ends and gives it back, so the lease
    // may even end on another thread than the one that took it. The pool
    // must outlive its leases.
    class Lease {
    public:
        Lease(SshChannels& owner, std::shared_ptr<Channel> channel) : owner_(&owner), channel_(std::move(channel)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Channel& operator*() const noexcept { return *channel_; }
        SshSession& session() const noexcept { return *channel_->session; }
        sftp::Client& sftp() const { return channel_->session->sftp(); }
        // The session is not to be used again.
        void discard() noexcept { discard_ = true; }

    private:
        SshChannels* owner_;
        std::shared_ptr<Channel> channel_;
        bool discard_ = false;
    };

    // How often the liveness probe may run, shared by all threads: before an
    // idle session is lent out once the interval has passed, one SFTP round
    // trip shows whether the server still answers (a hung server keeps the
    // connection open and would stall the operation for its time-out).
    static constexpr double PROBE_INTERVAL_SEC = 30.0;

    explicit SshChannels(SSHConnection connection);
    // Closes every idle session and stops the keep-alive thread.
    ~SshChannels();
    SshChannels(const SshChannels&) = delete;
    SshChannels& operator=(const SshChannels&) = delete;

    // Opens the first session (host key, authentication, SFTP channel, clock
    // offset) and drops the sessions of an earlier connection. Starts the
    // keep-alive thread when the connection asks for one. Throws the SSH
    // layer's errors. `early_command`, when given, starts on that session
    // beside the rest and waits there for Channel::take_early().
    void connect(const std::string& early_command = {});
    // Drops the idle sessions; sessions out on lease are dropped when they
    // come back. Whether it was connected. Never throws.
    bool disconnect() noexcept;

    // A live session for one operation: an idle one when there is one, else
    // a new one; rebuilds the connection when it dropped and auto_reconnect
    // allows. When the server refuses another login, the sessions there are
    // are shared (waiting up to the connect time-out for one to come back).
    // Throws ConnectionError, or TimeoutError from that wait.
    Lease lease();

    // Server clock minus local clock, seconds; 0 until measured.
    double time_offset() const noexcept { return time_offset_.load(); }
    // Tests shorten it rather than wait.
    void set_probe_interval(double seconds) noexcept { probe_interval_ = seconds; }

private:
    void _give_back(std::shared_ptr<Channel> channel, bool reusable) noexcept;
    std::shared_ptr<Channel> _open_channel(std::uint64_t generation);
    // A new connection: session, SFTP channel and the clock offset.
    std::shared_ptr<Channel> _connect_fresh(const std::string& early_command = {});
    std::shared_ptr<Channel> _reconnect(std::uint64_t seen_generation);
    bool _probe_due() const noexcept;
    // From the answer of `date +%s.%N`, sent at local time `sent`.
    void _take_time_offset(const ExecResult& r, double sent);
    void _keepalive_loop(std::stop_token stop);

    // Constant after construction.
    const SSHConnection connection_;

    // The pool lock: guarded by it are the connected flag, the idle sessions,
    // the session count and cap, and the generation (bumped by every connect
    // and disconnect, so that sessions of an earlier connection are not
    // reused).
    mutable std::mutex lock_;
    bool connected_ = false;
    std::uint64_t generation_ = 0;
    std::vector<std::shared_ptr<Channel>> idle_;
    // Sessions of the current connection (idle, lent or being opened), and
    // how many the server lets us have: lowered to what we have when it
    // refuses another login.
    std::size_t sessions_ = 0;
    std::size_t session_cap_ = SIZE_MAX;
    std::condition_variable idle_returned_;

    // Started by connect(), stopped by disconnect(); only those two touch it.
    std::jthread keepalive_;
    std::condition_variable_any keepalive_wake_;

    // Only one thread rebuilds a dropped connection; the others wait here
    // and then use what it built.
    std::mutex reconnect_mutex_;

    std::atomic<double> time_offset_{0.0};
    std::atomic<double> last_probe_{0.0};
    std::atomic<double> probe_interval_{PROBE_INTERVAL_SEC};
};

}  // namespace tw
