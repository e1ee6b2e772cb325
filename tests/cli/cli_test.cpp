// The built program, driven as a child process with its own data folder: what
// it prints, the exit code, and what it leaves in the data folder.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "data/config_store.h"
#include "data/execution_history.h"
#include "data/sqlite.h"
#include "services/app.h"
#include "services/profile_porter.h"
#include "scoped_env.h"
#include "sshd_harness.h"
#include "cli_harness.h"
#include "temp_dir.h"
#include "transport/factory.h"
#include "utils/json_io.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Outcome = test::ChildResult;
using test::output_lines;

// Every test gets its own data folder, home and working folder.
class CliTest : public ::testing::Test {
protected:
    fs::path appdata() const { return dir.path() / "appdata"; }
    fs::path data_dir() const { return appdata() / "Tarnwick"; }
    fs::path home() const { return dir.path() / "home"; }
    fs::path work() const { return dir.path() / "work"; }
    fs::path db_path() const { return data_dir() / "tarnwick.db"; }

    void SetUp() override {
        fs::create_directories(home());
        fs::create_directories(work());
    }

    Outcome tarnwick(const std::vector<std::string>& args) const {
        return test::run_tarnwick(args,
                                  {{"APPDATA", appdata().string()},
                                   {"HOME", home().string()},
                                   {"XDG_DATA_HOME", (home() / ".local/share").string()},
                                   // No screen, whatever the machine running the
                                   // tests has: the desktop path must not open.
                                   {"DISPLAY", ""},
                                   {"WAYLAND_DISPLAY", ""},
                                   {"QT_QPA_PLATFORM", ""}},
                                  work());
    }

    // Starts the program in the background with this test's folders, its
    // output streams going to files (or nowhere); the caller waits for it.
    pid_t start_program(const std::vector<std::string>& args, const fs::path& out_file,
                        const fs::path& err_file) const {
        return test::start_tarnwick(args, {{"APPDATA", appdata().string()}, {"HOME", home().string()}}, {}, out_file,
                                    err_file);
    }

    ConfigStore store() const { return ConfigStore(data_dir().string()); }
    ExecutionHistory history() const { return ExecutionHistory(db_path().string()); }

    // A one-way profile from a new source folder holding `files` to a new,
    // empty local target folder.
    SyncProfile local_profile(const std::string& name,
                              const std::map<std::string, std::string>& files = {{"a.txt", "hello"}}) {
        const fs::path root = dir.path() / ("p" + std::to_string(folders_++));
        SyncProfile p;
        p.name = name;
        p.source.path = (root / "src").string();
        for (const auto& [relative, content] : files) {
            write_text(root / "src" / relative, content);
        }
        SyncEndpoint target;
        target.path = (root / "dst").string();
        fs::create_directories(target.path);
        p.targets.push_back(target);
        return p;
    }

    void save(const std::vector<SyncProfile>& profiles) const { store().save_profiles(profiles); }

    TempDir dir;

private:
    int folders_ = 0;
};

// The completion line of a run; the elapsed time varies. `mark` says how it
// ended: "✓ 완료", "⚠ 일부 실패", "✕ 실패" or "✕ 취소됨".
::testing::Matcher<const std::string&> completion(int copied, const std::string& size, int errors,
                                                  const std::string& mark = "✓ 완료") {
    return ::testing::MatchesRegex("  " + mark + ": " + std::to_string(copied) + "개 복사 \\(" + size +
                                   "\\), 오류 " + std::to_string(errors) + ", 시간 [0-9]+\\.[0-9]초");
}

// ---- program entry ------------------------------------------------------------

TEST_F(CliTest, VersionPrintsTheProgramVersion) {
    const Outcome o = tarnwick({"--version"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "Tarnwick 1.0.14\n");
}

TEST_F(CliTest, ModeCommandsSelectTheCommandLineOnlyFirstOrWithCliFlag) {
    // export-profile does not switch to the command line on its own: the
    // desktop program is asked for, and there is no screen for it.
    const Outcome desktop = tarnwick({"export-profile", "x.json"});
    EXPECT_EQ(desktop.code, 1);
    ASSERT_THAT(output_lines(desktop.out), ::testing::SizeIs(3));
    EXPECT_EQ(output_lines(desktop.out)[0], "");
    EXPECT_THAT(output_lines(desktop.out)[1], StartsWith("오류 발생: 데스크톱 화면을 열 수 없습니다"));
    EXPECT_FALSE(fs::exists(work() / "x.json"));

    const Outcome exported = tarnwick({"--cli", "export-profile", "x.json"});
    EXPECT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(exported.out, "✓ 0개 프로필 내보내기: x.json\n");
    EXPECT_TRUE(fs::exists(work() / "x.json"));

    // --cli may stand anywhere and is removed wherever it stands.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"list", "--cli"}, {"--cli", "list"}}) {
        const Outcome o = tarnwick(args);
        EXPECT_EQ(o.code, 0) << args.size();
        EXPECT_EQ(o.out, "프로필이 없습니다.\n");
    }
}

TEST_F(CliTest, NoArgumentsStartTheDesktopWhichSaysSoWithoutAScreen) {
    const Outcome o = tarnwick({});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "\n오류 발생: 데스크톱 화면을 열 수 없습니다 (DISPLAY, WAYLAND_DISPLAY 없음)\n"
                     "명령줄은 지금도 쓸 수 있습니다: tarnwick --cli --help\n");
    EXPECT_THAT(o.err, IsEmpty());
    // The alternative front end is announced as missing before the standard one is tried.
    const Outcome qt = tarnwick({"--qt"});
    EXPECT_EQ(qt.code, 1);
    EXPECT_THAT(output_lines(qt.out), ::testing::SizeIs(5));
    EXPECT_THAT(qt.out, ::testing::EndsWith(o.out));
    // The desktop path takes the single-instance lock first.
    EXPECT_TRUE(fs::exists(home() / ".tarnwick/instance.lock"));
}

TEST_F(CliTest, SecondDesktopStartExitsAtOnceWhileTheCommandLineRunsBeside) {
    fs::create_directories(home() / ".tarnwick");
    const int fd = ::open((home() / ".tarnwick/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // as a running first instance holds it

    const Outcome desktop = tarnwick({"--minimized"});
    EXPECT_EQ(desktop.code, 0);
    EXPECT_THAT(desktop.out, IsEmpty());

    const Outcome cli = tarnwick({"list"});
    EXPECT_EQ(cli.code, 0) << cli.err;
    EXPECT_EQ(cli.out, "프로필이 없습니다.\n");
    ::close(fd);
}

TEST_F(CliTest, ParserHelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    for (const Case& c : std::vector<Case>{
             {{"--cli"}, 0},                          // no command: help
             {{"--cli", "--help"}, 0},
             {{"run", "--help"}, 0},
             {{"--cli", "bogus"}, 2},                 // a command outside the table
             {{"preview"}, 2},                        // missing positional
             {{"run", "--bogus"}, 2},                 // unknown option
             {{"run", "-x"}, 2},                      // a name with a dash needs "--"
             {{"list", "extra"}, 2},
             {{"list", "-v"}, 2},                     // the global option goes first
         }) {
        const Outcome o = tarnwick(c.args);
        EXPECT_EQ(o.code, c.code) << c.args.back() << "\n" << o.err;
        if (c.code == 0) {
            EXPECT_THAT(o.out, HasSubstr("Usage: tarnwick")) << c.args.back();
            EXPECT_THAT(o.err, IsEmpty());
        } else {
            EXPECT_THAT(o.out, IsEmpty()) << c.args.back();
            EXPECT_THAT(o.err, HasSubstr("tarnwick: error: ")) << c.args.back();
        }
    }
    const Outcome help = tarnwick({"--cli"});
    EXPECT_THAT(help.out, HasSubstr("Tarnwick — 파일 동기화 CLI"));
    EXPECT_THAT(help.out, HasSubstr("상세 로그 출력"));
    // Commands in the order help lists them.
    std::size_t at = 0;
    for (const char* command : {"list", "run", "preview", "status", "export-log", "ssh-test", "cleanup",
                                "export-profile", "trust-setup", "import-profile"}) {
        const std::size_t found = help.out.find(std::string("\n  ") + command + " ", at);
        ASSERT_NE(found, std::string::npos) << command;
        at = found + 1;
    }
    // Unparsed commands set nothing up.
    EXPECT_FALSE(fs::exists(data_dir() / "logs"));
}

// ---- list ----------------------------------------------------------------------

TEST_F(CliTest, ListAlignsByCharactersAndCountsActiveTargets) {
    SyncProfile backup = local_profile("사진 백업");
    backup.sync_mode = SyncMode::BACKUP;
    SyncEndpoint disabled;
    disabled.path = "/nowhere";
    disabled.enabled = false;
    backup.targets.push_back(disabled);
    SyncProfile mirror = local_profile("Documents");
    mirror.sync_mode = SyncMode::MIRROR;
    mirror.is_active = false;
    mirror.targets.push_back(mirror.targets.front());
    SyncProfile two_way = local_profile("a very long profile name");
    two_way.sync_mode = SyncMode::TWO_WAY;
    save({backup, mirror, two_way});

    const Outcome o = tarnwick({"list"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(output_lines(o.out),
                ElementsAre("",
                            "이름                   모드         타겟    소스",
                            std::string(70, '-'),
                            "● 사진 백업              백업         1     " + backup.source.path,
                            "○ Documents          미러         2     " + mirror.source.path,
                            "● a very long profile name 양방향        1     " + two_way.source.path));
}

// ---- run -------------------------------------------------------------------------

TEST_F(CliTest, RunByNameRunsEveryProfileOfThatNameAndRecordsThem) {
    const SyncProfile first = local_profile("Twin", {{"a.txt", "hello"}});
    const SyncProfile second = local_profile("Twin", {{"b.txt", "12345678"}, {"c.txt", ""}});
    const SyncProfile other = local_profile("Other");
    save({first, second, other});

    const Outcome o = tarnwick({"run", "Twin"});
    EXPECT_EQ(o.code, 0) << o.err;
    const std::vector<std::string> out = output_lines(o.out);
    ASSERT_EQ(out.size(), 14u) << o.out;
    EXPECT_THAT(std::vector(out.begin(), out.begin() + 4),
                ElementsAre("", "▶ 동기화 시작: Twin", "  소스: " + first.source.path, "  타겟: 1개"));
    EXPECT_EQ(out[4], "");
    EXPECT_THAT(out[5], completion(1, "5 B", 0));
    EXPECT_EQ(out[6], "  삭제 0개, 충돌 0개, 건너뜀 0개");
    EXPECT_THAT(std::vector(out.begin() + 7, out.begin() + 11),
                ElementsAre("", "▶ 동기화 시작: Twin", "  소스: " + second.source.path, "  타겟: 1개"));
    EXPECT_THAT(out[12], completion(2, "8 B", 0));

    EXPECT_EQ(read_text(fs::path(first.targets[0].path) / "a.txt"), "hello");
    EXPECT_EQ(read_text(fs::path(second.targets[0].path) / "b.txt"), "12345678");
    EXPECT_FALSE(fs::exists(fs::path(other.targets[0].path) / "a.txt"));

    const std::vector<ordered_json> runs = history().get_executions();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["profile_id"], second.id);  // newest first
    EXPECT_EQ(runs[1]["profile_id"], first.id);
    for (const ordered_json& run : runs) {
        EXPECT_EQ(run["status"], "success");
        EXPECT_EQ(run["execution_type"], "manual");
    }
    EXPECT_EQ(history().get_execution_actions(runs[0]["execution_id"].get<std::string>()).size(), 2u);
    // The log files of the run, at INFO: no debug lines.
    const std::string log = read_text(data_dir() / "logs" / "tarnwick.log");
    EXPECT_THAT(log, HasSubstr("[INFO]"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("[DEBUG]")));
    EXPECT_TRUE(fs::exists(data_dir() / "logs" / "tarnwick.jsonl"));
}

TEST_F(CliTest, RunSelection) {
    SyncProfile active = local_profile("Active");
    SyncProfile inactive = local_profile("Inactive");
    inactive.is_active = false;
    save({active, inactive});
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ran;  // profile ids, in order
        std::string not_found;         // the not-found line, when nothing ran
    };
    for (const Case& c : std::vector<Case>{
             {{"run", active.id}, {active.id}, ""},      // what a scheduled OS task passes
             {{"run", "Inactive"}, {inactive.id}, ""},   // chosen by name: runs although inactive
             {{"run", "--all"}, {active.id}, ""},
             {{"run", "--all", "Inactive"}, {active.id}, ""},  // the name is ignored with --all
             {{"run"}, {}, "프로필을 찾을 수 없습니다: (전체)"},
             {{"run", "active"}, {}, "프로필을 찾을 수 없습니다: active"},  // names are case-sensitive
         }) {
        const std::size_t before = history().get_executions().size();
        const Outcome o = tarnwick(c.args);
        EXPECT_EQ(o.code, 0) << c.args.back() << o.err;
        std::vector<ordered_json> runs = history().get_executions();
        runs.resize(runs.size() - before);
        std::vector<std::string> ran;
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            ran.push_back((*it)["profile_id"].get<std::string>());
        }
        EXPECT_EQ(ran, c.ran) << c.args.back();
        if (!c.not_found.empty()) {
            EXPECT_EQ(o.out, c.not_found + "\n");
        }
    }
}

TEST_F(CliTest, RunSaysHowItEndedAndExitsThreeUnlessEverySelectedProfileSucceeded) {
    SyncProfile gone = local_profile("Gone");
    gone.source.path = (dir.path() / "no such folder").string();
    SyncProfile fine = local_profile("Fine");
    SyncProfile half = local_profile("Half", {{"a.txt", "a"}});
    SyncEndpoint unreachable;  // a target that cannot even be built fails the whole run
    unreachable.type = EndpointType::SSH;
    unreachable.connection_id = "not-registered";
    SyncProfile broken = local_profile("Broken");
    broken.targets.push_back(unreachable);
    // A second local target that is a plain file cannot be written: partial.
    SyncEndpoint blocked;
    write_text(dir.path() / "a file", "x");
    blocked.path = (dir.path() / "a file").string();
    half.targets.push_back(blocked);
    save({gone, fine, half, broken});

    struct Case {
        std::string profile;
        int code;
        std::string mark;
        int copied;
        std::string size;
        int errors;
        std::string reason;  // a line of the reasons below the summary
        std::string status;  // in the history
    };
    for (const Case& c : std::vector<Case>{
             {"Gone", 3, "✕ 실패", 0, "0 B", 1, "    [source] 소스 경로에 접근할 수 없습니다: " + gone.source.path, "failed"},
             {"Fine", 0, "✓ 완료", 1, "5 B", 0, "", "success"},
             {"Half", 3, "⚠ 일부 실패", 1, "1 B", 1, "    [Target-1] ", "partial"},
             {"Broken", 3, "✕ 실패", 0, "0 B", 1, "    ", "failed"},
         }) {
        const Outcome o = tarnwick({"run", c.profile});
        EXPECT_EQ(o.code, c.code) << c.profile << o.out << o.err;
        const std::vector<std::string> out = output_lines(o.out);
        ASSERT_GE(out.size(), 7u) << o.out;
        EXPECT_THAT(out[5], completion(c.copied, c.size, c.errors, c.mark)) << c.profile;
        if (c.code == 0) {
            EXPECT_EQ(out.size(), 7u) << o.out;
        } else {
            EXPECT_THAT(o.out, ::testing::Not(HasSubstr("✓"))) << c.profile;
        }
        if (!c.reason.empty()) {
            ASSERT_GE(out.size(), 8u) << o.out;
            EXPECT_THAT(out[7], StartsWith(c.reason)) << c.profile;
        }
        EXPECT_EQ(history().get_executions().at(0)["status"], c.status) << c.profile;
    }
    // A dry run of a missing source says so in one line, as the run does;
    // a profile not found stays 0.
    const Outcome dry = tarnwick({"run", "--dry-run", "Gone"});
    EXPECT_EQ(dry.code, 1);
    EXPECT_THAT(dry.err, HasSubstr("tarnwick: 소스 경로에 접근할 수 없습니다: "));
    EXPECT_THAT(dry.err, ::testing::Not(HasSubstr("Traceback")));
    EXPECT_EQ(tarnwick({"run", "Nobody"}).code, 0);
}

TEST_F(CliTest, VerboseLogsAtDebugLevel) {
    save({local_profile("P")});
    const Outcome o = tarnwick({"--cli", "-v", "run", "P"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(read_text(data_dir() / "logs" / "tarnwick.log"), HasSubstr("[DEBUG]"));
    // The console copy of the log goes to the error stream, never to the output.
    EXPECT_THAT(o.err, HasSubstr("[DEBUG] "));
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("[DEBUG]")));
}

// A dry run shows every action a run would take, deletions and conflicts
// included, grouped by kind — and says that it writes nothing.
TEST_F(CliTest, DryRunListsEveryActionByKindAndWritesNothing) {
    SyncProfile p = local_profile("Dry", {{"gone.txt", "old"}, {"zz-both.txt", "agreed"}});
    p.sync_mode = SyncMode::TWO_WAY;
    save({p});
    ASSERT_EQ(tarnwick({"run", "Dry"}).code, 0);
    const fs::path src = p.source.path;
    const fs::path dst = p.targets[0].path;
    // Since the agreed state: twelve new files (more than a screenful of
    // copies ahead of the rest), one deleted on the source, one edited on both sides.
    for (int i = 0; i < 12; ++i) {
        write_text(src / fmt::format("n{:02}.txt", i), "x");
    }
    fs::remove(src / "gone.txt");
    write_text(src / "zz-both.txt", "source edit");
    write_text(dst / "zz-both.txt", "target edit, longer");

    const Outcome o = tarnwick({"run", "--dry-run", "Dry"});
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<std::string> out = output_lines(o.out);
    ASSERT_EQ(out.size(), 5u + 14u) << o.out;
    EXPECT_THAT(std::vector(out.begin(), out.begin() + 5),
                ElementsAre("", "▶ 미리보기(dry run): Dry — 아무것도 쓰지 않습니다", "  소스: " + p.source.path,
                            "  타겟: 1개", "  타겟 0: 변경사항 14개 (신규 12, 삭제 1, 충돌 1)"));
    std::vector<std::string> copies(out.begin() + 5, out.begin() + 17);
    std::sort(copies.begin(), copies.end());
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(copies[i], fmt::format("    [신규  ] n{:02}.txt  1 B", i));
    }
    EXPECT_EQ(out[17], "    [삭제  ] gone.txt  3 B");
    EXPECT_EQ(out[18], "    [충돌  ] zz-both.txt  11 B");
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("동기화 시작")));

    // Nothing moved and only the first, real run was recorded.
    EXPECT_EQ(read_text(dst / "gone.txt"), "old");
    EXPECT_EQ(read_text(dst / "zz-both.txt"), "target edit, longer");
    EXPECT_EQ(read_text(src / "zz-both.txt"), "source edit");
    EXPECT_FALSE(fs::exists(dst / "n00.txt"));
    EXPECT_EQ(history().get_executions().size(), 1u);

    // A target with nothing to do says so.
    const SyncProfile same = local_profile("Same", {});
    fs::create_directories(same.source.path);
    save({same});
    const Outcome nothing = tarnwick({"run", "--dry-run", "Same"});
    EXPECT_EQ(nothing.code, 0) << nothing.err;
    EXPECT_EQ(output_lines(nothing.out).back(), "  타겟 0: 변경사항 없음");
}

TEST_F(CliTest, ArgumentsReachTheProfileLookupIntact) {
    const std::vector<std::string> names = {"My backup", "say \"hi\" 'there'", "사진 백업", "-dash", "--all",
                                            " padded ", "$HOME; *"};
    std::vector<SyncProfile> profiles;
    for (const std::string& name : names) {
        profiles.push_back(local_profile(name));
    }
    save(profiles);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A name that starts with a dash is a name only after "--".
        const std::vector<std::string> args = names[i].starts_with("-")
                                                  ? std::vector<std::string>{"run", "--", names[i]}
                                                  : std::vector<std::string>{"run", names[i]};
        const Outcome o = tarnwick(args);
        EXPECT_EQ(o.code, 0) << names[i] << o.err;
        EXPECT_THAT(o.out, HasSubstr("▶ 동기화 시작: " + names[i] + "\n")) << names[i];
        for (std::size_t j = 0; j < names.size(); ++j) {
            EXPECT_EQ(fs::exists(fs::path(profiles[j].targets[0].path) / "a.txt"), j <= i) << names[i] << " / " << j;
        }
    }
    const Outcome preview = tarnwick({"preview", "--", "-dash"});
    EXPECT_EQ(preview.code, 0) << preview.err;
    EXPECT_THAT(preview.out, StartsWith("\n분석 중: -dash...\n"));
}

// ---- preview ---------------------------------------------------------------------

TEST_F(CliTest, PreviewShowsTheFirstProfileOfThatName) {
    SyncProfile first = local_profile("Twin", {{"new.txt", "12345"}, {"changed.txt", "123"}, {"empty.txt", ""}});
    write_text(fs::path(first.targets[0].path) / "changed.txt", "1");
    const SyncProfile second = local_profile("Twin", {{"other.txt", "x"}});
    save({first, second});

    const Outcome o = tarnwick({"preview", "Twin"});
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<std::string> out = output_lines(o.out);
    ASSERT_EQ(out.size(), 8u) << o.out;
    EXPECT_THAT(std::vector(out.begin(), out.begin() + 5),
                ElementsAre("", "분석 중: Twin...", "변경사항: 3개", "", "타겟 0:"));
    std::sort(out.begin() + 5, out.end());
    EXPECT_THAT(std::vector(out.begin() + 5, out.end()),
                ElementsAre("  [수정  ] changed.txt  3 B", "  [신규  ] empty.txt  ", "  [신규  ] new.txt  5 B"));
    // A preview records nothing and moves nothing.
    EXPECT_THAT(history().get_executions(), IsEmpty());
    EXPECT_FALSE(fs::exists(fs::path(first.targets[0].path) / "new.txt"));

    EXPECT_EQ(tarnwick({"preview", "Nobody"}).out, "프로필 없음: Nobody\n");
    // The id form is for run only.
    EXPECT_EQ(tarnwick({"preview", first.id}).out, "프로필 없음: " + first.id + "\n");
}

// ---- status ----------------------------------------------------------------------

TEST_F(CliTest, StatusSummarisesTheHistory) {
    const Outcome empty = tarnwick({"status"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_THAT(output_lines(empty.out), ElementsAre("", "총 실행: 0회", "복사 파일: 0개", "전송량: 0 B", "오류: 0건", "",
                                              "최근 실행:"));

    ExecutionHistory h = history();
    for (int i = 0; i < 12; ++i) {
        const std::string id = h.start_execution("p" + std::to_string(i), i == 11 ? "사진 백업" : "Docs");
        ExecutionTotals totals;
        totals.status = i == 11 ? "partial" : "success";
        totals.files_copied = i;
        totals.bytes_transferred = 1024 * i;
        totals.error_count = i == 11 ? 3 : 0;
        h.finish_execution(id, totals);
    }
    h.start_execution("running");  // still running; its name left NULL by another writer
    sqlite::Connection(db_path().string()).exec("UPDATE executions SET profile_name = NULL WHERE profile_id = 'running'");

    const Outcome o = tarnwick({"status"});
    EXPECT_EQ(o.code, 0) << o.err;
    const std::vector<std::string> out = output_lines(o.out);
    ASSERT_EQ(out.size(), 17u) << o.out;
    EXPECT_THAT(std::vector(out.begin(), out.begin() + 7),
                ElementsAre("", "총 실행: 13회", "복사 파일: 66개", "전송량: 66 KB", "오류: 3건", "", "최근 실행:"));
    const std::vector<ordered_json> recent = h.get_executions(std::nullopt, 10);
    for (std::size_t i = 0; i < recent.size(); ++i) {
        std::string start = recent[i]["started_at"].get<std::string>().substr(0, 16);
        start[10] = ' ';
        std::string expected;
        if (i == 0) {
            // No process carries that run any more: closed at this start.
            expected = "  [interrupted] ?" + std::string(19, ' ') + " " + start + "  0개 복사, 0오류";
        } else if (i == 1) {
            expected = "  [partial ] 사진 백업" + std::string(15, ' ') + " " + start + "  11개 복사, 3오류";
        } else {
            expected = "  [success ] Docs" + std::string(16, ' ') + " " + start + "  " +
                       std::to_string(recent[i]["files_copied"].get<int>()) + "개 복사, 0오류";
        }
        EXPECT_EQ(out[7 + i], expected) << i;
    }
}

// ---- export-log ------------------------------------------------------------------

TEST_F(CliTest, ExportLogWritesTheFormatOfTheExtension) {
    save({local_profile("P")});
    for (const char* name : {"log.txt", "log.csv", "log.JSON"}) {
        const fs::path path = work() / "logs out" / name;
        fs::create_directories(path.parent_path());
        const Outcome o = tarnwick({"export-log", path.string()});
        EXPECT_EQ(o.code, 0) << name << o.err;
        EXPECT_EQ(o.out, "로그 저장: " + path.string() + "\n");
        ASSERT_TRUE(fs::exists(path)) << name;
        const std::string text = read_text(path);
        if (path.extension() == ".csv") {
            EXPECT_THAT(text, StartsWith("timestamp,level,name,message\n"));
        } else if (path.extension() == ".JSON") {
            EXPECT_TRUE(parse_json(text).is_array());
        }
    }
}

// A mistyped path for a command that reads or writes a file of the user's is
// a mistake to mend, not a fault: one line naming the path and the system's
// reason, exit 1, no trace and no crash dump, nothing left behind.
TEST_F(CliTest, FileCommandsWithAMistypedPathSayItInOneLineAndExitOne) {
    save({local_profile("P")});
    write_text(work() / "plain-file", "not a folder");
    const std::string beside_file = (work() / "plain-file" / "out.json").string();  // fails even for root
    struct Case {
        std::vector<std::string> args;
        std::string starts;   // the one line on the error stream begins so
        std::string reason;   // and holds the system's words
    };
    for (const Case& c : std::vector<Case>{
             {{"--cli", "import-profile", "missing.json"}, "tarnwick: 프로필을 가져올 수 없습니다: ",
              "No such file or directory: 'missing.json'"},
             {{"--cli", "import-profile", "plain-file/x.json"}, "tarnwick: 프로필을 가져올 수 없습니다: ",
              "Not a directory"},
             {{"--cli", "export-profile", beside_file}, "tarnwick: 프로필을 내보낼 수 없습니다: ", "plain-file"},
             {{"export-log", (work() / "plain-file" / "log.txt").string()}, "tarnwick: 로그를 내보낼 수 없습니다: ",
              "Not a directory"},
             {{"export-log", "no-such-folder/log.txt"}, "tarnwick: 로그를 내보낼 수 없습니다: ",
              "No such file or directory"},
         }) {
        const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
        const Outcome o = tarnwick(c.args);
        EXPECT_EQ(o.code, 1) << shown << o.err;
        EXPECT_THAT(o.out, IsEmpty()) << shown;
        ASSERT_THAT(output_lines(o.err), ::testing::SizeIs(1)) << shown << "\n" << o.err;
        EXPECT_THAT(o.err, StartsWith(c.starts)) << shown;
        EXPECT_THAT(o.err, HasSubstr(c.reason)) << shown;
    }
    EXPECT_EQ(read_text(work() / "plain-file"), "not a folder");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(left, ElementsAre("plain-file"));
    EXPECT_TRUE(!fs::exists(data_dir() / "crash") || fs::is_empty(data_dir() / "crash"));
}

// Mistakes in the user's own files: one line naming the file and what is
// wrong, exit 1, no trace and no crash dump; a damaged file is kept.
TEST_F(CliTest, ErrorsInTheUsersOwnFilesAreOneLineAndExitOne) {
    const std::string file = (data_dir() / "profiles.json").string();
    struct Case {
        std::string content;
        std::vector<std::string> says;  // every piece appears in the first error line
    };
    for (const Case& c : std::vector<Case>{
             {R"({"profiles": [{"name": "x", "sync_mode": "sideways"}]})",
              {file, "profiles[0].sync_mode", "sideways", "one_way, two_way, mirror, update, backup"}},
             {R"({"profiles": [{"name": "x", "is_active": "yes"}]})", {file, "profiles[0].is_active"}},
             {R"({"profiles": [{"name": "x", "source": {"type": "local", "path": "photos"}}]})",
              {file, "profiles[0].source.path", "절대 경로"}},
             {"{\n  \"profiles\": [\n    {\"name\": \"x\"},\n  ]\n}", {file + ":4:3: "}},
         }) {
        write_text(file, c.content);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"run", "x"}}) {
            const Outcome o = tarnwick(args);
            const std::string shown = c.content.substr(0, 40) + " / " + args[0];
            EXPECT_EQ(o.code, 1) << shown << o.err;
            EXPECT_THAT(o.out, IsEmpty()) << shown;
            std::string first;
            for (const std::string& line : output_lines(o.err)) {
                if (line.starts_with("tarnwick: ")) {
                    first = line;
                    break;
                }
            }
            for (const std::string& piece : c.says) {
                EXPECT_THAT(first, HasSubstr(piece)) << shown << "\n" << o.err;
            }
            EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Traceback"))) << shown;
        }
        EXPECT_TRUE(!fs::exists(data_dir() / "crash") || fs::is_empty(data_dir() / "crash"));
    }
    // The damaged file survives any number of later saves.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
        if (entry.path().filename().string().starts_with("profiles.json.damaged-")) {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    store().save_profiles({local_profile("new")});
    store().save_profiles({local_profile("newer")});
    EXPECT_THAT(read_text(kept[0]), HasSubstr("{\"name\": \"x\"},\n  ]"));

    // "~" is the home folder.
    SyncProfile home_based = local_profile("Home");
    write_text(home() / "photos/a.jpg", "jpg");
    ordered_json document = parse_json(read_text(file));
    store().save_profiles({home_based});
    document = parse_json(read_text(file));
    document["profiles"][0]["source"]["path"] = "~/photos";
    write_text(file, dump_json(document, 2));
    const Outcome run = tarnwick({"run", "Home"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_text(fs::path(home_based.targets[0].path) / "a.jpg"), "jpg");
}

// ---- ssh-test --------------------------------------------------------------------

TEST_F(CliTest, SshTestReportsAFailedTestAndStillExitsZero) {
    SSHConnection connection;
    connection.name = "서버 A";
    connection.hostname = "127.0.0.1";
    connection.port = 1;
    connection.username = "backup";
    store().save_ssh_connections({connection});

    // Whatever the transport says about the connection is the failure line.
    std::string message;
    TransportFactory::register_ssh_connection(connection);
    try {
        SyncEndpoint endpoint;
        endpoint.type = EndpointType::SSH;
        endpoint.connection_id = connection.id;
        auto transport = TransportFactory::create(endpoint);
        const auto result = transport->test_connection();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->success);
        message = result->message;
    } catch (const Error& e) {
        message = e.what();
    }
    TransportFactory::reset();

    const Outcome o = tarnwick({"ssh-test", "서버 A"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(output_lines(o.out), ElementsAre("연결 테스트: backup@127.0.0.1:1", "  ✕ 실패: " + message));

    EXPECT_EQ(tarnwick({"ssh-test", "서버 B"}).out, "SSH 연결 없음: 서버 B\n");
}

// ---- cleanup ---------------------------------------------------------------------

TEST_F(CliTest, CleanupRemovesLeftoverTempFilesAndExpiredVersions) {
    SyncProfile p = local_profile("P", {{"keep.txt", "1"}, {"a.txt.tarnwick.tmp", "partial"}});
    write_text(fs::path(p.targets[0].path) / "deep" / "b.bin.tarnwick.tmp", "partial");
    write_text(fs::path(p.targets[0].path) / "c.bin.tarnwick.delta.tmp", "a patch cut short");
    write_text(fs::path(p.targets[0].path) / "b.bin.tmp", "not ours");
    // A remote target is cleaned through its own transport; an empty local
    // path (the working folder) is not cleaned at all.
    test::SshServer server;
    test::forget_known_host(server.port());
    const SSHConnection connection = server.connection();
    ConfigStore(data_dir().string()).save_ssh_connections({connection});
    SyncEndpoint remote;
    remote.type = EndpointType::SSH;
    remote.connection_id = connection.id;
    remote.path = (server.dir() / "remote").string();
    write_text(fs::path(remote.path) / "c.tarnwick.tmp", "partial");
    write_text(fs::path(remote.path) / "sub/d.tarnwick.delta.tmp", "partial");
    p.targets.push_back(remote);
    SyncEndpoint unset;
    p.targets.push_back(unset);
    write_text(work() / "d.tarnwick.tmp", "stays");
    SyncEndpoint disabled;
    disabled.path = (dir.path() / "disabled").string();
    disabled.enabled = false;
    write_text(fs::path(disabled.path) / "e.tarnwick.tmp", "partial");
    p.targets.push_back(disabled);
    save({p});

    const fs::path versions = data_dir() / "versions" / p.id;
    write_text(versions / "old_20200101_000000_overwrite.txt", "old");
    fs::last_write_time(versions / "old_20200101_000000_overwrite.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 91));
    write_text(versions / "new_20990101_000000_overwrite.txt", "new");

    const Outcome o = tarnwick({"cleanup"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "정리 완료: 7개 파일 삭제\n");
    EXPECT_FALSE(fs::exists(fs::path(p.source.path) / "a.txt.tarnwick.tmp"));
    EXPECT_FALSE(fs::exists(fs::path(p.targets[0].path) / "deep" / "b.bin.tarnwick.tmp"));
    EXPECT_FALSE(fs::exists(fs::path(p.targets[0].path) / "c.bin.tarnwick.delta.tmp"));
    EXPECT_FALSE(fs::exists(versions / "old_20200101_000000_overwrite.txt"));
    EXPECT_TRUE(fs::exists(fs::path(p.source.path) / "keep.txt"));
    EXPECT_TRUE(fs::exists(fs::path(p.targets[0].path) / "b.bin.tmp"));
    EXPECT_TRUE(fs::exists(versions / "new_20990101_000000_overwrite.txt"));
    EXPECT_FALSE(fs::exists(fs::path(disabled.path) / "e.tarnwick.tmp"));
    EXPECT_FALSE(fs::exists(fs::path(remote.path) / "c.tarnwick.tmp"));
    EXPECT_FALSE(fs::exists(fs::path(remote.path) / "sub/d.tarnwick.delta.tmp"));
    EXPECT_TRUE(fs::exists(work() / "d.tarnwick.tmp"));

    EXPECT_EQ(tarnwick({"cleanup"}).out, "정리 완료: 0개 파일 삭제\n");
}

TEST_F(CliTest, CleanupSaysWhichTargetItCouldNotReach) {
    SyncProfile p = local_profile("P", {{"keep.txt", "1"}});
    SyncEndpoint remote;
    remote.type = EndpointType::SSH;
    remote.connection_id = "no-such-connection";
    remote.path = "/srv/backup";
    p.targets.push_back(remote);
    save({p});
    const Outcome o = tarnwick({"cleanup"});
    EXPECT_NE(o.code, 0);
    EXPECT_THAT(o.out, HasSubstr("정리하지 못한 타겟 [P / SSH:/srv/backup]"));
}

// ---- export-profile / import-profile ---------------------------------------------

TEST_F(CliTest, ExportProfileChoosesProfilesAndConnections) {
    SSHConnection used;
    used.name = "used";
    SSHConnection unused;
    unused.name = "unused";
    store().save_ssh_connections({used, unused});
    SyncProfile remote = local_profile("Remote");
    remote.targets[0].type = EndpointType::SSH;
    remote.targets[0].connection_id = used.id;
    const SyncProfile plain = local_profile("Plain");
    save({remote, plain});

    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> profiles;     // names in the file
        std::vector<std::string> connections;  // names in the file
    };
    for (const Case& c : std::vector<Case>{
             {{"--cli", "export-profile", "all.json"}, "✓ 2개 프로필 내보내기: all.json\n", {"Remote", "Plain"}, {"used"}},
             {{"--cli", "export-profile", "all.json", "--no-ssh"}, "✓ 2개 프로필 내보내기: all.json\n",
              {"Remote", "Plain"}, {}},
             {{"--cli", "export-profile", "--profile", "Plain", "sub dir/one.json"},
              "✓ 1개 프로필 내보내기: sub dir/one.json\n", {"Plain"}, {}},
             {{"--cli", "export-profile", "one.json", "--profile", "Remote"}, "✓ 1개 프로필 내보내기: one.json\n",
              {"Remote"}, {"used"}},
         }) {
        const Outcome o = tarnwick(c.args);
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, c.out);
        const std::string file = c.out.substr(c.out.find(": ") + 2, c.out.size() - c.out.find(": ") - 3);
        const ordered_json exported = parse_json(read_text(work() / file));
        EXPECT_EQ(exported["tarnwick_export"], "1.0.9");
        std::vector<std::string> profiles;
        for (const auto& p : exported["profiles"]) {
            profiles.push_back(p["name"]);
        }
        std::vector<std::string> connections;
        for (const auto& s : exported["ssh_connections"]) {
            connections.push_back(s["name"]);
        }
        EXPECT_EQ(profiles, c.profiles) << c.out;
        EXPECT_EQ(connections, c.connections) << c.out;
    }

    const Outcome missing = tarnwick({"--cli", "export-profile", "none.json", "--profile", "Nobody"});
    EXPECT_EQ(missing.code, 0);
    EXPECT_EQ(missing.out, "프로필 없음: Nobody\n");
    EXPECT_FALSE(fs::exists(work() / "none.json"));
}

TEST_F(CliTest, ImportProfileRoundTrips) {
    const SyncProfile a = local_profile("A");
    const SyncProfile b = local_profile("B");
    save({a, b});
    const std::string file = (work() / "export.json").string();
    ASSERT_EQ(tarnwick({"--cli", "export-profile", file}).code, 0);

    // Into the installation that made it: copies under new ids.
    const Outcome doubled = tarnwick({"--cli", "import-profile", file});
    EXPECT_EQ(doubled.code, 0) << doubled.err;
    EXPECT_EQ(doubled.out, "✓ 2개 가져옴, 0개 건너뜀\n");
    std::vector<SyncProfile> saved = store().load_profiles();
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[2].name, "A (가져옴)");
    EXPECT_EQ(saved[3].name, "B (가져옴)");
    EXPECT_NE(saved[2].id, a.id);

    // With --overwrite: the same ids are replaced, nothing added.
    const Outcome replaced = tarnwick({"--cli", "import-profile", "--overwrite", file});
    EXPECT_EQ(replaced.out, "✓ 2개 가져옴, 0개 건너뜀\n");
    saved = store().load_profiles();
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[2].id, a.id);  // moved to the end by the overwrite
    EXPECT_EQ(saved[3].id, b.id);

    // Into a fresh installation: the same ids.
    TempDir other;
    const Outcome fresh = test::run_tarnwick({"--cli", "import-profile", file},
                                             {{"APPDATA", other.str()}, {"HOME", home().string()}}, work());
    EXPECT_EQ(fresh.out, "✓ 2개 가져옴, 0개 건너뜀\n");
    const std::vector<SyncProfile> imported = ConfigStore((other.path() / "Tarnwick").string()).load_profiles();
    ASSERT_EQ(imported.size(), 2u);
    EXPECT_EQ(imported[0], a);
    EXPECT_EQ(imported[1], b);
}

TEST_F(CliTest, ImportProfileReportsRefusedFilesAndBrokenRecords) {
    save({local_profile("Existing")});
    const std::string before = read_text(data_dir() / "profiles.json");

    const fs::path encrypted = work() / "secret.twick";
    {
        TempDir source;
        ConfigStore source_store(source.str());
        SyncProfile p;
        p.name = "Hidden";
        source_store.save_profiles({p});
        ProfilePorter(source_store).export_profiles({}, encrypted.string(), false, "correct horse");
    }
    write_text(work() / "damaged.json", "{\"tarnwick_export\": \"1.0.9\", \"profiles\": [");
    write_text(work() / "foreign.json", "{\"profiles\": []}");

    write_text(work() / "not-json.json", "profiles: none\n");
    write_text(work() / "wrong-shape.json", R"({"tarnwick_export": "1.0.9", "profiles": {"name": "x"}})");

    // A file that cannot be used is a failed import: nothing is saved, and a
    // script sees it in the exit code.
    for (const auto& [file, message_start] : std::vector<std::pair<std::string, std::string>>{
             {"secret.twick", "tarnwick: 프로필을 가져올 수 없습니다: 암호화된 파일입니다. 비밀번호를 입력하세요."},
             {"damaged.json", "tarnwick: 프로필을 가져올 수 없습니다: 올바르지 않은 파일 형식: "},
             {"not-json.json", "tarnwick: 프로필을 가져올 수 없습니다: 올바르지 않은 파일 형식: "},
             {"wrong-shape.json",
              "tarnwick: 프로필을 가져올 수 없습니다: 올바르지 않은 파일 형식: profiles: expected array, got object"},
             {"foreign.json", "tarnwick: 프로필을 가져올 수 없습니다: Tarnwick 내보내기 파일이 아닙니다."},
         }) {
        const Outcome o = tarnwick({"--cli", "import-profile", (work() / file).string()});
        EXPECT_EQ(o.code, 1) << file << o.err;
        EXPECT_THAT(o.out, IsEmpty()) << file;
        EXPECT_THAT(o.err, StartsWith(message_start)) << file;
        EXPECT_THAT(output_lines(o.err), ::testing::SizeIs(1)) << file << o.err;
        EXPECT_EQ(read_text(data_dir() / "profiles.json"), before) << file;
    }

    // A broken record is skipped with a warning and the rest is imported; the
    // import as a whole did not do all it was asked, and says so.
    SyncProfile ratio_as_percent = local_profile("Percent");
    ordered_json percent = ratio_as_percent.to_dict();
    percent["max_delete_ratio"] = 30;
    ordered_json file = {{"tarnwick_export", "1.0.9"}, {"exported_at", "2026-01-01T00:00:00"}};
    file["profiles"] = ordered_json::array({local_profile("Good").to_dict(),
                                            ordered_json{{"name", "Bad"}, {"delete_policy", "never-delete"}},
                                            percent});
    file["ssh_connections"] = ordered_json::array();
    write_text(work() / "mixed.json", dump_json(file));
    const Outcome mixed = tarnwick({"--cli", "import-profile", "mixed.json"});
    EXPECT_EQ(mixed.code, 3) << mixed.err;
    const std::vector<std::string> out = output_lines(mixed.out);
    ASSERT_EQ(out.size(), 3u) << mixed.out;
    EXPECT_EQ(out[0], "⚠ 1개 가져옴, 2개 건너뜀");
    EXPECT_THAT(out[1], StartsWith("  경고: 프로필 오류: Bad — "));
    EXPECT_THAT(out[1], HasSubstr("delete_policy: unknown value \"never-delete\""));
    EXPECT_THAT(out[2], StartsWith("  경고: 프로필 오류: Percent — "));
    EXPECT_THAT(out[2], HasSubstr("max_delete_ratio: 30 out of range (valid: 0 to 1)"));
    std::vector<std::string> saved;
    for (const SyncProfile& p : store().load_profiles()) {
        saved.push_back(p.name);
    }
    EXPECT_THAT(saved, ElementsAre("Existing", "Good"));
}

// ---- trust-setup -----------------------------------------------------------------

TEST_F(CliTest, TrustSetupIsWindowsOnly) {
    const Outcome o = tarnwick({"--cli", "trust-setup"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Windows 전용 명령입니다.\n");
}


// ---- what a new user meets ---------------------------------------------------------

TEST_F(CliTest, HelpAndUnknownWordsAnswerOnTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out_has;
        std::string err_has;
    };
    for (const Case& c : std::vector<Case>{
             {{"--help"}, 0, "종료 코드:", ""},
             {{"-h"}, 0, "  3    run: 실패하거나 일부만 성공한 프로필이 있음", ""},
             {{"-h"}, 0, "  4    run: 모두 성공했지만 삭제를 보류한 프로필이 있음", ""},
             {{"--help"}, 0, "APPDATA가 없으면 ${XDG_DATA_HOME:-~/.local/share}/tarnwick", ""},
             {{"--help"}, 0, "프로필 예 (profiles.json):", ""},
             {{"-v", "list"}, 0, "프로필이 없습니다.", ""},
             // neither a command nor a desktop flag: a usage error listing the commands
             {{"bogus"}, 2, "", "import-profile"},
             {{"runn", "x"}, 2, "", "tarnwick: error: "},
         }) {
        const Outcome o = tarnwick(c.args);
        EXPECT_EQ(o.code, c.code) << c.args[0] << o.err;
        if (!c.out_has.empty()) {
            EXPECT_THAT(o.out, HasSubstr(c.out_has)) << c.args[0];
        }
        if (!c.err_has.empty()) {
            EXPECT_THAT(o.err, HasSubstr(c.err_has)) << c.args[0];
        }
        EXPECT_THAT(o.out + o.err, ::testing::Not(HasSubstr("필수 패키지"))) << c.args[0];
    }
}

TEST_F(CliTest, SummarySaysWhatWasLeftOutAndUnattendedRunsHoldMassDeletionsBack) {
    SyncProfile p = local_profile("Mirror", {{"a.txt", "a"}, {".env", "hidden"}, {".git/config", "x"}});
    p.sync_mode = SyncMode::MIRROR;
    for (int i = 0; i < 150; ++i) {
        write_text(fs::path(p.targets[0].path) / fmt::format("old{}.txt", i), "old");
    }
    fs::create_symlink("a.txt", fs::path(p.source.path) / "link.txt");
    save({p});

    // Standard input is not a terminal: nobody can answer, so nothing is asked
    // and the deletions wait. The target is no mirror any more: the summary
    // must not read as done, and the exit code tells cron so.
    const Outcome held = tarnwick({"run", "Mirror"});
    EXPECT_EQ(held.code, 4) << held.err;
    EXPECT_THAT(held.out + held.err, ::testing::Not(HasSubstr("계속하시겠습니까")));
    EXPECT_THAT(held.out, ::testing::Not(HasSubstr("✓"))) << held.out;
    const std::vector<std::string> out = output_lines(held.out);
    ASSERT_GE(out.size(), 9u) << held.out;
    EXPECT_THAT(out[5], completion(1, "1 B", 0, "⚠ 완료 — 삭제 보류 150건"));
    // The history keeps what the run did: it succeeded at all it carried out.
    EXPECT_EQ(history().get_executions().at(0)["status"], "success");
    EXPECT_EQ(out[6], "  삭제 0개, 충돌 0개, 건너뜀 153개 (숨김 2, 링크 1, 보류·기타 150)");
    EXPECT_EQ(out[7], "  숨김 항목(이름이 .으로 시작)은 기본 필터가 제외합니다: 프로필의 filter_rules.exclude_hidden");
    EXPECT_THAT(out[8], StartsWith("    [Target-0] 삭제 150건을 보류했습니다(임계치 초과)."));
    EXPECT_TRUE(fs::exists(fs::path(p.targets[0].path) / "old0.txt"));

    // Allowed by the profile, they go ahead unasked.
    p.allow_bulk_delete = true;
    p.delete_policy = "hard_delete";
    save({p});
    const Outcome allowed = tarnwick({"run", "Mirror"});
    EXPECT_EQ(allowed.code, 0) << allowed.err;
    EXPECT_THAT(output_lines(allowed.out).at(5), completion(0, "0 B", 0));
    EXPECT_THAT(output_lines(allowed.out).at(6), StartsWith("  삭제 150개, 충돌 0개, 건너뜀 3개"));
    EXPECT_FALSE(fs::exists(fs::path(p.targets[0].path) / "old0.txt"));
}

// Held-back deletions have a code of their own, but a failure among the
// selected profiles outranks them; an emptied source blocks the deletions
// outright and is a failure of that target.
TEST_F(CliTest, HeldBackDeletionsExitFourUnlessSomethingFailedAndAnEmptySourceIsBlocked) {
    const auto mirror_over = [&](const std::string& name, const std::map<std::string, std::string>& files,
                                 int old_files) {
        SyncProfile p = local_profile(name, files);
        fs::create_directories(p.source.path);
        p.sync_mode = SyncMode::MIRROR;
        for (int i = 0; i < old_files; ++i) {
            write_text(fs::path(p.targets[0].path) / fmt::format("old{}.txt", i), "old");
        }
        return p;
    };
    const SyncProfile held = mirror_over("Held", {{"a.txt", "a"}}, 120);
    SyncProfile emptied = mirror_over("Emptied", {}, 3);
    emptied.is_active = false;  // run by name only, so --all below selects the other two
    SyncProfile gone = local_profile("Gone");
    gone.source.path = (dir.path() / "no such folder").string();
    save({held, emptied, gone});

    const Outcome blocked = tarnwick({"run", "Emptied"});
    EXPECT_EQ(blocked.code, 3) << blocked.out << blocked.err;
    const std::vector<std::string> out = output_lines(blocked.out);
    ASSERT_GE(out.size(), 8u) << blocked.out;
    EXPECT_THAT(out[5], completion(0, "0 B", 1, "⚠ 일부 실패"));
    EXPECT_THAT(out[7], StartsWith("    [Target-0] 삭제 차단: "));
    EXPECT_THAT(blocked.out, ::testing::Not(HasSubstr("✓")));
    EXPECT_EQ(history().get_executions().at(0)["status"], "partial");
    EXPECT_TRUE(fs::exists(fs::path(emptied.targets[0].path) / "old0.txt"));

    // One held back and one failed: the failure decides the code. Each
    // profile still has its own summary line.
    const Outcome both = tarnwick({"run", "--all"});
    EXPECT_EQ(both.code, 3) << both.out << both.err;
    EXPECT_THAT(both.out, HasSubstr("  ⚠ 완료 — 삭제 보류 120건: 1개 복사"));
    EXPECT_THAT(both.out, HasSubstr("  ✕ 실패: 0개 복사"));
    EXPECT_TRUE(fs::exists(fs::path(held.targets[0].path) / "old0.txt"));
}

TEST_F(CliTest, ExportLogWritesThePersistedLogOfEarlierRuns) {
    save({local_profile("Earlier")});
    ASSERT_EQ(tarnwick({"run", "Earlier"}).code, 0);
    const fs::path path = work() / "history.json";
    const Outcome o = tarnwick({"export-log", path.string()});
    EXPECT_EQ(o.code, 0) << o.err;
    const ordered_json entries = parse_json(read_text(path));
    ASSERT_TRUE(entries.is_array());
    bool found = false;
    for (const ordered_json& e : entries) {
        found = found || e["message"].get<std::string>().starts_with("동기화 완료: Earlier");
    }
    EXPECT_TRUE(found) << read_text(path);

    const Outcome refused = tarnwick({"export-log", (work() / "log.xml").string()});
    EXPECT_EQ(refused.code, 2);
    EXPECT_THAT(refused.err, HasSubstr(".txt, .log, .csv, .json"));
    EXPECT_FALSE(fs::exists(work() / "log.xml"));
}

TEST_F(CliTest, AProfileRunningInAnotherProcessIsNotStartedTwice) {
    const SyncProfile p = local_profile("Busy");
    save({p});
    // As another process's run holds it.
    fs::create_directories(data_dir() / "locks");
    const int fd = ::open((data_dir() / "locks" / (p.id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const Outcome o = tarnwick({"run", "Busy"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("  이미 동기화 진행 중: Busy\n"));
    EXPECT_THAT(o.err, HasSubstr("이미 동기화 진행 중: Busy"));
    EXPECT_TRUE(history().get_executions().empty());
    EXPECT_FALSE(fs::exists(fs::path(p.targets[0].path) / "a.txt"));
    ::close(fd);
    EXPECT_EQ(tarnwick({"run", "Busy"}).code, 0);
    EXPECT_EQ(read_text(fs::path(p.targets[0].path) / "a.txt"), "hello");
}

// A run that is told to stop by a signal ends as the engine's own cancel
// does: the file in flight is finished, nothing is left half-written, the run
// is recorded as cancelled, and the exit code says which signal.
TEST_F(CliTest, SignalsCancelTheRunSafely) {
    for (const auto& [sig, code] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
        SCOPED_TRACE(sig);
        std::map<std::string, std::string> files;
        files["big.bin"] = std::string(3 * 1024 * 1024, 'b');
        for (int i = 0; i < 8; ++i) {
            files[fmt::format("small{}.txt", i)] = std::string(512 * 1024, 's');
        }
        SyncProfile p = local_profile("Slow", files);
        p.bandwidth_limit = 1;  // MB/s: the run takes several seconds
        p.versioning_enabled = false;
        save({p});
        const fs::path target = p.targets[0].path;
        const fs::path out_file = work() / "out.txt";
        const fs::path err_file = work() / "err.txt";

        const pid_t pid = start_program({"run", "Slow"}, out_file, err_file);

        // Wait until a transfer is on its way (a temporary file exists), then signal.
        bool transferring = false;
        for (int i = 0; i < 3000 && !transferring; ++i) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(target, ec)) {
                transferring = transferring || entry.path().string().ends_with(".tarnwick.tmp");
            }
            if (!transferring) {
                ::usleep(10'000);
            }
        }
        ASSERT_TRUE(transferring);
        ASSERT_EQ(::kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of cancelling";
        EXPECT_EQ(WEXITSTATUS(status), code) << read_text(err_file);

        // Every file on the target is whole; no temporary file is left.
        for (const auto& entry : fs::directory_iterator(target)) {
            const std::string file = entry.path().filename().string();
            EXPECT_FALSE(file.ends_with(".tarnwick.tmp")) << file;
            ASSERT_TRUE(files.contains(file)) << file;
            EXPECT_EQ(read_text(entry.path()), files[file]) << file;
        }
        EXPECT_LT(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 9) << "stopped early";
        EXPECT_THAT(read_text(out_file), HasSubstr("  ✕ 취소됨: "));
        const std::vector<ordered_json> runs = history().get_executions();
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs[0]["status"], "cancelled");
    }
}

// On a terminal the question is asked, and only "y" lets the deletions go.
TEST_F(CliTest, OnATerminalMassDeletionsAreAskedAboutWithNoAsTheDefault) {
    SyncProfile p = local_profile("Asked", {{"keep.txt", "k"}});
    p.sync_mode = SyncMode::MIRROR;
    p.delete_policy = "hard_delete";
    const fs::path target = p.targets[0].path;
    save({p});
    for (const auto& [answer, deleted] : std::vector<std::pair<std::string, bool>>{{"\n", false}, {"y\n", true}}) {
        SCOPED_TRACE(answer);
        for (int i = 0; i < 120; ++i) {
            write_text(target / fmt::format("old{}.txt", i), "old");
        }
        const std::string program = test::tarnwick_program();
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("APPDATA", appdata().c_str(), 1);
            ::setenv("HOME", home().c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "run", "Asked", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string seen;
        bool answered = false;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break;  // EIO once the child has closed the terminal
            }
            seen.append(buffer, static_cast<std::size_t>(n));
            if (!answered && seen.find("[y/N]") != std::string::npos) {
                ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
                answered = true;
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        EXPECT_TRUE(answered) << seen;
        EXPECT_THAT(seen, HasSubstr("계속하시겠습니까?"));  // asked, so it may be said
        EXPECT_THAT(seen, HasSubstr("삭제 120건을 진행할까요? [y/N]"));
        EXPECT_EQ(fs::exists(target / "old0.txt"), !deleted);
        // Declined, the deletions wait like those of an unattended run.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (deleted ? 0 : 4)) << seen;
    }
}

// The faults that lost data in everyday use, run as a user runs them.
TEST_F(CliTest, EverydayFaultsThatLoseDataAreMended) {
    // A mirror whose target holds the source, and a copy whose target lies in
    // the source: refused, nothing touched.
    {
        SyncProfile mirror = local_profile("Nested mirror", {{"a.txt", "mine"}});
        mirror.sync_mode = SyncMode::MIRROR;
        mirror.targets[0].path = fs::path(mirror.source.path).parent_path().string();
        SyncProfile copy = local_profile("Nested copy", {{"b.txt", "b"}});
        copy.targets[0].path = (fs::path(copy.source.path) / "backup").string();
        save({mirror, copy});
        for (const char* name : {"Nested mirror", "Nested copy"}) {
            const Outcome o = tarnwick({"run", name});
            EXPECT_EQ(o.code, 3) << name << o.err;
            EXPECT_THAT(o.out, HasSubstr("  ✕ 실패: 0개 복사 (0 B), 오류 1")) << name;
            EXPECT_THAT(o.out, HasSubstr("    [Target-0] ")) << name;
        }
        EXPECT_EQ(read_text(fs::path(mirror.source.path) / "a.txt"), "mine");
        EXPECT_FALSE(fs::exists(fs::path(copy.source.path) / "backup"));
        // A preview of such a pair says so in one line.
        const Outcome preview = tarnwick({"preview", "Nested copy"});
        EXPECT_EQ(preview.code, 1);
        EXPECT_THAT(preview.err, HasSubstr("tarnwick: 타겟 [0]이(가) 소스 폴더 안에 있습니다"));
        EXPECT_THAT(preview.err, ::testing::Not(HasSubstr("Traceback")));
    }
    // A profile written by hand without an id keeps the one it is given, so a
    // two-way run remembers that a file was deleted on purpose.
    {
        const SyncProfile two_way = local_profile("No id", {{"keep.txt", "k"}, {"drop.txt", "d"}});
        ordered_json record = two_way.to_dict();
        record.erase("id");
        record["sync_mode"] = "two_way";
        record["delete_policy"] = "hard_delete";
        ordered_json document;
        document["profiles"] = ordered_json::array({record});
        write_text(data_dir() / "profiles.json", dump_json(document, 2));
        ASSERT_EQ(tarnwick({"run", "No id"}).code, 0);
        const fs::path target = two_way.targets[0].path;
        EXPECT_EQ(read_text(target / "drop.txt"), "d");
        fs::remove(fs::path(two_way.source.path) / "drop.txt");
        const Outcome again = tarnwick({"run", "No id"});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_FALSE(fs::exists(fs::path(two_way.source.path) / "drop.txt")) << "copied back from the target";
        EXPECT_FALSE(fs::exists(target / "drop.txt"));
        EXPECT_EQ(store().load_profiles().at(0).id, store().load_profiles().at(0).id);
    }
    // A version of a file last changed long ago survives the clean-up that
    // follows it: its age is the time it was kept.
    {
        SyncProfile versioned = local_profile("Versioned", {{"report.txt", "new"}});
        versioned.sync_mode = SyncMode::MIRROR;
        const fs::path old_copy = fs::path(versioned.targets[0].path) / "report.txt";
        write_text(old_copy, "the only old copy");
        fs::last_write_time(old_copy, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 3));
        save({versioned});
        ASSERT_EQ(tarnwick({"run", "Versioned"}).code, 0);
        ASSERT_EQ(tarnwick({"cleanup"}).code, 0);
        std::vector<std::string> kept;
        for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "versions" / versioned.id)) {
            kept.push_back(read_text(entry.path()));
        }
        EXPECT_THAT(kept, ElementsAre("the only old copy"));
    }
}

// Trees that made runs hang or fail for ever.
TEST_F(CliTest, SpecialFilesAndFileFolderClashesEndTheRunWithOneClearOutcome) {
    SyncProfile fifo = local_profile("Fifo", {{"a.txt", "a"}});
    ASSERT_EQ(::mkfifo((fs::path(fifo.source.path) / "pipe").c_str(), 0600), 0);
    SyncProfile clash = local_profile("Clash", {{"x", "file"}});
    write_text(fs::path(clash.targets[0].path) / "x" / "inside.txt", "in the way");
    save({fifo, clash});

    const Outcome skipped = tarnwick({"run", "Fifo"});
    EXPECT_EQ(skipped.code, 0) << skipped.err;
    EXPECT_THAT(output_lines(skipped.out).at(6), "  삭제 0개, 충돌 0개, 건너뜀 1개 (특수 파일 1)");
    EXPECT_THAT(skipped.err, HasSubstr("일반 파일이 아니어서 건너뜀 (FIFO·소켓·장치 파일): pipe"));

    for (int run = 0; run < 2; ++run) {  // the same one error each time, no retries
        const Outcome o = tarnwick({"run", "Clash"});
        EXPECT_EQ(o.code, 3) << o.err;
        EXPECT_THAT(o.out, HasSubstr("오류 1,"));
        EXPECT_THAT(o.out, HasSubstr("타겟에 같은 이름의 폴더가 있어 파일을 쓸 수 없습니다: x"));
        EXPECT_THAT(o.err, ::testing::Not(HasSubstr("재시도")));
    }
    EXPECT_EQ(read_text(fs::path(clash.targets[0].path) / "x" / "inside.txt"), "in the way");
    clash.sync_mode = SyncMode::MIRROR;
    clash.delete_policy = "hard_delete";
    save({fifo, clash});
    const Outcome mirrored = tarnwick({"run", "Clash"});
    EXPECT_EQ(mirrored.code, 0) << mirrored.err;
    EXPECT_EQ(read_text(fs::path(clash.targets[0].path) / "x"), "file");
}

// The service mode runs schedules and watchers by themselves, with the real
// clock, until SIGTERM ends it cleanly.
TEST_F(CliTest, DaemonRunsSchedulesAndWatchersUntilSigterm) {
    SyncProfile watched = local_profile("Watched", {{"a.txt", "a"}});
    watched.schedule.type = ScheduleType::REALTIME;
    SyncProfile every_minute = local_profile("Every minute", {{"b.txt", "b"}});
    every_minute.schedule.type = ScheduleType::INTERVAL;
    every_minute.schedule.interval_minutes = 1;
    save({watched, every_minute});

    const fs::path err_file = work() / "daemon.err";
    const pid_t pid = start_program({"--cli", "daemon"}, {}, err_file);

    // Waits (as a hang guard only) until `path` exists.
    auto arrives = [](const fs::path& path) {
        for (int i = 0; i < 18000 && !fs::exists(path); ++i) {
            ::usleep(10'000);
        }
        return fs::exists(path);
    };
    // Once the watcher has started (its line is in the log), a new file runs the profile.
    for (int i = 0; i < 3000 && read_text(err_file).find("실시간 감시 시작: Watched") == std::string::npos; ++i) {
        ::usleep(10'000);
    }
    write_text(fs::path(watched.source.path) / "new.txt", "new");
    EXPECT_TRUE(arrives(fs::path(watched.targets[0].path) / "new.txt"));
    // The interval profile runs a minute after start, by itself.
    EXPECT_TRUE(arrives(fs::path(every_minute.targets[0].path) / "b.txt"));
    // Both runs recorded as finished before the service is told to stop.
    auto finished = [&] {
        const std::vector<ordered_json> runs = history().get_executions();
        return runs.size() >= 2 && std::none_of(runs.begin(), runs.end(), [](const ordered_json& r) {
                   return r["status"] == "running";
               });
    };
    for (int i = 0; i < 3000 && !finished(); ++i) {
        ::usleep(10'000);
    }

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << read_text(err_file);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = read_text(err_file);
    EXPECT_THAT(log, HasSubstr("서비스 모드 종료 신호(SIGTERM)"));
    EXPECT_THAT(log, HasSubstr("Tarnwick 종료 중..."));
    const std::vector<ordered_json> runs = history().get_executions();
    EXPECT_GE(runs.size(), 2u);
    for (const ordered_json& run : runs) {
        EXPECT_EQ(run["status"], "success");
    }
}

// The desktop program's container and a command-line run started by the
// system's scheduler, in two processes, never run one profile at once.
TEST_F(CliTest, TheContainerAndACommandLineRunShareOneRunPerProfile) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 8; ++i) {
        files[fmt::format("f{}.bin", i)] = std::string(512 * 1024, 'x');
    }
    SyncProfile slow = local_profile("Shared", files);
    slow.bandwidth_limit = 1;  // several seconds
    save({slow});
    test::ScopedEnv appdata_env("APPDATA", appdata().string());
    AppOptions options;
    options.install_crash_handler = false;
    options.desktop_notice = [](const RunNotice&) {};
    options.run_notice = [](const RunReport&) {};
    App app(options);
    auto running = std::async(std::launch::async, [&] { return app.run_sync_for_profile(slow, true); });
    while (!app.is_running(slow.id)) {
        std::this_thread::yield();
    }
    const Outcome o = tarnwick({"run", slow.id});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("  이미 동기화 진행 중: Shared\n"));
    const std::optional<SyncResult> result = running.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->overall_status(), "success");
    EXPECT_EQ(history().get_executions().size(), 1u);
    app.shutdown();
}
}  // namespace
}  // namespace tw
