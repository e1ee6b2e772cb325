#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "models/ssh_connection.h"

namespace tw {

class SshSession;

// One pooled connection. The session is shared with whoever acquired it;
// holders lock SshSession::mutex() while they use it.
struct PoolEntry {
    std::shared_ptr<SshSession> client;
    SSHConnection connection;
    int ref_count = 0;
    std::optional<double> idle_since;  // seconds since the epoch; unset while held
    double created_at = 0.0;
};

struct PoolStatus {
    std::string id;
    std::string name;
    std::string hostname;
    bool active = false;
    int ref_count = 0;
    double idle_seconds = 0.0;
};

// A process-wide pool of authenticated SSH connections keyed by saved
// connection id, for the parts of the desktop program that talk to a saved
// server outside of a run: the remote folder browser and the SSH connection
// page share one connection per server through it, so that browsing and
// testing do not log in again for every click. Runs do not use it: each
// SSHTransport keeps sessions of its own (SshChannels), one per concurrent
// worker, and closes them when the run ends. A released connection stays open for reuse until it has
// been idle for IDLE_TIMEOUT; a clean-up thread (started with the first
// connection, ended when the pool is empty or reset) closes it between 300
// and 360 seconds after its release. The clean-up thread is stopped and
// joined by reset() or by the pool's destruction and never keeps the process
// from ending.
//
// Thread-safe: every map access happens under the pool lock. A connection is
// made while the lock is held, so a slow server delays other callers for up
// to its connect time-out.
class SSHConnectionPool {
public:
    static constexpr double IDLE_TIMEOUT = 300.0;
    // How often the clean-up thread looks for idle connections.
    static constexpr double SWEEP_INTERVAL = 60.0;

    // The single instance, created on first use.
    static std::shared_ptr<SSHConnectionPool> instance();
    // Stops the clean-up thread, closes every connection and forgets the
    // instance, so that the next instance() is a fresh, empty pool.
    static void reset();

    ~SSHConnectionPool();
    SSHConnectionPool(const SSHConnectionPool&) = delete;
    SSHConnectionPool& operator=(const SSHConnectionPool&) = delete;

    // The pooled connection for conn.id, alive (a dead one is replaced).
    // Throws the connection errors of SshSession.
    std::shared_ptr<SshSession> acquire(const SSHConnection& conn);
    // Ids without an entry are ignored; the count never goes below 0.
    void release(const SSHConnection& conn);
    // Closes the connection whatever its count.
    void disconnect(const std::string& conn_id);
    void disconnect_all();
    std::vector<PoolStatus> get_status();

    // The clean-up thread's work, one sweep at the given time (tests drive
    // it with a time of their choosing instead of waiting minutes).
    void sweep(double now);

private:
    SSHConnectionPool() = default;
    void _cleanup_loop(std::stop_token stop);
    void _stop_cleanup();

    std::mutex lock_;
    std::map<std::string, PoolEntry> entries_;  // guarded by lock_
    bool cleanup_running_ = false;              // guarded by lock_
    std::jthread cleanup_;
    std::condition_variable_any wake_;
};

}  // namespace tw
