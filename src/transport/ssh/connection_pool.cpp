/*
 * Keeps one shared SshSession per saved connection id in entries_, guarded by lock_, and hands it
 * out with a reference count so that browsing and testing reuse a logged-in session. acquire
 * reuses a live entry or connects a new one, and starts the clean-up thread when none is running.
 * release lowers the count and starts the idle clock at zero. The thread calls sweep every
 * SWEEP_INTERVAL, and sweep erases entries idle longer than IDLE_TIMEOUT. The thread ends by
 * itself once a sweep leaves the map empty, and the next acquire joins it and starts a fresh one;
 * instance and reset guard the process-wide pool with a mutex of their own.
 */
#include "transport/ssh/connection_pool.h"

#include <chrono>

#include "transport/ssh/ssh_session.h"
#include "utils/log.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    // A function-local static, so the logger is looked up once, on the first call, with
    // thread-safe initialisation.
    static const auto instance = log::get("transport.ssh.connection_pool");
    return instance;
}

// Wall-clock seconds since the epoch as a double, the unit of idle_since, created_at and sweep's
// `now`.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::mutex& instance_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<SSHConnectionPool>& instance_slot() {
    static std::shared_ptr<SSHConnectionPool> slot;
    return slot;
}

// A session somebody is using right now counts as alive: only its user may
// touch it.
bool session_active(SshSession& session) {
    // try_to_lock never blocks. If another thread holds the session mutex, the session is in use
    // and is reported alive without being touched. Otherwise alive() is asked while this lock
    // keeps any holder out.
    std::unique_lock lock(session.mutex(), std::try_to_lock);
    return !lock.owns_lock() || session.alive();
}

// Falls back to display_name() when the saved name is empty, for log lines and status rows.
std::string name_of(const SSHConnection& c) { return c.name.empty() ? c.display_name() : c.name; }

}  // namespace

std::shared_ptr<SSHConnectionPool> SSHConnectionPool::instance() {
    std::lock_guard lock(instance_mutex());
    auto& slot = instance_slot();
    if (!slot) {
        // Built with new rather than make_shared because the constructor is private.
        slot.reset(new SSHConnectionPool());
    }
    return slot;
}

void SSHConnectionPool::reset() {
    std::shared_ptr<SSHConnectionPool> pool;
    {
        std::lock_guard lock(instance_mutex());
        // The pool is taken out under the instance mutex but disconnected after the mutex is
        // released, so joining the clean-up thread does not hold up instance() callers. Callers
        // that still hold the old shared_ptr keep that object alive.
        pool = std::move(instance_slot());
        instance_slot().reset();
    }
    if (pool) {
        pool->disconnect_all();
    }
}

SSHConnectionPool::~SSHConnectionPool() { _stop_cleanup(); }

void SSHConnectionPool::_stop_cleanup() {
    if (cleanup_.joinable()) {
        cleanup_.request_stop();
        wake_.notify_all();
        cleanup_.join();
    }
}

// Closing an entry drops the pool's share of the session; a holder that
// still has it (after a forced disconnect) keeps it until it lets go, since
// only the thread using a libssh session may touch it.
std::shared_ptr<SshSession> SSHConnectionPool::acquire(const SSHConnection& conn) {
    std::lock_guard lock(lock_);
    if (const auto it = entries_.find(conn.id); it != entries_.end()) {
        // An entry counts only when its session exists and session_active confirms it; otherwise
        // it falls through to be replaced.
        if (it->second.client && session_active(*it->second.client)) {
            PoolEntry& entry = it->second;
            ++entry.ref_count;
            entry.idle_since.reset();
            logger()->debug("SSH 풀: 기존 연결 재사용 [{}] ref={}", name_of(conn), entry.ref_count);
            return entry.client;
        }
        // Erasing drops only the pool's share of a dead session; a holder that still has it keeps
        // it until it lets go.
        entries_.erase(it);
        logger()->info("SSH 풀: 죽은 연결 제거 [{}]", name_of(conn));
    }
    PoolEntry entry;
    // The session is built, and per the header connects, while lock_ is held. If it throws, the
    // local entry is dropped and the map is left as it was.
    entry.client = std::make_shared<SshSession>(conn);
    entry.connection = conn;
    entry.ref_count = 1;
    entry.created_at = now_seconds();
    auto client = entry.client;
    entries_[conn.id] = std::move(entry);
    logger()->info("SSH 풀: 새 연결 생성 [{}]", name_of(conn));
    // cleanup_running_ is false before the first start and after the thread has cleared it on its
    // way out. That thread may still be joinable, so it is joined before a new one takes its
    // place.
    if (!cleanup_running_) {
        if (cleanup_.joinable()) {
            // The previous thread marked itself finished and holds no lock.
            cleanup_.join();
        }
        cleanup_running_ = true;
        cleanup_ = std::jthread([this](std::stop_token stop) { _cleanup_loop(stop); });
    }
    return client;
}

void SSHConnectionPool::release(const SSHConnection& conn) {
    std::lock_guard lock(lock_);
    const auto it = entries_.find(conn.id);
    if (it == entries_.end()) {
        return;
    }
    PoolEntry& entry = it->second;
    // std::max keeps extra release calls from pushing the count below zero.
    entry.ref_count = std::max(0, entry.ref_count - 1);
    if (entry.ref_count == 0) {
        // Only the step to zero starts the idle clock; acquire clears it again on reuse.
        entry.idle_since = now_seconds();
    }
    logger()->debug("SSH 풀: 연결 반환 [{}] ref={}", name_of(conn), entry.ref_count);
}

void SSHConnectionPool::disconnect(const std::string& conn_id) {
    std::lock_guard lock(lock_);
    const auto it = entries_.find(conn_id);
    if (it == entries_.end()) {
        return;
    }
    const std::string name = name_of(it->second.connection);
    // The entry goes whatever its count; holders keep their share of the session as described
    // above acquire.
    entries_.erase(it);
    logger()->info("SSH 풀: 강제 해제 [{}]", name);
}

void SSHConnectionPool::disconnect_all() {
    // Stop is requested before lock_ is taken, so a waiting clean-up thread leaves its wait
    // instead of starting another sweep.
    if (cleanup_.joinable()) {
        cleanup_.request_stop();
        wake_.notify_all();
    }
    {
        std::lock_guard lock(lock_);
        entries_.clear();
    }
    logger()->info("SSH 풀: 전체 해제");
    // Joined outside lock_, because the thread takes lock_ on its way out and would otherwise
    // never finish.
    _stop_cleanup();
    std::lock_guard lock(lock_);
    // Cleared so that the next acquire starts a new clean-up thread.
    cleanup_running_ = false;
}

std::vector<PoolStatus> SSHConnectionPool::get_status() {
    std::lock_guard lock(lock_);
    const double now = now_seconds();
    std::vector<PoolStatus> out;
    for (const auto& [id, entry] : entries_) {
        PoolStatus s;
        s.id = id;
        s.name = name_of(entry.connection);
        s.hostname = entry.connection.hostname;
        s.active = entry.client && session_active(*entry.client);
        s.ref_count = entry.ref_count;
        // Entries still held have no idle_since and report 0 idle seconds.
        s.idle_seconds = entry.idle_since ? now - *entry.idle_since : 0.0;
        out.push_back(std::move(s));
    }
    return out;
}

void SSHConnectionPool::sweep(double now) {
    std::lock_guard lock(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const PoolEntry& entry = it->second;
        // Held entries are never swept. The comparison is strict: an entry released at 1000 is
        // kept by a sweep at 1300 and erased by one at 1301 (301 > 300).
        if (entry.ref_count == 0 && entry.idle_since && now - *entry.idle_since > IDLE_TIMEOUT) {
            logger()->info("SSH 풀: idle 타임아웃 [{}]", name_of(entry.connection));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void SSHConnectionPool::_cleanup_loop(std::stop_token stop) {
    // The local mutex exists only to satisfy condition_variable_any. The predicate is always
    // false, so the wait ends only on timeout or on a stop request. Pool state is still read under
    // lock_.
    std::mutex wait_mutex;
    std::unique_lock wait_lock(wait_mutex);
    while (!stop.stop_requested()) {
        wake_.wait_for(wait_lock, stop, std::chrono::duration<double>(SWEEP_INTERVAL), [] { return false; });
        if (stop.stop_requested()) {
            break;
        }
        sweep(now_seconds());
        std::lock_guard lock(lock_);
        // The flag is cleared under the same lock that acquire checks, so an acquire that sees it
        // false knows this thread is returning and can join it.
        if (entries_.empty()) {
            cleanup_running_ = false;
            return;
        }
    }
    // A stopped loop also clears the flag, so that a later acquire starts a new thread.
    std::lock_guard lock(lock_);
    cleanup_running_ = false;
}

}  // namespace tw
