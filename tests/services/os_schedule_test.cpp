// Scheduled runs registered with the operating system: the Windows Task
// Scheduler's arguments and bookkeeping (schtasks stood in for off Windows),
// and systemd user timers checked by systemd's own unit verifier.
#include "scoped_env.h"
#include "services/systemd_timers.h"
#include "services/windows_task_scheduler.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// Sets an environment variable (or removes it with nullopt) for one scope.
using test::ScopedEnv;

// Tests the two ways a profile's scheduled runs are registered with the operating system. The
// first half checks the Windows helpers on their own: task names, the launch command, argument
// quoting, schtasks argument lists and query parsing. It then drives WindowsTaskScheduler against
// FakeSchtasks, which keeps a set of task names and answers /query, /create, /delete and /run, so
// each test can inspect the tasks left after every call. The second half builds systemd timer and
// service units, writes them through SystemdTimers into a temporary folder, and checks them with
// systemd-analyze verify. SystemdFixture leaves no reachable user manager, so the tests see the
// files land while the failure is logged. interval, fixed and profile_with build the shared
// inputs; every profile is named 문서, which is why that name appears in the expected log lines.
ScheduleConfig interval(int minutes) {
    ScheduleConfig s;
    s.type = ScheduleType::INTERVAL;
    s.interval_minutes = minutes;
    return s;
}

// The times are stored unparsed; tests pass malformed ones on purpose to see how each scheduler
// turns them down.
ScheduleConfig fixed(std::vector<std::string> times) {
    ScheduleConfig s;
    s.type = ScheduleType::FIXED_TIME;
    s.fixed_times = std::move(times);
    return s;
}

SyncProfile profile_with(std::string id, ScheduleConfig schedule) {
    SyncProfile p;
    p.id = std::move(id);
    p.name = "문서";
    p.schedule = std::move(schedule);
    return p;
}

// ---- Windows Task Scheduler: pure rules ------------------------------------

TEST(WindowsTaskNames, ReplaceEverythingButSafeCharactersAndCutTheId) {
    // After the Tarnwick_ prefix, every character other than letters, digits, '-', '.' and '_'
    // becomes '_'; the optional second argument is added after another '_'.
    EXPECT_EQ(task_name("a b/c"), "Tarnwick_a_b_c");
    EXPECT_EQ(task_name("p-1.x_y"), "Tarnwick_p-1.x_y");
    EXPECT_EQ(task_name("id", "0930"), "Tarnwick_id_0930");
    // Shell and path characters never reach the name; a multi-byte character
    // is one character.
    EXPECT_EQ(task_name("..\\evil;rm -rf $HOME&|\"'"), "Tarnwick_.._evil_rm_-rf__HOME____");
    // Two Hangul syllables take six UTF-8 bytes but give two underscores, so replacement counts
    // code points.
    EXPECT_EQ(task_name("한글"), "Tarnwick___");
    // The id is cut to 80 characters before the suffix is added: 100 x's leave 80, then _1200
    // follows.
    EXPECT_EQ(task_name(std::string(100, 'x'), "1200"), "Tarnwick_" + std::string(80, 'x') + "_1200");
    // 79 x's plus two syllables is 81 characters; the cut keeps 80, so only the first syllable
    // survives, as a single underscore, and no multi-byte character is split.
    EXPECT_EQ(task_name(std::string(79, 'x') + "한글"), "Tarnwick_" + std::string(79, 'x') + "_");
}

// The executable path is always quoted; the id is quoted only when it needs to be, following the
// same rules as the quoting cases in the next test.
TEST(WindowsTaskNames, LaunchCommandKeepsTheIdOneArgument) {
    const std::string exe = "C:\\Program Files\\Tarnwick\\Tarnwick.exe";
    EXPECT_EQ(launch_command("abc-123", exe), "\"C:\\Program Files\\Tarnwick\\Tarnwick.exe\" --cli run abc-123");
    EXPECT_EQ(launch_command("a b", exe), "\"" + exe + "\" --cli run \"a b\"");
    EXPECT_EQ(launch_command("say \"hi\"", exe), "\"" + exe + "\" --cli run \"say \\\"hi\\\"\"");
    // The space forces quotes; the final backslash is doubled so it does not escape the closing
    // quote, while the inner backslash stays single.
    EXPECT_EQ(launch_command("dir\\ x\\", exe), "\"" + exe + "\" --cli run \"dir\\ x\\\\\"");
    // An empty id still becomes one argument, an empty pair of quotes, instead of vanishing from
    // the command.
    EXPECT_EQ(launch_command("", exe), "\"" + exe + "\" --cli run \"\"");
}

TEST(WindowsCommandLine, QuotesAsTheRuntimeReadsItBack) {
    // Expected forms as CommandLineToArgvW splits them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"a\\b", "a\\b"},                     // backslashes alone are literal
        {"a\\\\b c", "\"a\\\\b c\""},         // ...also inside quotes, when no quote follows
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},         // backslash before a quote: doubled, plus the escape
        {"end\\ ", "\"end\\ \""},
        {"trail\\ x\\\\", "\"trail\\ x\\\\\\\\\""},  // trailing backslashes doubled before the closing quote
        {"&|<>^%", "&|<>^%"},                 // no shell reads the line
    };
    for (const auto& [arg, quoted] : cases) {
        EXPECT_EQ(platform::windows_quote_argument(arg), quoted) << arg;
    }
    // Arguments are joined by single spaces; only the one containing a space is quoted.
    EXPECT_EQ(platform::windows_command_line({"schtasks", "/tn", "a b"}), "schtasks /tn \"a b\"");
}

TEST(WindowsTaskArgs, IntervalAndFixedTimes) {
    const std::string cmd = "\"C:\\T.exe\" --cli run p";
    const Args head = {"schtasks", "/create", "/f", "/tn"};
    // Builds the full expected list (name, action, LIMITED run level, then the trigger), so each
    // case differs only in name and trigger.
    const auto expect = [&](const std::string& name, Args trigger) {
        Args args = head;
        args.insert(args.end(), {name, "/tr", cmd, "/rl", "LIMITED"});
        args.insert(args.end(), trigger.begin(), trigger.end());
        return args;
    };
    EXPECT_EQ(build_create_args("p", interval(45), std::nullopt, cmd),
              expect("Tarnwick_p", {"/sc", "minute", "/mo", "45"}));
    // 0 falls back to 30 minutes, but -5 is raised to 1, so zero and negative intervals are
    // treated differently.
    EXPECT_EQ(build_create_args("p", interval(0), std::nullopt, cmd),
              expect("Tarnwick_p", {"/sc", "minute", "/mo", "30"}));
    EXPECT_EQ(build_create_args("p", interval(-5), std::nullopt, cmd),
              expect("Tarnwick_p", {"/sc", "minute", "/mo", "1"}));

    // Valid times are trimmed and zero-padded to HH:MM, and their four digits become the name
    // suffix; anything not shaped digits:digits gives no arguments, which is compared as Args{}
    // below.
    const std::vector<std::pair<std::string, std::optional<Args>>> times = {
        {"7:5", expect("Tarnwick_p_0705", {"/sc", "daily", "/st", "07:05"})},
        {" 09:30 ", expect("Tarnwick_p_0930", {"/sc", "daily", "/st", "09:30"})},
        // Not range-checked here: the tool refuses it and the creation fails.
        {"25:99", expect("Tarnwick_p_2599", {"/sc", "daily", "/st", "25:99"})},
        {"0930", std::nullopt},
        {"9:30:00", std::nullopt},
        {"a:b", std::nullopt},
        {":30", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [time, args] : times) {
        // Only the time argument picks the trigger; the schedule's own fixed_times list is not
        // consulted here.
        EXPECT_EQ(build_create_args("p", fixed({}), time, cmd), args.value_or(Args{})) << time;
    }
    // A fixed schedule with no time argument, and a default-constructed ScheduleConfig, both yield
    // an empty list.
    EXPECT_TRUE(build_create_args("p", fixed({"09:00"}), std::nullopt, cmd).empty());
    ScheduleConfig manual;
    EXPECT_TRUE(build_create_args("p", manual, std::nullopt, cmd).empty());
}

TEST(WindowsTaskArgs, QueryOutputNamesOfOneProfile) {
    const std::string output =
        "\"\\Tarnwick_p\",\"N/A\",\"Ready\"\r\n"
        "\"\\Tarnwick_p_0930\",\"2026-01-01 09:30:00\",\"Ready\"\r\n"
        "\"\\Tarnwick_other\",\"N/A\",\"Ready\"\r\n"
        "\"\\Microsoft\\Windows\\Defrag\\ScheduledDefrag\",\"N/A\",\"Ready\"\r\n"
        "  Tarnwick_p_1200 ,x\n"
        "\r\n";
    // The first CSV field of each line is taken with quotes, the leading backslash and spaces
    // removed, and only names starting with the prefix are kept; \r\n, bare \n and blank lines are
    // all handled.
    EXPECT_THAT(parse_task_names(output, "Tarnwick_p"),
                ElementsAre("Tarnwick_p", "Tarnwick_p_0930", "Tarnwick_p_1200"));
    EXPECT_TRUE(parse_task_names("", "Tarnwick_p").empty());
}

// ---- Windows Task Scheduler: bookkeeping against a stand-in schtasks -------

// Keeps a task list the way schtasks does and answers its commands; times it
// cannot read fail as the real tool does.
class FakeSchtasks {
public:
    // Every call is recorded in calls before argv[1] picks the subcommand, so tests can inspect
    // exact arguments afterwards.
    TaskToolResult operator()(const Args& argv) {
        calls.push_back(argv);
        if (argv.at(1) == "/query") {
            if (fail_query) {
                return {false, "ERROR: Access is denied."};
            }
            std::string out;
            for (const auto& name : tasks) {
                // Same quoted, backslash-led CSV shape that parse_task_names reads.
                out += "\"\\" + name + "\",\"N/A\",\"Ready\"\r\n";
            }
            return {true, out};
        }
        if (argv.at(1) == "/create") {
            // argv[4] is the name after /tn; the last argument is the start time whenever the list
            // ends with /st.
            const std::string& name = argv.at(4);
            const std::string& start = argv.back();
            // Text comparison of the zero-padded parts rejects hours over 23 and minutes over 59:
            // for 25:00, "25" > "23".
            if (argv.at(argv.size() - 2) == "/st" && (start.substr(0, 2) > "23" || start.substr(3) > "59")) {
                return {false, "ERROR: Invalid starttime value."};
            }
            // A set makes re-creating an existing name an overwrite.
            tasks.insert(name);
            return {true, "SUCCESS: The scheduled task \"" + name + "\" has successfully been created."};
        }
        if (argv.at(1) == "/delete") {
            // The name is read from argv[4]; an unknown name is ignored.
            tasks.erase(argv.at(4));
            return {true, "SUCCESS"};
        }
        if (argv.at(1) == "/run") {
            // For /run the name sits in argv[3], one slot earlier than for /create and /delete; it
            // is recorded even when fail_run is set.
            ran.push_back(argv.at(3));
            return {!fail_run, fail_run ? "ERROR: The system cannot find the file specified." : "SUCCESS"};
        }
        return {false, "ERROR: Invalid syntax."};
    }

    // Tests assign this directly to seed tasks that already exist before a call.
    std::set<std::string> tasks;
    std::vector<Args> calls;
    std::vector<std::string> ran;
    // Makes /query fail with an access error, so nothing is listed.
    bool fail_query = false;
    bool fail_run = false;
};

struct TaskSchedulerFixture : ::testing::Test {
    FakeSchtasks tool;
    // true makes the scheduler behave as on Windows and call the fake; the off-Windows test passes
    // false.
    WindowsTaskScheduler scheduler{[this](const Args& a) { return tool(a); }, true, "C:\\Tarnwick\\Tarnwick.exe"};
    // Collects, by level, the messages logged by the scheduler's logger.
    test::LogCapture logs{"services.windows_task_scheduler"};
};

TEST_F(TaskSchedulerFixture, ReRegisteringReplacesEveryTaskOfTheProfile) {
    tool.tasks = {"Tarnwick_other_0900"};
    // One task per time, each with its time suffix; the other profile's task is untouched.
    EXPECT_TRUE(scheduler.create_or_update(profile_with("p", fixed({"09:00", "18:00"}))));
    EXPECT_EQ(tool.tasks, (std::set<std::string>{"Tarnwick_other_0900", "Tarnwick_p_0900", "Tarnwick_p_1800"}));
    // Re-registering removes p's earlier tasks, so 0900 and 1800 disappear rather than piling up.
    EXPECT_TRUE(scheduler.create_or_update(profile_with("p", fixed({"12:00"}))));
    EXPECT_EQ(tool.tasks, (std::set<std::string>{"Tarnwick_other_0900", "Tarnwick_p_1200"}));
    EXPECT_EQ(logs.at(spdlog::level::info),
              (std::vector<std::string>{"Windows 작업 등록: 문서 (2개)", "Windows 작업 등록: 문서 (1개)"}));
    // The action launches this program for this profile.
    EXPECT_EQ(tool.calls.back().at(6), "\"C:\\Tarnwick\\Tarnwick.exe\" --cli run p");

    // An interval replaces the suffixed tasks with the single unsuffixed Tarnwick_p.
    EXPECT_TRUE(scheduler.create_or_update(profile_with("p", interval(15))));
    EXPECT_EQ(tool.tasks, (std::set<std::string>{"Tarnwick_other_0900", "Tarnwick_p"}));
    EXPECT_TRUE(scheduler.exists("p"));
    scheduler.delete_tasks("p");
    EXPECT_FALSE(scheduler.exists("p"));
    EXPECT_EQ(tool.tasks, (std::set<std::string>{"Tarnwick_other_0900"}));
}

TEST_F(TaskSchedulerFixture, OneRefusedTimeFailsTheResultButTheOthersAreCreated) {
    // 25:00 passes build_create_args but the fake refuses it, "bad" yields no arguments, and 08:15
    // succeeds; the result is false, yet the good task stays.
    EXPECT_FALSE(scheduler.create_or_update(profile_with("p", fixed({"25:00", "bad", "08:15"}))));
    EXPECT_EQ(tool.tasks, (std::set<std::string>{"Tarnwick_p_0815"}));
    // Exactly one error is logged, for the refused time; the unparsable one adds no error here.
    EXPECT_EQ(logs.at(spdlog::level::err),
              (std::vector<std::string>{"OS 작업 생성 실패(문서/25:00): ERROR: Invalid starttime value."}));
    // The count is the number of tasks actually created: 1 of the 3 times.
    EXPECT_EQ(logs.at(spdlog::level::info), (std::vector<std::string>{"Windows 작업 등록: 문서 (1개)"}));
}

TEST_F(TaskSchedulerFixture, NoValidTimeOrAnotherTypeLeavesNoTasks) {
    tool.tasks = {"Tarnwick_p_0900"};
    // Even when nothing can be created, the profile's old task is removed.
    EXPECT_FALSE(scheduler.create_or_update(profile_with("p", fixed({"nope"}))));
    EXPECT_TRUE(tool.tasks.empty());
    tool.tasks = {"Tarnwick_p"};
    ScheduleConfig realtime;
    realtime.type = ScheduleType::REALTIME;
    // A REALTIME schedule gets no OS task, and the leftover interval task is cleared as well.
    EXPECT_FALSE(scheduler.create_or_update(profile_with("p", realtime)));
    EXPECT_TRUE(tool.tasks.empty());
    EXPECT_TRUE(logs.at(spdlog::level::info).empty());
}

TEST_F(TaskSchedulerFixture, RunNowStartsTheFirstTaskAndReportsFailures) {
    // With no task for p, there is nothing to start and the result is false.
    EXPECT_FALSE(scheduler.run_now("p"));
    tool.tasks = {"Tarnwick_p_0700", "Tarnwick_p_1900"};
    EXPECT_TRUE(scheduler.run_now("p"));
    // Only the first listed name is run; the fake lists its set in sorted order, so 0700 comes
    // before 1900.
    EXPECT_THAT(tool.ran, ElementsAre("Tarnwick_p_0700"));
    tool.fail_run = true;
    EXPECT_FALSE(scheduler.run_now("p"));
    EXPECT_THAT(logs.at(spdlog::level::warn),
                ElementsAre("작업 즉시 실행 실패: ERROR: The system cannot find the file specified."));
    // A query that fails lists nothing.
    tool.fail_query = true;
    // exists relies on the query, so a failed query reads as no tasks.
    EXPECT_FALSE(scheduler.exists("p"));
}

TEST(WindowsTaskScheduler, OffWindowsEveryOperationDoesNothing) {
    int calls = 0;
    // false makes the scheduler act as off Windows; calls must stay 0 across all four operations.
    WindowsTaskScheduler scheduler([&](const Args&) { ++calls; return TaskToolResult{true, ""}; }, false, "/x");
    EXPECT_FALSE(scheduler.create_or_update(profile_with("p", interval(5))));
    EXPECT_FALSE(scheduler.exists("p"));
    EXPECT_FALSE(scheduler.run_now("p"));
    scheduler.delete_tasks("p");
    EXPECT_EQ(calls, 0);
    // The default constructor takes availability from the platform the test runs on.
    EXPECT_EQ(WindowsTaskScheduler().is_available(), platform::is_windows());
}

// ---- systemd user timers ---------------------------------------------------

// systemd-analyze verify must accept the files without a single complaint:
// an unknown escape or an unresolved specifier is only a warning to it.
void expect_systemd_accepts(const fs::path& dir, const std::string& name) {
    // Both files are verified in one run with color turned off, so any message compares as plain
    // text.
    const platform::ProcessResult r = platform::run_process(
        {"systemd-analyze", "verify", "--man=no", (dir / (name + ".timer")).string(),
         (dir / (name + ".service")).string()},
        60000, {{"SYSTEMD_LOG_COLOR", "0"}});
    // Stops the test if the verifier could not be started at all.
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Requiring empty combined output is what turns the verifier's warnings into failures.
    EXPECT_EQ(r.out + r.err, "");
}

struct SystemdFixture : ::testing::Test {
    test::TempDir tmp;
    // No user manager is reachable: no runtime folder with its socket, no bus.
    ScopedEnv runtime{"XDG_RUNTIME_DIR", tmp / "runtime"};
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    // A real executable, so that the verifier's check of ExecStart passes.
    const std::string program = platform::executable_path();
    test::LogCapture logs{"services.systemd_timers"};

    // XDG_RUNTIME_DIR then names an existing but empty folder.
    void SetUp() override { fs::create_directories(tmp / "runtime"); }
};

TEST_F(SystemdFixture, UnitNamesAreSafeDistinctAndStable) {
    const std::vector<std::string> ids = {"a b/c", "a_b_c", "../../etc/passwd", "$(reboot);`x`", "한글", ""};
    std::set<std::string> names;
    for (const auto& id : ids) {
        const std::string name = systemd_unit_name(id);
        // The sanitized part alone can collide ("a b/c" and "a_b_c" both become a_b_c); the 12 hex
        // digits keep the names apart.
        EXPECT_THAT(name, ::testing::MatchesRegex("tarnwick-[A-Za-z0-9_-]*-[0-9a-f]{12}")) << id;
        // The same id always yields the same name.
        EXPECT_EQ(name, systemd_unit_name(id));
        names.insert(name);
    }
    // Six ids, the empty one included, give six distinct names.
    EXPECT_EQ(names.size(), ids.size());
    EXPECT_EQ(systemd_unit_name("a b/c").substr(0, 15), "tarnwick-a_b_c-");
    // 9 for "tarnwick-", at most 40 sanitized characters, 1 dash and 12 hex digits: a
    // 300-character id stays within 62.
    EXPECT_LE(systemd_unit_name(std::string(300, 'x')).size(), 9u + 40 + 1 + 12);
}

TEST_F(SystemdFixture, ExecStartWordsEscapeQuotesSpecifiersAndVariables) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "\"abc\""},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"100%n", "\"100%%n\""},
        {"$HOME${X}", "\"$$HOME$${X}\""},
        {"line\nbreak\x7f", "\"line\\x0abreak\\x7f\""},
        {"; rm -rf ~ &", "\"; rm -rf ~ &\""},
    };
    for (const auto& [arg, word] : cases) {
        // Each word is wrapped in double quotes; backslash and quote get a backslash, % is doubled
        // as systemd's specifier escape, $ is doubled so no variable expands, and control bytes
        // become \xNN (newline 0x0a, DEL 0x7f); shell characters stay literal.
        EXPECT_EQ(systemd_quote_argument(arg), word);
    }
}

TEST_F(SystemdFixture, IntervalAndFixedTimeUnitsPassTheVerifier) {
    struct Case {
        SyncProfile profile;
        std::vector<std::string> triggers;
    };
    const std::vector<Case> cases = {
        {profile_with("interval-1", interval(45)), {"OnActiveSec=45min", "OnUnitActiveSec=45min"}},
        {profile_with("zero", interval(0)), {"OnActiveSec=30min", "OnUnitActiveSec=30min"}},
        {profile_with("fixed", fixed({"7:5", " 18:30 "})), {"OnCalendar=*-*-* 07:05:00", "OnCalendar=*-*-* 18:30:00"}},
        // Shell, path, quote, specifier and variable characters in the id.
        {profile_with("../a b;$(x)`y` \"q\" \\ %n %z ${HOME}\t한글", fixed({"23:59"})), {"OnCalendar=*-*-* 23:59:00"}},
    };
    // timers writes into tmp/units; the same units are also built directly below so the files can
    // be compared with them.
    SystemdTimers timers(tmp / "units", program);
    for (const Case& c : cases) {
        const auto units = build_systemd_units(c.profile, program);
        ASSERT_TRUE(units.has_value()) << c.profile.id;
        for (const auto& trigger : c.triggers) {
            // The surrounding newlines make each trigger match a whole line.
            EXPECT_THAT(units->timer, HasSubstr("\n" + trigger + "\n"));
        }
        EXPECT_THAT(units->timer, HasSubstr("\nPersistent=true\n"));
        EXPECT_THAT(units->timer, HasSubstr("\nUnit=" + units->name + ".service\n"));
        // The service starts this program with --cli run and the id, each quoted by
        // systemd_quote_argument.
        EXPECT_THAT(units->service, HasSubstr("\nExecStart=" + systemd_quote_argument(program) + " --cli run " +
                                              systemd_quote_argument(c.profile.id) + "\n"));
        // Written to the unit folder even though no manager takes them yet.
        EXPECT_FALSE(timers.create_or_update(c.profile));
        // The written files match the built text byte for byte.
        EXPECT_EQ(test::read_text(tmp / ("units/" + units->name + ".timer")), units->timer);
        EXPECT_EQ(test::read_text(tmp / ("units/" + units->name + ".service")), units->service);
        expect_systemd_accepts(tmp / "units", units->name);
    }
    // Nothing left behind by the atomic writes.
    for (const auto& entry : fs::directory_iterator(tmp / "units")) {
        // A .tmp file would remain only if a write's temporary file had not replaced its target.
        EXPECT_NE(entry.path().extension(), ".tmp");
    }
}

TEST_F(SystemdFixture, WithoutAUserManagerTheResultIsFalseWithTheReason) {
    SystemdTimers timers(tmp / "units", program);
    const SyncProfile p = profile_with("p", interval(10));
    // The result is false because the manager cannot be reached, yet exists is true because the
    // unit files were written.
    EXPECT_FALSE(timers.create_or_update(p));
    EXPECT_TRUE(timers.exists("p"));
    const auto errors = logs.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("OS 작업 생성 실패(문서): "));
    // The reason from the failed connection is appended to the error message.
    EXPECT_THAT(errors[0], HasSubstr("Failed to connect to bus"));
    EXPECT_FALSE(timers.run_now("p"));
    EXPECT_THAT(logs.at(spdlog::level::warn), ElementsAre(::testing::StartsWith("작업 즉시 실행 실패: ")));

    // Without a program to start, no unit is written at all.
    SystemdTimers nowhere(tmp / "other-units", "");
    // An empty program path stops creation before the disk is touched, so even the unit folder is
    // never created.
    EXPECT_FALSE(nowhere.create_or_update(p));
    EXPECT_FALSE(fs::exists(tmp / "other-units"));
    EXPECT_EQ(logs.at(spdlog::level::err).back(), "OS 작업 생성 실패(문서): 실행 파일 경로를 알 수 없습니다");
}

TEST_F(SystemdFixture, InvalidTimesAreLeftOutAndNoTimeAtAllRemovesTheUnits) {
    SystemdTimers timers(tmp / "units", program);
    // 24:00 and 8:60 are out of range and x is not a time; they are collected in invalid_times
    // while 06:00 still becomes a trigger.
    const auto units = build_systemd_units(profile_with("p", fixed({"24:00", "8:60", "x", "06:00"})), program);
    ASSERT_TRUE(units.has_value());
    EXPECT_THAT(units->invalid_times, ElementsAre("24:00", "8:60", "x"));
    // The first OnCalendar= is the 06:00 line, followed directly by Persistent, so it is the only
    // calendar trigger.
    EXPECT_EQ(units->timer.find("OnCalendar=*-*-* 06:00:00\nPersistent"), units->timer.find("OnCalendar="));

    EXPECT_FALSE(timers.create_or_update(profile_with("p", fixed({"06:00"}))));
    ASSERT_TRUE(timers.exists("p"));
    // With no valid time left, p's existing units are deleted, and the rejected time is named in
    // the error.
    EXPECT_FALSE(timers.create_or_update(profile_with("p", fixed({"99:99"}))));
    EXPECT_FALSE(timers.exists("p"));
    EXPECT_FALSE(fs::exists(tmp / ("units/" + systemd_unit_name("p") + ".service")));
    EXPECT_THAT(logs.at(spdlog::level::err), ::testing::Contains("OS 작업 생성 실패(문서/99:99): 시각은 HH:MM 형식이어야 합니다"));
}

TEST_F(SystemdFixture, DeletingRemovesBothFilesAndOnlyThatProfiles) {
    SystemdTimers timers(tmp / "units", program);
    (void)timers.create_or_update(profile_with("keep", interval(5)));
    (void)timers.create_or_update(profile_with("a/b c", interval(5)));
    // "a/b c" maps to its own unit name, so only its two files are removed; an id never registered
    // is also accepted.
    timers.delete_units("a/b c");
    timers.delete_units("never-registered");  // nothing there: no error
    EXPECT_FALSE(timers.exists("a/b c"));
    EXPECT_TRUE(timers.exists("keep"));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp / "units")) {
        left.insert(entry.path().filename().string());
    }
    const std::string keep = systemd_unit_name("keep");
    // Exactly the kept profile's .service and .timer remain.
    EXPECT_EQ(left, (std::set<std::string>{keep + ".service", keep + ".timer"}));
    // The manager could not be told; the files are gone all the same.
    EXPECT_THAT(logs.at(spdlog::level::warn),
                ElementsAre(::testing::StartsWith("작업 삭제 실패(" + systemd_unit_name("a/b c") + "): ")));
}

TEST(SystemdUnitDir, FollowsXdgConfigHome) {
    {
        // The inner block ends this override before the fallback case sets its own.
        ScopedEnv config("XDG_CONFIG_HOME", "/cfg/home");
        EXPECT_EQ(systemd_user_unit_dir(), "/cfg/home/systemd/user");
    }
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    // With XDG_CONFIG_HOME unset, the folder falls back to .config under HOME.
    EXPECT_EQ(systemd_user_unit_dir(), "/home/u/.config/systemd/user");
}

}  // namespace
}  // namespace tw
