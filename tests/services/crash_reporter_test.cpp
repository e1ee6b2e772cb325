/*
 * Tests the crash reporter both in forked children that really crash and inside the test process.
 * Each crashing child installs a reporter on a fresh thread and dies by its usual signal. It must
 * leave exactly one JSON dump, whose keys, file name, version, exception fields, traceback and
 * uname-based environment are then checked. The in-process tests call save_crash,
 * get_crash_reports and cleanup directly on folders inside a temporary directory, and check the
 * files written and the messages logged under "services.crash_reporter". A dump's file name is
 * always checked through name_for against the dump's own timestamp.
 */
#include "services/crash_reporter.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "models/datetime.h"
#include "temp_dir.h"
#include "utils/errors.h"
#include "utils/json_io.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Non-ASCII on purpose: the dump must carry it as itself on both paths.
constexpr const char* kVersion = "1.0.14-베타 빌드";

// The exact key order every dump must have; keys_of is compared against it, so both a missing key
// and a reordered one fail.
const std::vector<std::string> kDumpKeys = {"timestamp",      "app_version",       "runtime_version",
                                            "platform",       "exception_type",    "exception_message",
                                            "traceback",      "environment"};

// Collects keys in the object's own order, which ordered_json keeps as inserted.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Lists the entries in directory iteration order, which is unspecified; callers only count them or
// take the sole entry.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files.push_back(entry.path());
    }
    return files;
}

// "crash_YYYYMMDD_HHMMSS.json" for a "YYYY-MM-DDTHH:MM:SS[.ffffff]" time.
std::string name_for(const std::string& timestamp) {
    // Picks digits at fixed offsets: "2024-07-10T12:34:56.123456" gives
    // crash_20240710_123456.json, and any fraction after offset 19 is ignored.
    return "crash_" + timestamp.substr(0, 4) + timestamp.substr(5, 2) + timestamp.substr(8, 2) + "_" +
           timestamp.substr(11, 2) + timestamp.substr(14, 2) + timestamp.substr(17, 2) + ".json";
}

// The child's wait status, read with the W* macros, and what the child wrote to stderr.
struct ChildEnd {
    int status = 0;
    std::string stderr_text;
};

// Runs `body` in a forked child that installs a reporter on `crash_dir`,
// with its stderr in a file and no core dump; waits for it to end. The test
// body's thread is inside GoogleTest's catch-all, so the child installs and
// crashes on a fresh thread where nothing catches, as in the program's own
// main flow. A child whose installation did not log its line exits with 90
// instead of crashing.
template <typename Body>
ChildEnd crash_in_child(const std::string& crash_dir, const fs::path& stderr_file, Body body) {
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_DUMPABLE, 0);
        // Descriptor 2 now points at the file, so whatever the runtime or the reporter writes to
        // stderr while the child dies reaches the parent through it.
        const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        std::thread([&] {
            {
                test::LogCapture logs("services.crash_reporter");
                // The capture is scoped to end before body runs. Only the single install message
                // at info level is accepted; anything else exits with 90, which the parent's
                // WIFSIGNALED assertion then reports.
                CrashReporter(kVersion, crash_dir).install_handler();
                if (logs.at(spdlog::level::info) != std::vector<std::string>{"크래시 핸들러 설치 완료"}) {
                    ::_exit(90);
                }
            }
            body();
        }).join();
        ::_exit(0);
    }
    ChildEnd end;
    ::waitpid(pid, &end.status, 0);
    end.stderr_text = test::read_text(stderr_file);
    return end;
}

// ------------------------------------------------------------- crashing children

volatile bool g_keep_recursing = true;

// The volatile flag is reread on every call, so the recursion cannot be proven endless and folded
// away.
int recurse_forever(int depth) {
    // Each frame holds a 1 KiB volatile array and adds frame[0] after the call returns, so the
    // call is no tail call and the stack grows until it overflows.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (g_keep_recursing) {
        return recurse_forever(depth + 1) + frame[0];
    }
    return frame[0];
}

struct CrashCase {
    const char* name;
    void (*crash)();
    int signal;               // the child dies by it, as without the reporter
    const char* type;         // exception_type
    const char* message;      // exception_message, or its start when it ends with '*'
    const char* usual_error;  // what stderr still shows
};

// Uncaught throws go through std::terminate and end in SIGABRT, with the thrown type as
// exception_type ("int" and an empty message for a non-exception). A terminate without a throw
// records "Unknown". Signals keep their own number, and faults with an address append it, so the
// overflow and divide cases fix only the message's start.
const CrashCase kCrashCases[] = {
    {"UncaughtRuntimeError", [] { throw std::runtime_error("디스크가 가득 참"); }, SIGABRT, "std::runtime_error",
     "디스크가 가득 참", "terminate called after throwing an instance of 'std::runtime_error'"},
    {"UncaughtOwnError", [] { throw NotFoundError("[Errno 2] No such file or directory: '/x'"); }, SIGABRT,
     "tw::NotFoundError", "[Errno 2] No such file or directory: '/x'",
     "terminate called after throwing an instance of 'tw::NotFoundError'"},
    {"UncaughtNonException", [] { throw 42; }, SIGABRT, "int", "",
     "terminate called after throwing an instance of 'int'"},
    {"UncaughtLogicError", [] { throw std::logic_error("worker failed"); }, SIGABRT, "std::logic_error",
     "worker failed", "terminate called after throwing an instance of 'std::logic_error'"},
    {"TerminateWithoutException", [] { std::terminate(); }, SIGABRT, "Unknown", "",
     "terminate called without an active exception"},
    {"RaisedSegv", [] { std::raise(SIGSEGV); }, SIGSEGV, "SIGSEGV", "Segmentation fault (signal 11)", ""},
    {"NullWrite",
     [] {
         // Volatile all the way: a plain store through null may be dropped.
         volatile int* volatile null = nullptr;
         *null = 1;
     },
     SIGSEGV, "SIGSEGV", "Segmentation fault (signal 11) at address 0x0", ""},
    {"StackOverflow", [] { (void)recurse_forever(0); }, SIGSEGV, "SIGSEGV",
     "Segmentation fault (signal 11) at address 0x*", ""},
    {"Abort", [] { std::abort(); }, SIGABRT, "SIGABRT", "Aborted (signal 6)", ""},
    {"DivideByZero",
     [] {
         // Both operands unknown, or 1 / x compiles to a compare.
         volatile int numerator = 7;
         volatile int zero = 0;
         volatile int result = numerator / zero;
         (void)result;
     },
     SIGFPE, "SIGFPE", "Floating point exception (signal 8) at address 0x*", ""},
    {"RaisedBus", [] { std::raise(SIGBUS); }, SIGBUS, "SIGBUS", "Bus error (signal 7)", ""},
};

// Parameterised over kCrashCases, one instance per case.
class CrashDumpTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashDumpTest, LeavesOneDumpAndDiesAsUsual) {
    const CrashCase& c = GetParam();
    test::TempDir tmp;
    // A nested folder that does not exist yet, with a non-ASCII name, which the reporter in the
    // child must create.
    const std::string crash_dir = tmp / "데이터/crash";
    const ChildEnd end = crash_in_child(crash_dir, tmp.path() / "stderr.txt", c.crash);

    // A normal exit, including code 90 from a failed installation, shows up here with its exit
    // status.
    ASSERT_TRUE(WIFSIGNALED(end.status)) << "exit status " << WEXITSTATUS(end.status);
    EXPECT_EQ(WTERMSIG(end.status), c.signal);
    // An empty usual_error is found at position 0 of any text, so the signal cases place no demand
    // on stderr.
    EXPECT_NE(end.stderr_text.find(c.usual_error), std::string::npos) << end.stderr_text;

    const std::vector<fs::path> files = files_in(crash_dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = test::read_text(files[0]);
    // The raw text must begin with the timestamp key at two-space indentation, which checks the
    // layout as well as the content.
    EXPECT_EQ(text.rfind("{\n  \"timestamp\": \"", 0), 0u) << text;
    EXPECT_NE(text.find(kVersion), std::string::npos) << "non-ASCII must be written as itself";

    const ordered_json dump = parse_json(text);
    EXPECT_EQ(keys_of(dump), kDumpKeys);
    const std::string timestamp = dump["timestamp"];
    // The six fractional digits are optional, matching both forms that name_for accepts.
    EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"))) << timestamp;
    EXPECT_EQ(files[0].filename().string(), name_for(timestamp));
    EXPECT_EQ(dump["app_version"], kVersion);
    EXPECT_FALSE(dump["runtime_version"].get<std::string>().empty());
    EXPECT_FALSE(dump["platform"].get<std::string>().empty());
    EXPECT_EQ(dump["exception_type"], c.type);
    const std::string message = dump["exception_message"];
    const std::string expected = c.message;
    // A trailing '*' turns the check into a prefix match through rfind at position 0, since the
    // address that follows varies from run to run.
    if (!expected.empty() && expected.back() == '*') {
        EXPECT_EQ(message.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << message;
    } else {
        EXPECT_EQ(message, expected);
    }
    // A readable trace: several frames, the test program's own among them.
    const std::string traceback = dump["traceback"];
    // At least three newlines means several frames, and the test binary's name must appear among
    // them.
    EXPECT_GE(std::count(traceback.begin(), traceback.end(), '\n'), 3) << traceback;
    EXPECT_NE(traceback.find("tw_services_tests"), std::string::npos) << traceback;

    // The environment object must mirror uname's sysname, release and machine fields, in that key
    // order.
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    const ordered_json& environment = dump["environment"];
    EXPECT_EQ(keys_of(environment), (std::vector<std::string>{"os", "os_version", "arch"}));
    EXPECT_EQ(environment["os"], system.sysname);
    EXPECT_EQ(environment["os_version"], system.release);
    EXPECT_EQ(environment["arch"], system.machine);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashDumpTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CrashReporterTest, TerminateTraceStartsAtTheThrow) {
    test::TempDir tmp;
    const ChildEnd end =
        crash_in_child(tmp / "crash", tmp.path() / "stderr.txt", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(WIFSIGNALED(end.status));
    const std::vector<fs::path> files = files_in(tmp / "crash");
    ASSERT_EQ(files.size(), 1u);
    const std::string traceback = parse_json(test::read_text(files[0]))["traceback"];
    // The stack is not unwound yet when std::terminate runs, and exported C++
    // names come out demangled.
    EXPECT_NE(traceback.find("__cxa_throw"), std::string::npos) << traceback;
    EXPECT_NE(traceback.find("std::terminate()"), std::string::npos) << traceback;
}

// The same second's earlier file is replaced whole, on both paths: names for
// the seconds around now are taken by long junk that would show through if
// the dump were written over it without truncation.
TEST(CrashReporterTest, ReplacesAnEarlierDumpOfTheSameSecond) {
    test::TempDir tmp;
    const fs::path crash_dir = tmp.path() / "crash";
    fs::create_directories(crash_dir);
    const std::string junk(100000, 'x');
    std::vector<std::string> names;
    // Junk files cover the names from two seconds before now to twenty after. Whichever second
    // each dump lands in already has a 100000-byte file, and a shorter write without truncation
    // would leave it showing through.
    for (int offset = -2; offset <= 20; ++offset) {
        names.push_back(name_for(format_local_iso(now() + std::chrono::seconds(offset))));
        test::write_text(crash_dir / names.back(), junk);
    }

    const ChildEnd end = crash_in_child(crash_dir.string(), tmp.path() / "stderr.txt", [] { std::raise(SIGSEGV); });
    ASSERT_TRUE(WIFSIGNALED(end.status));
    // The second dump is written in-process through save_crash, after the signal path has run in
    // the child.
    CrashReporter(kVersion, crash_dir.string()).save_crash("ValueError", "bad value", "trace\n");

    // Equal counts mean no new name appeared: each dump reused a junk file's name.
    EXPECT_EQ(files_in(crash_dir).size(), names.size()) << "every dump replaced a file of its second";
    std::vector<std::string> types;
    for (const std::string& name : names) {
        const std::string text = test::read_text(crash_dir / name);
        // Untouched junk files are skipped; every other file must parse and sit under its own
        // timestamp's name.
        if (text == junk) {
            continue;
        }
        const ordered_json dump = parse_json(text);
        EXPECT_EQ(name, name_for(dump["timestamp"]));
        types.push_back(dump["exception_type"]);
    }
    // Two files, or one when both crashes fell into the same second.
    const std::vector<std::string> both = {"SIGSEGV", "ValueError"};
    const std::vector<std::string> one = {"ValueError"};
    // The names are in chronological order, so if the dumps fall in different seconds the SIGSEGV
    // one comes first; if they share a second, the later save_crash replaced it.
    EXPECT_TRUE(types == both || types == one)
        << ::testing::PrintToString(types);
}

// ------------------------------------------------------------- in process

TEST(CrashReporterTest, SaveCrashWritesTheDumpAndLogsIt) {
    test::TempDir tmp;
    const std::string crash_dir = tmp / "a/b/crash";
    const CrashReporter reporter(kVersion, crash_dir);
    // Constructing the reporter creates the whole nested directory chain.
    EXPECT_TRUE(fs::is_directory(crash_dir)) << "created with the reporter";

    test::LogCapture logs("services.crash_reporter");
    // The message and traceback are stored as given, with quotes and newlines intact, and the
    // returned path is logged at error level.
    const std::string path = reporter.save_crash("KeyError", "'profile'", "line 1\nline \"2\"\n");

    EXPECT_EQ(fs::path(path).parent_path(), fs::path(crash_dir));
    const ordered_json dump = parse_json(test::read_text(path));
    EXPECT_EQ(keys_of(dump), kDumpKeys);
    EXPECT_EQ(fs::path(path).filename().string(), name_for(dump["timestamp"]));
    EXPECT_EQ(dump["exception_type"], "KeyError");
    EXPECT_EQ(dump["exception_message"], "'profile'");
    EXPECT_EQ(dump["traceback"], "line 1\nline \"2\"\n");
    EXPECT_EQ(logs.at(spdlog::level::err), std::vector<std::string>{"크래시 덤프 저장: " + path});
}

TEST(CrashReporterTest, SaveCrashThatCannotWriteLogsAndStillReturnsThePath) {
    test::TempDir tmp;
    // A regular file stands where a parent directory should be, so the dump cannot be written.
    test::write_text(tmp / "occupied", "a file where the folder should be");
    const CrashReporter reporter(kVersion, tmp / "occupied/crash");

    test::LogCapture logs("services.crash_reporter");
    // Even when the write fails, the intended path is returned and the errno-style message is
    // logged instead of thrown.
    const std::string path = reporter.save_crash("KeyError", "x", "");

    EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp / "occupied/crash"));
    EXPECT_EQ(logs.at(spdlog::level::err),
              std::vector<std::string>{"크래시 덤프 저장 실패: [Errno 20] Not a directory: '" + path + "'"});
}

TEST(CrashReporterTest, ReportsAreTheNewestFirstAndSkipUnreadableFiles) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "crash";
    // Twenty-five dumps whose names differ only in the seconds field, 00 to 24, plus a non-dump
    // file that must be ignored despite holding valid JSON.
    for (int i = 0; i < 25; ++i) {
        test::write_text(dir / fmt::format("crash_20240101_0000{:02}.json", i), fmt::format("{{\"n\": {}}}", i));
    }
    test::write_text(dir / "notes.txt", "{\"n\": 99}");
    const CrashReporter reporter(kVersion, dir.string());

    std::vector<ordered_json> reports = reporter.get_crash_reports();
    // The default limit is 20: the newest 20 come back, from n 24 down to 5, each tagged with its
    // file name under "_filename".
    ASSERT_EQ(reports.size(), 20u);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(reports[k]["n"], 24 - k);
        EXPECT_EQ(reports[k]["_filename"], fmt::format("crash_20240101_0000{:02}.json", 24 - k));
    }
    // An explicit argument lowers the limit.
    EXPECT_EQ(reporter.get_crash_reports(3).size(), 3u);

    // A truncated file newer than all the others is skipped, so the list still starts at n 24.
    test::write_text(dir / "crash_20240101_000030.json", "{\"n\": 30, cut off by the crash");
    reports = reporter.get_crash_reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front()["n"], 24);

    // A directory without dump files yields an empty list.
    EXPECT_TRUE(CrashReporter(kVersion, tmp / "missing").get_crash_reports().empty());
}

TEST(CrashReporterTest, CleanupDeletesFilesOlderThanTheKeptDays) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "crash";
    // Ages are set through the file times, counted back from the filesystem clock's now in whole
    // 24-hour days.
    const auto now_file = fs::file_time_type::clock::now();
    const std::pair<const char*, int> files[] = {
        {"crash_old.json", 31}, {"other_old.txt", 45}, {"crash_recent.json", 29}, {"crash_new.json", 0}};
    for (const auto& [name, age_days] : files) {
        test::write_text(dir / name, "{}");
        fs::last_write_time(dir / name, now_file - std::chrono::hours(24 * age_days));
    }
    const CrashReporter reporter(kVersion, dir.string());

    test::LogCapture logs("services.crash_reporter");
    // Only the 31- and 45-day files go, whatever their names, while the 29-day file is kept. The
    // second run deletes nothing, and only the run that deleted files logs a count, so exactly one
    // info message is expected.
    EXPECT_EQ(reporter.cleanup(30), 2);
    EXPECT_FALSE(fs::exists(dir / "crash_old.json"));
    EXPECT_FALSE(fs::exists(dir / "other_old.txt"));
    EXPECT_TRUE(fs::exists(dir / "crash_recent.json"));
    EXPECT_TRUE(fs::exists(dir / "crash_new.json"));
    EXPECT_EQ(reporter.cleanup(30), 0);
    EXPECT_EQ(logs.at(spdlog::level::info), std::vector<std::string>{"크래시 보고서 정리: 2개 삭제"});
}

}  // namespace
}  // namespace tw
