// `versions` and `restore`, driven as a child process with its own data
// folder: what runs kept is listed and brought back, from the version store
// and from SFTP and S3 targets, and what a restore refuses.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/version_manager.h"
#include "data/config_store.h"
#include "models/datetime.h"
#include "s3_server.h"
#include "sshd_harness.h"
#include "cli_harness.h"
#include "temp_dir.h"
#include "credentials/credential_store.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr double T0 = 1600000000.0;

using Outcome = test::ChildResult;
using test::output_lines;

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (fs::exists(root)) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                out[fs::relative(entry.path(), root).string()] = read_text(entry.path());
            }
        }
    }
    return out;
}

double mtime_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void set_mtime(const fs::path& path, double seconds) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
                                  std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9)))));
}

// Versions are named by the second they were kept in: runs that must keep
// versions with different names start in a new second.
void wait_for_next_second() {
    using namespace std::chrono;
    const auto second = floor<seconds>(system_clock::now());
    while (floor<seconds>(system_clock::now()) == second) {
        std::this_thread::sleep_for(milliseconds(10));
    }
}

class RestoreCliTest : public ::testing::Test {
protected:
    fs::path appdata() const { return dir.path() / "appdata"; }
    fs::path data_dir() const { return appdata() / "Tarnwick"; }
    fs::path versions_of(const SyncProfile& p) const { return data_dir() / "versions" / p.id; }

    void SetUp() override {
        fs::create_directories(dir.path() / "home");
        fs::create_directories(src);
        fs::create_directories(dst);
    }

    std::map<std::string, std::string> environment() const {
        return {{"APPDATA", appdata().string()}, {"HOME", (dir.path() / "home").string()}};
    }

    Outcome tarnwick(const std::vector<std::string>& args) const {
        return test::run_tarnwick(args, environment(), dir.path());
    }

    // A run of the profile that must succeed.
    void run(const SyncProfile& p) const {
        const Outcome o = tarnwick({"run", p.id});
        ASSERT_EQ(o.code, 0) << o.out << o.err;
    }

    SyncProfile profile(SyncMode mode) const {
        SyncProfile p;
        p.name = "복원 시험";
        p.sync_mode = mode;
        p.delete_policy = "hard_delete";
        p.source.path = src.string();
        SyncEndpoint target;
        target.path = dst.string();
        p.targets.push_back(target);
        return p;
    }
    // Saved under the child's own master key: the secrets in it are
    // encrypted with the key of the data folder that APPDATA names.
    void save(const SyncProfile& p) const {
        test::ScopedEnv env("APPDATA", appdata().string());
        CredentialStore::reset();
        ConfigStore(data_dir().string()).save_profiles({p});
        CredentialStore::reset();
    }

    TempDir dir;
    fs::path src = dir.path() / "원본";
    fs::path dst = dir.path() / "대상";
};

// One file overwritten by two runs and deleted by a third: three versions,
// newest first, each brought back with its own bytes and time.
TEST_F(RestoreCliTest, VersionsListsWhatRunsKeptAndRestoreBringsItBack) {
    const SyncProfile p = profile(SyncMode::MIRROR);
    save(p);
    // A source left empty would block the mirror's deletion.
    write_text(src / "keep.txt", "keep");
    const fs::path file = src / "docs/f.txt";
    const std::vector<std::pair<std::string, double>> contents{{"1", T0}, {"22", T0 + 100}, {"333", T0 + 200}};
    for (const auto& [content, mtime] : contents) {
        write_text(file, content);
        set_mtime(file, mtime);
        run(p);
        wait_for_next_second();
    }
    fs::remove(file);
    run(p);
    ASSERT_FALSE(fs::exists(dst / "docs/f.txt"));

    const Outcome listed = tarnwick({"versions", "복원 시험", "docs"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const std::vector<std::string> out = output_lines(listed.out);
    ASSERT_EQ(out.size(), 6u) << listed.out;
    EXPECT_EQ(out[0], "");
    EXPECT_EQ(out[1], "복원 시험: 보관된 버전 3개 — docs");
    EXPECT_EQ(out[2], "  번호   보관 시각               이유     크기        파일");
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    EXPECT_THAT(out[3], MatchesRegex("     1 " + stamp + R"( 삭제됨    3 B       docs/f\.txt)"));
    EXPECT_THAT(out[4], MatchesRegex("     2 " + stamp + R"( 덮어씀    2 B       docs/f\.txt)"));
    EXPECT_THAT(out[5], MatchesRegex("     3 " + stamp + R"( 덮어씀    1 B       docs/f\.txt)"));
    const std::string kept_second = out[4].substr(7, 19);
    EXPECT_LT(out[5].substr(7, 19), kept_second);
    EXPECT_LT(kept_second, out[3].substr(7, 19));
    // The profile by id; the file by its relative or its absolute path.
    for (const std::string& path : {std::string("docs/f.txt"), file.string()}) {
        const Outcome one = tarnwick({"versions", p.id, path});
        ASSERT_EQ(one.code, 0) << one.err;
        std::vector<std::string> expected = out;
        expected[1] = "복원 시험: 보관된 버전 3개 — docs/f.txt";
        EXPECT_EQ(output_lines(one.out), expected);
    }

    const Outcome oldest = tarnwick({"restore", p.id, "docs/f.txt", "--version", "3"});
    ASSERT_EQ(oldest.code, 0) << oldest.out << oldest.err;
    EXPECT_THAT(output_lines(oldest.out), ElementsAre("", "▶ 복원: 복원 시험", "  원본: " + versions_of(p).string(),
                                               "  대상: " + src.string(), MatchesRegex("  ✓ docs/f\\.txt ← .*"), "",
                                               "  ✓ 완료: 1개 복원 (1 B), 같음 0개, 실패 0개"));
    EXPECT_EQ(read_text(file), "1");
    EXPECT_EQ(mtime_of(file), T0);

    // The target as it was in the second version 2 was kept: the "333" that
    // overwrite put there, which the deletion kept next. The "1" it replaces
    // is kept first, in a second of its own, so it is the newest version
    // afterwards.
    wait_for_next_second();
    const Outcome at = tarnwick({"restore", p.id, "docs/f.txt", "--at", kept_second});
    ASSERT_EQ(at.code, 0) << at.out << at.err;
    EXPECT_THAT(at.out, HasSubstr("(기존 파일 보관: f_"));
    EXPECT_EQ(read_text(file), "333");
    EXPECT_EQ(mtime_of(file), T0 + 200);
    const Outcome after = tarnwick({"versions", p.id});
    ASSERT_EQ(output_lines(after.out).size(), 7u) << after.out;
    EXPECT_THAT(output_lines(after.out)[3], HasSubstr(" 복원 전 "));

    // A dry run names what it would write and from where, and writes nothing.
    const auto versions_before = tree(versions_of(p));
    const Outcome dry = tarnwick({"restore", p.id, "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("  → docs/f.txt ← " + versions_of(p).string() + "/docs/f_"));
    EXPECT_THAT(dry.out, HasSubstr("(기존 파일은 버전으로 보관 후 교체)"));
    EXPECT_THAT(dry.out, HasSubstr("\n  미리보기: 1개 복원 예정 (1 B), 같음 0개, 거부 0개 — 아무것도 바꾸지 않았습니다\n"));
    EXPECT_EQ(read_text(file), "333");
    EXPECT_EQ(tree(versions_of(p)), versions_before);
    EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
}

TEST_F(RestoreCliTest, AWholeFolderComesBackFromSftpAndS3Targets) {
    test::SshServer server;
    test::forget_known_host(server.port());
    const SSHConnection connection = server.connection();
    ConfigStore(data_dir().string()).save_ssh_connections({connection});
    test::S3Server& s3 = test::s3_server();

    SyncProfile p = profile(SyncMode::ONE_WAY);
    p.targets[0].type = EndpointType::SSH;
    p.targets[0].connection_id = connection.id;
    p.targets[0].path = (server.dir() / "원격").string();
    SyncEndpoint bucket;
    bucket.type = EndpointType::S3;
    bucket.cloud_config = {{"bucket", s3.new_bucket()},  {"prefix", "backup/"},
                           {"region", "us-east-1"},      {"endpoint_url", s3.endpoint()},
                           {"access_key", test::S3Server::KEY}, {"secret_key", test::S3Server::KEY}};
    p.targets.push_back(bucket);
    save(p);
    write_text(src / "top.txt", "top");
    write_text(src / "sub/deep/f.bin", std::string(300000, 'f'));
    write_text(src / "한글 폴더/it's.txt", "이름");
    set_mtime(src / "top.txt", T0);
    run(p);

    for (const char* target : {"0", "1"}) {
        const fs::path out = dir.path() / (std::string("out") + target);
        const Outcome o = tarnwick({"restore", p.id, "--from-target", target, "--to", out.string()});
        ASSERT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_THAT(o.out, HasSubstr("  ✓ 완료: 3개 복원"));
        EXPECT_EQ(tree(out), tree(src)) << "target " << target;
        EXPECT_EQ(tree(out / "sub"), tree(src / "sub"));
    }
    EXPECT_EQ(mtime_of(dir.path() / "out0/top.txt"), T0) << "SFTP keeps whole seconds";

    const fs::path part = dir.path() / "part";
    const Outcome sub = tarnwick({"restore", p.id, "sub", "--from-target", "1", "--to", part.string()});
    ASSERT_EQ(sub.code, 0) << sub.out << sub.err;
    EXPECT_EQ(tree(part), (std::map<std::string, std::string>{{"sub/deep/f.bin", std::string(300000, 'f')}}));
}

// Restored into a two-way source, files come back to the target at the next
// run: one that the target lost since the last run too (a deletion on the
// target is otherwise never carried back), and an older content over the
// target's unchanged newer one.
TEST_F(RestoreCliTest, ATwoWayRunCarriesARestoreToTheTargetInsteadOfUndoingIt) {
    const SyncProfile p = profile(SyncMode::TWO_WAY);
    save(p);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        write_text(src / name, std::string(1, name[0]) + "1");
        set_mtime(src / name, T0);
    }
    run(p);
    fs::remove(src / "a.txt");
    for (const char* name : {"b.txt", "c.txt"}) {
        write_text(src / name, std::string(1, name[0]) + "2");
        set_mtime(src / name, T0 + 1000);
    }
    run(p);
    ASSERT_EQ(tree(dst), (std::map<std::string, std::string>{{"b.txt", "b2"}, {"c.txt", "c2"}}));
    fs::remove(dst / "b.txt");
    run(p);
    ASSERT_FALSE(fs::exists(dst / "b.txt")) << "a deletion on the target stays there";

    const Outcome restored = tarnwick({"restore", p.name});
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_THAT(restored.out, HasSubstr("  ✓ 완료: 3개 복원 (6 B), 같음 0개, 실패 0개"));
    const std::map<std::string, std::string> wanted{{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}};
    EXPECT_EQ(tree(src), wanted);

    run(p);
    EXPECT_EQ(tree(src), wanted);
    EXPECT_EQ(tree(dst), wanted);
    const Outcome again = tarnwick({"run", p.id});
    EXPECT_THAT(again.out, HasSubstr("✓ 완료: 0개 복사"));
    EXPECT_EQ(tree(src), wanted);
}

// SIGKILL while the new content is still being written (the profile's
// bandwidth limit makes it take seconds): the old file is whole under its
// name; the next restore finishes over the leftover temporary file.
TEST_F(RestoreCliTest, AKilledRestoreLeavesTheOldFileWhole) {
    SyncProfile p = profile(SyncMode::ONE_WAY);
    p.bandwidth_limit = 1;
    save(p);
    const std::string restored(4 << 20, 'n');
    const fs::path version = versions_of(p) / "big_20260101_120000_overwrite.bin";
    write_text(version, restored);
    write_text(src / "big.bin", "the old file");

    const pid_t pid = test::start_tarnwick({"restore", p.id, "big.bin"}, environment(), dir.path(), {}, {});
    const fs::path temporary = src / "big.bin.tarnwick.tmp";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(temporary) && fs::file_size(temporary) > 0) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed mid-way, not finished";
    EXPECT_LT(fs::file_size(temporary), restored.size());
    EXPECT_EQ(read_text(src / "big.bin"), "the old file");

    // The killed restore had kept the old file first: that is the newest
    // version now, and the one asked for is the second.
    p.bandwidth_limit = 0;
    save(p);
    const Outcome o = tarnwick({"restore", p.id, "big.bin", "--version", "2"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(read_text(src / "big.bin") == restored);
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(RestoreCliTest, RefusesArgumentsAndNamesThatLeadElsewhere) {
    const SyncProfile p = profile(SyncMode::ONE_WAY);
    save(p);
    write_text(versions_of(p) / "docs/f_20260323_101500_deleted.txt", "f");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"restore", p.id, "../elsewhere"},
             {"restore", p.id, "docs/../../x"},
             {"versions", p.id, "/etc"},
             {"restore", "no such profile"},
             {"versions", "no such profile"},
             {"restore", p.id, "--version", "1", "--at", "2026-03-23 10:15"},
             {"restore", p.id, "--version", "2"},
             {"restore", p.id, "--at", "yesterday"},
             {"restore", p.id, "--at", "2026-03-23 10:16"},
             {"restore", p.id, "--from-target", "1"},
             {"restore", p.id, "nothing/here"},
         }) {
        const Outcome o = tarnwick(args);
        EXPECT_EQ(o.code, 2) << args.back() << "\n" << o.out << o.err;
        EXPECT_THAT(o.out, IsEmpty()) << args.back();
        EXPECT_THAT(o.err, HasSubstr("tarnwick: error: ")) << args.back();
    }
    EXPECT_TRUE(tree(src).empty());

    // The source's folder "docs" is a link to a folder elsewhere: writing
    // docs/f.txt would land there.
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, src / "docs");
    const Outcome linked = tarnwick({"restore", p.id, "docs"});
    EXPECT_EQ(linked.code, 3) << linked.out << linked.err;
    EXPECT_THAT(output_lines(linked.out), ::testing::Contains("  ✕ 거부: docs/f.txt — 쓰는 경로에 링크가 있습니다: docs"));
    EXPECT_THAT(linked.out, HasSubstr("  ✕ 실패: 0개 복원 (0 B), 같음 0개, 실패 1개"));
    EXPECT_TRUE(fs::is_empty(outside));

    const Outcome help = tarnwick({"restore", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_THAT(help.out, HasSubstr("--from-target"));
    EXPECT_THAT(help.out, HasSubstr("restored-over"));
}

}  // namespace
}  // namespace tw
