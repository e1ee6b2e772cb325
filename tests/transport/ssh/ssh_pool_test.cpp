// The process-wide pool of SSH connections against a real OpenSSH server.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sshd_harness.h"
#include "transport/ssh/connection_pool.h"
#include "transport/ssh/ssh_session.h"

namespace tw::test {
namespace {

// Wall-clock seconds since the epoch as a double, the scale `sweep` takes; tests add an offset to
// it to stand in for time passing without waiting.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Holders share one session, so the command runs under the session's own mutex; echo's trailing
// line feed stays in the returned output.
std::string run_echo(SshSession& session) {
    std::lock_guard lock(session.mutex());
    return session.exec("echo pooled", 10000).out;
}

// The pool is process-wide, so it is reset before and after each test; no entry or log line
// carries over between tests.
class SshPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        SSHConnectionPool::reset();
        connection = server.connection();
        // This name appears in the pool's status and in every log line the tests compare.
        connection.name = "풀 테스트";
    }
    void TearDown() override { SSHConnectionPool::reset(); }

    SshServer server;
    SSHConnection connection;
};

TEST_F(SshPoolTest, HoldersShareOneConnectionThatIdlesAfterTheLastRelease) {
    auto pool = SSHConnectionPool::instance();
    EXPECT_EQ(SSHConnectionPool::instance(), pool) << "one pool per process";
    LogCapture logs("transport.ssh.connection_pool");
    const auto first = pool->acquire(connection);
    const auto second = pool->acquire(connection);
    // Two acquires of the same connection return the same session, counted twice rather than
    // opened twice.
    EXPECT_EQ(first, second);
    EXPECT_EQ(run_echo(*first), "pooled\n");
    ASSERT_EQ(pool->get_status().size(), 1u);
    PoolStatus status = pool->get_status()[0];
    EXPECT_EQ(status.id, connection.id);
    EXPECT_EQ(status.name, "풀 테스트");
    EXPECT_EQ(status.hostname, "127.0.0.1");
    EXPECT_TRUE(status.active);
    EXPECT_EQ(status.ref_count, 2);
    // A held entry reports no idle time at all.
    EXPECT_EQ(status.idle_seconds, 0.0);

    // Three releases for two acquires: the extra one must leave the count at zero, not negative.
    pool->release(connection);
    pool->release(connection);
    pool->release(connection);
    status = pool->get_status()[0];
    EXPECT_EQ(status.ref_count, 0) << "never below zero";
    EXPECT_GE(status.idle_seconds, 0.0);
    EXPECT_EQ(logs.at(spdlog::level::info), std::vector<std::string>{"SSH 풀: 새 연결 생성 [풀 테스트]"});
    EXPECT_EQ(logs.at(spdlog::level::debug)[0], "SSH 풀: 기존 연결 재사용 [풀 테스트] ref=2");

    // The clean-up closes what has been idle for longer than the time-out,
    // and only that.
    pool->sweep(now_seconds() + 10);
    EXPECT_EQ(pool->get_status().size(), 1u);
    // Only a sweep time past IDLE_TIMEOUT closes the released entry; ten seconds was not enough.
    pool->sweep(now_seconds() + SSHConnectionPool::IDLE_TIMEOUT + 1);
    EXPECT_TRUE(pool->get_status().empty());
    EXPECT_EQ(logs.at(spdlog::level::info).back(), "SSH 풀: idle 타임아웃 [풀 테스트]");
}

TEST_F(SshPoolTest, HeldConnectionsOutliveTheIdleTimeOutAndForcedDisconnectsDoNot) {
    auto pool = SSHConnectionPool::instance();
    const auto held = pool->acquire(connection);
    // Even ten time-outs later, an entry with a holder is kept.
    pool->sweep(now_seconds() + 10 * SSHConnectionPool::IDLE_TIMEOUT);
    ASSERT_EQ(pool->get_status().size(), 1u);
    // A forced disconnect removes the entry even while it is still held.
    pool->disconnect(connection.id);
    EXPECT_TRUE(pool->get_status().empty());
    pool->release(connection);  // an id without an entry is ignored
    EXPECT_TRUE(pool->get_status().empty());
}

TEST_F(SshPoolTest, AConnectionTheServerDroppedIsReplaced) {
    auto pool = SSHConnectionPool::instance();
    const auto before = pool->acquire(connection);
    EXPECT_EQ(run_echo(*before), "pooled\n");
    pool->release(connection);
    // The pool's entry still exists but its server side is gone, so the next acquire must detect
    // it, log the removal first, then open a new connection.
    server.drop_connections();
    LogCapture logs("transport.ssh.connection_pool");
    const auto after = pool->acquire(connection);
    EXPECT_NE(after, before);
    EXPECT_EQ(run_echo(*after), "pooled\n");
    EXPECT_EQ(logs.at(spdlog::level::info),
              (std::vector<std::string>{"SSH 풀: 죽은 연결 제거 [풀 테스트]", "SSH 풀: 새 연결 생성 [풀 테스트]"}));
}

TEST_F(SshPoolTest, ResetClosesEverythingAndStartsAFreshPool) {
    auto pool = SSHConnectionPool::instance();
    pool->acquire(connection);
    SSHConnection second = connection;
    second.id = "second";
    // A different id to the same server is a separate entry and a separate server connection.
    pool->acquire(second);
    ASSERT_EQ(server.open_connections(), 2);

    // The old pool handle stays callable and reports nothing once reset.
    SSHConnectionPool::reset();
    EXPECT_TRUE(pool->get_status().empty());
    const auto fresh = SSHConnectionPool::instance();
    EXPECT_NE(fresh, pool);
    EXPECT_TRUE(fresh->get_status().empty());
    // The server sees both connections end (it takes a moment to notice).
    for (int i = 0; i < 500 && server.open_connections() > 0; ++i) {
        // Polls for up to 500 × 10 ms, about five seconds, for the server to notice both closes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server.open_connections(), 0);
}

}  // namespace
}  // namespace tw::test
