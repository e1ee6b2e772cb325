/*
 * Tests how error texts and error kinds are sorted into fatal, lock and transient failures, and
 * how with_retry loops over each. The RetryTest fixture attaches a ring-buffer log sink at debug
 * level and swaps the policy's sleep for a recorder. Each case can therefore check the number of
 * calls, the seconds it would have waited and the exact lines the engine logged, without real
 * delays. The tests are tables run in loops, and each case resets the log and the recorded waits
 * before it runs.
 */
#include "core/retry_engine.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/error_messages.h"
#include "faulty_transport.h"
#include "temp_dir.h"
#include "transport/local.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

using spdlog::level::level_enum;
using LogLine = std::pair<level_enum, std::string>;

// RESET matches no pattern and is retried as transient; LOCKED matches the lock pattern (see the
// classification table), so the two constants drive the retry and lock loops.
constexpr const char* RESET = "[Errno 104] Connection reset by peer";
constexpr const char* LOCKED =
    "[WinError 32] The process cannot access the file because it is being used by another process: 'a.txt'";

// An error that remembers which call threw it, to tell the last one apart.
class AttemptError : public std::runtime_error {
public:
    // The call number lets a failing case prove that the rethrown error came from the last call,
    // since every failure text in a case may be identical.
    AttemptError(const std::string& text, int call) : std::runtime_error(text), call(call) {}
    int call;
};

// Sees the retry engine's log lines (debug included) and records the waits
// instead of sleeping.
class RetryTest : public ::testing::Test {
protected:
    // Debug level is needed because a fatal failure is logged only at debug. The recorder makes
    // waits_ hold each requested delay in seconds instead of sleeping.
    void SetUp() override {
        log::add_sink(sink_);
        log::set_level(level_enum::debug);
        policy_.sleep = [this](double seconds) { waits_.push_back(seconds); };
    }
    // Sets the level back to info and detaches the sink, so later tests no longer write into this
    // fixture's buffer.
    void TearDown() override {
        log::set_level(level_enum::info);
        log::remove_sink(sink_);
    }

    // Forgets the lines logged so far.
    void restart_log() {
        // The old sink is detached before a fresh 100-entry one is attached, so lines logged
        // earlier disappear and no stale sink keeps receiving messages.
        log::remove_sink(sink_);
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
        log::add_sink(sink_);
    }

    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        // last_raw yields at most the 100 most recent messages, which is ample for the longest
        // case (six lines). The logger-name filter keeps lines from other loggers out of the
        // comparison.
        for (const auto& msg : sink_->last_raw()) {
            if (msg.logger_name == "core.retry_engine") {
                out.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
            }
        }
        return out;
    }

    // Created with the fixture so that SetUp has a sink to attach.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    RetryPolicy policy_;
    std::vector<double> waits_;
};

// The two predicates are independent. "Disk QUOTA exceeded" shows that matching ignores case, the
// Errno 13 text that says LOCKED is both fatal and a lock, and the empty text is neither.
TEST(RetryPatternsTest, ClassifiesByCaseInsensitiveSubstring) {
    struct Case {
        const char* text;
        bool fatal;
        bool lock;
    };
    const Case cases[] = {
        {"[Errno 2] No such file or directory: 'x'", true, false},
        {"Disk QUOTA exceeded", true, false},
        {"SSH: AUTHENTICATION FAILED.", true, false},
        {"Object not found", true, false},
        {LOCKED, false, true},
        {"[WinError 33] The process cannot access the file", false, true},
        {"[Errno 16] Device or resource busy", false, true},
        {"Access denied", false, true},
        // Windows says "Access is denied", which is not the lock pattern.
        {"[WinError 5] Access is denied", false, false},
        {"[Errno 13] Permission denied: file is LOCKED", true, true},
        {RESET, false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // Both predicates are checked for every text, and the text is streamed so a failing row
        // names itself.
        EXPECT_EQ(is_fatal_error(c.text), c.fatal) << c.text;
        EXPECT_EQ(is_lock_error(c.text), c.lock) << c.text;
    }
}

// Worked numbers from the table: the default policy makes 3 attempts with waits doubling 2.0 then
// 4.0. A lock wait is a fixed 5.0 seconds, counted against 6. A fatal text stops after 1 call with
// only a debug line.
TEST_F(RetryTest, FollowsTheLoopsForEachKindOfFailure) {
    struct Case {
        const char* name;
        std::vector<std::string> failures;  // thrown by the first calls, in order
        bool then_succeeds;
        RetryPolicy numbers;
        int calls;
        std::vector<double> waits;
        std::vector<LogLine> log;
    };
    // With 6 attempts and a 5.0-second ceiling the doubling goes 2.0, 4.0, then 8.0 cut to 5.0,
    // and stays at 5.0. That gives five waits for five failures before the sixth call succeeds.
    RetryPolicy capped;
    capped.max_retries = 6;
    capped.max_delay = 5.0;
    const std::string reset = RESET;
    const std::string locked = LOCKED;
    const Case cases[] = {
        {"transient twice then success",
         {reset, reset},
         true,
         {},
         3,
         {2.0, 4.0},
         {{level_enum::warn, "재시도 1/3: a.txt — [Errno 104] Connection reset by peer (대기 2.0초)"},
          {level_enum::warn, "재시도 2/3: a.txt — [Errno 104] Connection reset by peer (대기 4.0초)"}}},
        {"transient every time",
         {reset, reset, reset},
         false,
         {},
         3,
         {2.0, 4.0},
         {{level_enum::warn, "재시도 1/3: a.txt — [Errno 104] Connection reset by peer (대기 2.0초)"},
          {level_enum::warn, "재시도 2/3: a.txt — [Errno 104] Connection reset by peer (대기 4.0초)"},
          {level_enum::err, "재시도 실패 (3회): a.txt — [Errno 104] Connection reset by peer"}}},
        {"doubling wait is capped",
         {reset, reset, reset, reset, reset},
         true,
         capped,
         6,
         {2.0, 4.0, 5.0, 5.0, 5.0},
         {{level_enum::warn, "재시도 1/6: a.txt — [Errno 104] Connection reset by peer (대기 2.0초)"},
          {level_enum::warn, "재시도 2/6: a.txt — [Errno 104] Connection reset by peer (대기 4.0초)"},
          {level_enum::warn, "재시도 3/6: a.txt — [Errno 104] Connection reset by peer (대기 5.0초)"},
          {level_enum::warn, "재시도 4/6: a.txt — [Errno 104] Connection reset by peer (대기 5.0초)"},
          {level_enum::warn, "재시도 5/6: a.txt — [Errno 104] Connection reset by peer (대기 5.0초)"}}},
        {"fatal is not retried",
         {"Authentication failed."},
         false,
         {},
         1,
         {},
         {{level_enum::debug, "치명 에러, 재시도 안함: a.txt — Authentication failed."}}},
        {"fatal wins over lock",
         {"[Errno 13] Permission denied: file is locked"},
         false,
         {},
         1,
         {},
         {{level_enum::debug, "치명 에러, 재시도 안함: a.txt — [Errno 13] Permission denied: file is locked"}}},
        {"lock three times then success",
         {locked, locked, locked},
         true,
         {},
         4,
         {5.0, 5.0},
         {{level_enum::info, "파일 잠금 대기 1/6: a.txt (5.0초)"}, {level_enum::info, "파일 잠금 대기 2/6: a.txt (5.0초)"}}},
        {"lock that never clears",
         std::vector<std::string>(7, locked),
         false,
         {},
         7,
         {5.0, 5.0, 5.0, 5.0, 5.0},
         {{level_enum::info, "파일 잠금 대기 1/6: a.txt (5.0초)"},
          {level_enum::info, "파일 잠금 대기 2/6: a.txt (5.0초)"},
          {level_enum::info, "파일 잠금 대기 3/6: a.txt (5.0초)"},
          {level_enum::info, "파일 잠금 대기 4/6: a.txt (5.0초)"},
          {level_enum::info, "파일 잠금 대기 5/6: a.txt (5.0초)"},
          {level_enum::err, "파일 잠금 해제 대기 실패: a.txt"}}},
        // Once waiting on a lock, any other failure ends the wait, transient or not.
        {"other failure during the lock wait",
         {locked, locked, reset},
         false,
         {},
         3,
         {5.0},
         {{level_enum::info, "파일 잠금 대기 1/6: a.txt (5.0초)"}}},
    };
    // Each case clears the log and waits first, so lines and delays from the previous case cannot
    // leak into its comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        waits_.clear();
        // The case's numbers carry no sleep, so the fixture's recorder is copied in. Without it
        // the loop would really sleep.
        RetryPolicy policy = c.numbers;
        policy.sleep = policy_.sleep;

        int calls = 0;
        // Call i throws the i-th listed failure, tagged with i. Once the list is exhausted the
        // call returns 42, and calls counts every attempt.
        const auto operation = [&] {
            ++calls;
            if (calls <= static_cast<int>(c.failures.size())) {
                throw AttemptError(c.failures[calls - 1], calls);
            }
            return 42;
        };
        if (c.then_succeeds) {
            EXPECT_EQ(with_retry(operation, policy, "a.txt"), 42);
        } else {
            // Only AttemptError is caught here, so any other exception type escaping with_retry
            // fails the test. Reaching the line after the call means nothing was thrown at all.
            try {
                with_retry(operation, policy, "a.txt");
                ADD_FAILURE() << "no exception";
            } catch (const AttemptError& e) {
                EXPECT_EQ(e.call, calls) << "not the last error";
                EXPECT_EQ(e.what(), c.failures[calls - 1]);
            }
        }
        // Every case is judged on all three outputs: attempts made, delays requested and engine
        // log lines, in that order.
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(waits_, c.waits);
        EXPECT_EQ(lines(), c.log);
    }
}

// with_retry rethrows the operation's own exception type, not a wrapper. A not-found text is
// fatal, so only one call is made.
TEST_F(RetryTest, RethrowsTheOperationsOwnErrorType) {
    int calls = 0;
    EXPECT_THROW(with_retry(
                     [&]() -> int {
                         ++calls;
                         throw NotFoundError("[Errno 2] No such file or directory: '/src/gone.txt'");
                     },
                     policy_, "gone.txt"),
                 NotFoundError);
    EXPECT_EQ(calls, 1);

    // A friendly UserError is judged by its technical text, not its message.
    calls = 0;
    // UserError takes the technical text first and the friendly message second. The 7 calls match
    // the "lock that never clears" row, so the lock is recognised from the technical text.
    EXPECT_THROW(with_retry([&] { ++calls; throw UserError(LOCKED, "잠겨 있음"); }, policy_), UserError);
    EXPECT_EQ(calls, 7);
}

// failure_action decides from the kind of an Error even when its text would match another pattern.
// IoError and foreign exceptions fall back to their text. A UserError uses an explicit kind, else
// a wrapped error's kind, else its technical text. In "user, wrapped", for example, a TimeoutError
// reading "Permission denied?" still yields Retry.
TEST(RetryKindsTest, AKindDecidesWhateverItsTextSays) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        FailureAction action;
    };
    const Case cases[] = {
        // Messages written for people match no pattern, yet are judged rightly.
        {"missing", [] { throw NotFoundError("경로를 찾을 수 없습니다: /srv/x"); }, FailureAction::Fail},
        {"refused", [] { throw PermissionDeniedError("권한 없음"); }, FailureAction::Fail},
        {"bad argument", [] { throw InvalidArgumentError("읽기 전용 스트림"); }, FailureAction::Fail},
        {"folder for a file", [] { throw WrongTypeError("폴더입니다"); }, FailureAction::Fail},
        {"locked", [] { throw LockedError("다른 프로그램이 사용 중"); }, FailureAction::WaitForLock},
        {"timeout", [] { throw TimeoutError("SSH 세션 대기 시간 초과"); }, FailureAction::Retry},
        // A text that would match a pattern does not override the kind.
        {"connection saying not found", [] { throw ConnectionError("proxy: upstream not found"); },
         FailureAction::Retry},
        {"timeout saying locked", [] { throw TimeoutError("lock wait: resource busy"); }, FailureAction::Retry},
        {"exists", [] { throw ExistsError("[Errno 17] File exists: 'x'"); }, FailureAction::Fail},
        // An IoError has no kind to go by: its text decides, as for any exception.
        {"io, quota", [] { throw IoError("Disk quota exceeded"); }, FailureAction::Fail},
        {"io, busy", [] { throw IoError("[Errno 16] Device or resource busy"); }, FailureAction::WaitForLock},
        {"io, plain", [] { throw IoError("[Errno 5] Input/output error"); }, FailureAction::Retry},
        {"foreign, not found", [] { throw std::runtime_error("Object not found"); }, FailureAction::Fail},
        {"foreign, plain", [] { throw std::runtime_error(RESET); }, FailureAction::Retry},
        // A UserError goes by its kind when it has one, else by its technical text.
        {"user, kind", [] { throw UserError("exit status 3", std::string("찾을 수 없음"), ErrorKind::NotFound); },
         FailureAction::Fail},
        {"user, wrapped", [] { throw UserError(TimeoutError("Permission denied?"), "시간 초과"); },
         FailureAction::Retry},
        {"user, text", [] { throw UserError("Authentication failed", std::string("로그인 실패")); },
         FailureAction::Fail},
    };
    for (const Case& c : cases) {
        try {
            // The exception is caught as std::exception, so failure_action sees only the base type
            // and must recover the kind by itself.
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(failure_action(e), c.action) << c.name;
        }
    }
}

// Failures of a real write that no retry can mend are given up on the first
// attempt: the same target again fails the same way.
TEST_F(RetryTest, UnmendableWriteFailuresAreNotRetried) {
    test::TempDir dir;
    LocalTransport local;
    // read_only forwards to local but makes writes fail with EROFS. The folder and the file are
    // created to collide with two of the targets.
    test::FaultyTransport read_only(local);
    read_only.fail_write = true;
    read_only.fail_errno = EROFS;
    local.mkdir(dir / "folder");
    local.write_file(dir / "file", "x");

    struct Case {
        const char* name;
        BaseTransport* transport;
        std::string path;
        ErrorKind kind;
    };
    // The 300-character name is longer than the 255-byte name limit that TempPathTest works
    // against. Each case expects the kind that the transport's error reports.
    const Case cases[] = {
        {"read-only file system", &read_only, dir / "a.txt", ErrorKind::PermissionDenied},
        {"a folder where the file goes", &local, dir / "folder", ErrorKind::WrongType},
        {"a file where a folder is needed", &local, dir / "file/a.txt", ErrorKind::Exists},
        {"a name too long", &local, dir / std::string(300, 'n'), ErrorKind::InvalidArgument},
    };
    for (const Case& c : cases) {
        int calls = 0;
        try {
            // One attempt opens, writes and closes the target. Each case must fail on the first
            // call, and waits_ must stay empty overall.
            with_retry(
                [&] {
                    ++calls;
                    auto out = c.transport->open_binary(c.path, OpenMode::Write);
                    out->write("data");
                    out->close();
                },
                policy_, "a.txt");
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
        }
        EXPECT_EQ(calls, 1) << c.name;
    }
    EXPECT_TRUE(waits_.empty());
}

// The result type follows the operation: a move-only unique_ptr after one retry, a reference that
// must be the very same object, and void.
TEST_F(RetryTest, PassesResultsOfAnyKindThrough) {
    int calls = 0;
    auto owned = with_retry(
        [&] {
            // The first call throws a transient text, so the value comes from the second attempt
            // and is passed out of the retry loop.
            if (++calls == 1) {
                throw std::runtime_error(RESET);
            }
            return std::make_unique<std::string>("moved");
        },
        policy_);
    EXPECT_EQ(*owned, "moved");

    std::string target = "before";
    std::string& ref = with_retry([&]() -> std::string& { return target; }, policy_);
    EXPECT_EQ(&ref, &target);

    bool ran = false;
    with_retry([&] { ran = true; }, policy_);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tw
