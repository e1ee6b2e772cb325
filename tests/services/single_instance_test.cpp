/*
 * Tests SingleInstanceGuard across processes. A guard is refused while another process holds the
 * lock file, and it can be taken once that process exits or is killed, or once the holder releases
 * or destroys its guard. When the lock file cannot be created, acquire still returns true without
 * holding anything. OtherInstance forks a child that takes a guard and reports the result over one
 * pipe. The child then blocks on a second pipe until the parent closes its end, so the test
 * decides when the holder goes away.
 */
#include "services/single_instance.h"

#include <csignal>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"

namespace tw {
namespace {

// Another process that takes the guard, reports whether it got it and then
// holds on until it is told to end. It ends with _exit while the guard is
// still in scope, so only the system can give the lock back.
class OtherInstance {
public:
    explicit OtherInstance(const std::string& lock_file) {
        // ready carries one byte from child to parent. Nothing is written to stop: closing the
        // parent's end makes the child's read return end-of-file.
        int ready[2];
        int stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            SingleInstanceGuard guard(lock_file);
            const char got = guard.acquire() ? '1' : '0';
            (void)!::write(ready[1], &got, 1);
            char ignored;
            (void)!::read(stop[0], &ignored, 1);  // returns when the test closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_fd_ = stop[1];
        char got = '?';
        (void)!::read(ready[0], &got, 1);
        ::close(ready[0]);
        // If the child dies before writing, the read gets nothing, got stays '?', and the result
        // counts as not acquired.
        acquired_ = got == '1';
    }
    // Kills a child still running, so a failed assertion never leaves a child blocked on its read.
    ~OtherInstance() {
        if (pid_ > 0) {
            end(SIGKILL);
        }
    }
    // Copies would close the same descriptor and wait for the same child twice.
    OtherInstance(const OtherInstance&) = delete;
    OtherInstance& operator=(const OtherInstance&) = delete;

    bool acquired() const { return acquired_; }
    pid_t pid() const { return pid_; }

    // 0: lets it exit normally; otherwise kills it with `signal`. Waits for it.
    void end(int signal) {
        // The signal is sent before the pipe is closed, so a killed child never reaches its normal
        // _exit.
        if (signal != 0) {
            ::kill(pid_, signal);
        }
        ::close(stop_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marks the child as ended so the destructor does not end it again.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stop_fd_ = -1;
    bool acquired_ = false;
};

struct EndCase {
    const char* name;
    // 0 makes the first instance exit normally; SIGKILL kills it.
    int signal;
};

class SingleInstanceEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(SingleInstanceEndTest, TakenOnlyAfterTheFirstInstanceEnds) {
    test::TempDir tmp;
    const std::string lock_file = tmp / "data/instance.lock";
    OtherInstance first(lock_file);
    ASSERT_TRUE(first.acquired());
    // The lock file holds the holder's process id as text.
    EXPECT_EQ(test::read_text(lock_file), std::to_string(first.pid()));

    {
        test::LogCapture logs("services.single_instance");
        SingleInstanceGuard second(lock_file);
        EXPECT_FALSE(second.acquire());
        EXPECT_FALSE(second.held());
        EXPECT_EQ(logs.at(spdlog::level::info), std::vector<std::string>{"이미 실행 중인 인스턴스 감지 (파일 락)"});
    }
    EXPECT_EQ(test::read_text(lock_file), std::to_string(first.pid())) << "a refused start leaves the file alone";

    first.end(GetParam().signal);
    SingleInstanceGuard next(lock_file);
    EXPECT_TRUE(next.acquire());
    EXPECT_TRUE(next.held());
    // The new holder rewrites the file with its own process id.
    EXPECT_EQ(test::read_text(lock_file), std::to_string(::getpid()));
}

INSTANTIATE_TEST_SUITE_P(HowItEnds, SingleInstanceEndTest,
                         ::testing::Values(EndCase{"Exits", 0}, EndCase{"IsKilled", SIGKILL}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SingleInstanceTest, ReleaseAndDestructionGiveTheGuardUp) {
    test::TempDir tmp;
    const std::string lock_file = tmp / "instance.lock";
    {
        SingleInstanceGuard guard(lock_file);
        ASSERT_TRUE(guard.acquire());
        EXPECT_TRUE(guard.acquire()) << "a second call while holding it keeps it";
        // The temporary child is started, checked and killed within this one expression.
        EXPECT_FALSE(OtherInstance(lock_file).acquired());

        guard.release();
        EXPECT_FALSE(guard.held());
        EXPECT_TRUE(OtherInstance(lock_file).acquired());

        ASSERT_TRUE(guard.acquire());
        EXPECT_FALSE(OtherInstance(lock_file).acquired());
    }
    // Leaving the scope destroys the guard, which gives the lock up.
    EXPECT_TRUE(OtherInstance(lock_file).acquired());
}

TEST(SingleInstanceTest, FailsOpenWhenTheLockFileCannotBeMade) {
    test::TempDir tmp;
    // A regular file where a folder is needed makes creating the lock path fail with ENOTDIR.
    test::write_text(tmp / "occupied", "a file where the folder should be");
    test::LogCapture logs("services.single_instance");
    SingleInstanceGuard guard(tmp / "occupied/sub/instance.lock");

    EXPECT_TRUE(guard.acquire());
    EXPECT_FALSE(guard.held());
    const std::vector<std::string> warnings = logs.at(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind(prefix, 0) == 0 checks that the warning starts with the prefix; any detail after it is
    // free.
    EXPECT_EQ(warnings[0].rfind("파일 락 실패, 실행 허용: [Errno 20] Not a directory", 0), 0u) << warnings[0];
}

}  // namespace
}  // namespace tw
