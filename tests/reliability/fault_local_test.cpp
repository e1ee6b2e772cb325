// Faults of the file systems a run reads and writes: a destination that
// fills up, turns read-only or refuses a folder midway, and source files that
// shrink or grow while they are copied. Each run is the built program as a
// child process; each ends with the target holding nothing partial under a
// final name, a history row that says what happened, and a next run (fault
// removed) that brings the target level with the source.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_harness.h"
#include "data/config_store.h"
#include "fault_support.h"
#include "harness.h"
#include "sshd_harness.h"
#include "temp_dir.h"

namespace tw::reliability::fault {
namespace {

using test::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Each content a path of `tree` may hold afterwards: its own.
std::map<std::string, std::set<std::string>> contents_of(const std::map<std::string, std::string>& tree) {
    std::map<std::string, std::set<std::string>> allowed;
    for (const auto& [rel, content] : tree) {
        allowed[rel].insert(content);
    }
    return allowed;
}

// `count` small files below `folder` of `source`.
void write_many(const fs::path& source, const std::string& folder, int count, std::size_t size, std::mt19937& rng) {
    for (int i = 0; i < count; ++i) {
        write_file(source / folder / fmt::format("{:04}.txt", i), random_bytes(rng, size), 0644, 1750000000 + i, 0);
    }
}

// The destination's file system fills up: the file that does not fit fails
// with the system's words in the summary and the Korean explanation in the
// log, leaves no temporary file behind, and the run is not a success. The
// files that fit are whole.
TEST(reliability_fault, DestinationFileSystemFillsUp) {
    std::string why;
    if (!TmpfsMount::can_mount(why)) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    std::mt19937 rng(11);
    write_many(source, "docs", 6, 64 * kKiB, rng);
    write_file(source / "z-big.bin", random_bytes(rng, 12 * kMiB), 0644, 1750000000, 0);
    TmpfsMount mount(target, 8);
    write_profile(home, {.source = source, .target = local_target(target)});

    const ProcessResult run = home.run("p");
    EXPECT_NE(run.code, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("z-big.bin: [Errno 28] No space left on device"));
    EXPECT_THAT(log_text(home), HasSubstr("디스크 공간이 부족합니다. 여유 공간을 확보하세요."));
    const auto source_files = files_of(snapshot(source));
    const auto after = files_of(snapshot(target));
    EXPECT_THAT(partial_files(after, contents_of(source_files), false), IsEmpty());
    EXPECT_FALSE(after.contains("z-big.bin"));
    const std::vector<RunRow> rows = history(home);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "partial");
    EXPECT_THAT(status_faults(rows[0], source_files, after), IsEmpty());

    ASSERT_TRUE(mount.remount(false, "size=64m"));
    expect_rerun_completes(home, source, target);
}

// The destination turns read-only while the run writes many small files
// (small so that the kernel finds a moment with no file open for writing,
// which a read-only remount needs, and many so that the run is still going
// when it comes). Files from then on fail at once: a read-only file system
// is not worth retrying.
TEST(reliability_fault, DestinationTurnsReadOnlyMidRun) {
    std::string why;
    if (!TmpfsMount::can_mount(why)) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    std::mt19937 rng(12);
    constexpr int files = 12000;
    write_many(source, "many", files, 2 * kKiB, rng);
    TmpfsMount mount(target, 64);
    write_profile(home, {.source = source, .target = local_target(target)});

    const pid_t pid = home.start_run("p", dir.path() / "run.log");
    ASSERT_TRUE(wait_until([&] { return final_files(target) >= 100; }, std::chrono::seconds(60)));
    const bool read_only = wait_until([&] { return mount.remount(true); }, std::chrono::seconds(20));
    const int code = wait_or_kill(pid, std::chrono::seconds(120));
    ASSERT_TRUE(read_only) << "the file system never had a moment without a file open for writing";
    const std::string out = test::read_text(dir.path() / "run.log");
    ASSERT_LT(final_files(target), files) << "the run ended before the file system turned read-only";
    EXPECT_NE(code, 0) << out;
    EXPECT_THAT(out, HasSubstr("Read-only file system"));
    EXPECT_THAT(log_text(home), HasSubstr("읽기 전용 파일 시스템입니다. 쓰기 가능한 위치를 선택하세요."));
    EXPECT_THAT(log_text(home), ::testing::Not(HasSubstr("재시도 1/3"))) << "a read-only file system is retried";
    const auto source_files = files_of(snapshot(source));
    const auto after = files_of(snapshot(target));
    // A file closed but not yet renamed when the remount came keeps its
    // temporary name (it cannot be removed either); the next run reuses it.
    EXPECT_THAT(partial_files(after, contents_of(source_files), true), IsEmpty());
    const std::vector<RunRow> rows = history(home);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "partial");
    EXPECT_THAT(status_faults(rows[0], source_files, after), IsEmpty());

    ASSERT_TRUE(mount.remount(false));
    expect_rerun_completes(home, source, target);
}

// A target folder loses its write permission midway (chmod 0555). Root
// ignores permission bits, so the program runs as the unprivileged user
// "nobody" on folders it owns.
TEST(reliability_fault, TargetFolderLosesWritePermissionMidRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the program as another user needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user 'nobody' on this machine";
    }
    const std::vector<std::string> as_nobody{"setpriv", fmt::format("--reuid={}", nobody->pw_uid),
                                             fmt::format("--regid={}", nobody->pw_gid), "--clear-groups"};
    OpenDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    std::mt19937 rng(13);
    // At 1 MiB/s the run is still going when the permission goes.
    write_many(source, "b", 1500, 8 * kKiB, rng);
    fs::create_directories(target / "b");
    write_profile(home, {.source = source, .target = local_target(target), .bandwidth_limit = 1});
    for (const fs::path& owned : {dir.path() / "program", target}) {
        const ProcessResult chown = run_process(
            {"chown", "-R", fmt::format("{}:{}", nobody->pw_uid, nobody->pw_gid), owned.string()});
        ASSERT_EQ(chown.code, 0) << chown.err;
    }

    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), {test::tarnwick_program(), "--cli", "run", "--", "p"});
    const pid_t pid = start_process(argv, home.env(), dir.path() / "run.log");
    ASSERT_TRUE(wait_until([&] { return final_files(target) >= 100; }, std::chrono::seconds(60)));
    fs::permissions(target / "b", static_cast<fs::perms>(0555), fs::perm_options::replace);
    const int code = wait_or_kill(pid, std::chrono::seconds(120));
    const std::string out = test::read_text(dir.path() / "run.log");
    ASSERT_LT(final_files(target), 1500) << "the run ended before the folder lost its permission";
    EXPECT_NE(code, 0) << out;
    EXPECT_THAT(out, HasSubstr("Permission denied"));
    EXPECT_THAT(log_text(home), HasSubstr("파일/폴더에 접근할 권한이 없습니다. 서버 권한을 확인하세요."));
    const auto source_files = files_of(snapshot(source));
    const auto after = files_of(snapshot(target));
    // A temporary file whose rename the folder refused cannot be removed
    // there either; the next run writes that name again.
    EXPECT_THAT(partial_files(after, contents_of(source_files), true), IsEmpty());
    const std::vector<RunRow> rows = history(home);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "partial");
    EXPECT_THAT(status_faults(rows[0], source_files, after), IsEmpty());

    fs::permissions(target / "b", static_cast<fs::perms>(0755), fs::perm_options::replace);
    expect_rerun_completes(home, source, target, as_nobody);
}

// One source file shrinks and another grows while they are copied (the
// bandwidth limit makes each copy take seconds once the limiter's first
// burst is spent), to a local folder and over SFTP. No file under its final
// name may hold bytes the source never held as a whole: the size check
// rejects the shrunk copy ("크기 불일치"), and the next run copies what the
// source holds by then.
TEST(reliability_fault, SourceFilesShrinkAndGrowWhileCopied) {
    if (!long_form()) {
        GTEST_SKIP() << "long form only (TW_LONG_FAULTS=1): about 30 seconds, most of it copies held back by a "
                        "2 MiB/s limit";
    }
    for (const bool over_ssh : {false, true}) {
        SCOPED_TRACE(over_ssh ? "SSH target" : "local target");
        std::optional<test::SshServer> server;
        TempDir dir;
        ProgramHome home(dir.path() / "program");
        const fs::path source = dir.path() / "source";
        fs::path target = dir.path() / "target";
        ordered_json endpoint = local_target(target);
        if (over_ssh) {
            server.emplace();
            const SSHConnection connection = server->connection();
            ConfigStore(home.data_dir().string()).save_ssh_connections({connection});
            target = server->dir() / "remote";
            endpoint = ssh_target(connection, target);
        }
        std::mt19937 rng(14);
        const std::string shrinking = random_bytes(rng, 6 * kMiB);
        // Larger than the limiter's first burst (two seconds' worth), so the
        // test sees the copy early.
        const std::string growing = random_bytes(rng, 8 * kMiB);
        const std::string appended = random_bytes(rng, 512 * kKiB);
        write_file(source / "shrinks.bin", shrinking, 0644, 1750000000, 0);
        write_file(source / "grows.bin", growing, 0644, 1750000000, 0);
        write_file(source / "steady.txt", "steady", 0644, 1750000000, 0);
        write_profile(home, {.source = source, .target = endpoint, .bandwidth_limit = 2});

        const pid_t pid = home.start_run("p", dir.path() / "run.log");
        bool shrunk = false;
        bool grown = false;
        wait_until(
            [&] {
                std::error_code ec;
                // Only early in a copy: a change after its last read is a
                // change after the copy, which the next run takes up.
                const auto copying = [&](const char* rel, std::size_t size) {
                    const std::uintmax_t written = fs::file_size(target / rel, ec);
                    return !ec && written > 0 && written <= size / 2;
                };
                if (!shrunk && copying("shrinks.bin.tarnwick.tmp", shrinking.size())) {
                    fs::resize_file(source / "shrinks.bin", 512 * kKiB);
                    shrunk = true;
                }
                if (!grown && copying("grows.bin.tarnwick.tmp", growing.size())) {
                    std::ofstream(source / "grows.bin", std::ios::binary | std::ios::app) << appended;
                    grown = true;
                }
                return shrunk && grown;
            },
            std::chrono::seconds(30));
        const int code = wait_or_kill(pid, std::chrono::seconds(120));
        const std::string out = test::read_text(dir.path() / "run.log");
        ASSERT_TRUE(shrunk && grown) << "a copy ended before the test could change its source\n" << out;

        const std::map<std::string, std::set<std::string>> allowed{
            {"shrinks.bin", {shrinking, shrinking.substr(0, 512 * kKiB)}},
            {"grows.bin", {growing, growing + appended}},
            {"steady.txt", {"steady"}}};
        const auto after = files_of(snapshot(target));
        EXPECT_THAT(partial_files(after, allowed, false), IsEmpty());
        EXPECT_NE(code, 0) << out;
        EXPECT_THAT(out, HasSubstr("shrinks.bin: 크기 불일치: 예상 6291456, 실제 "));
        // A file that grows is either refused by the size check or copied as
        // it was when opened, with that size and time, so that the next run
        // sees it changed; the allowed contents above hold for both.
        EXPECT_THAT(log_text(home), HasSubstr("전송된 파일 크기가 원본과 다릅니다."));
        const std::vector<RunRow> rows = history(home);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_THAT(status_faults(rows[0], files_of(snapshot(source)), after), IsEmpty());

        expect_rerun_completes(home, source, target);
    }
}

}  // namespace
}  // namespace tw::reliability::fault
