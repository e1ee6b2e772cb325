// The version store: names, what is kept and how, and pruning by age and size.
#include "core/version_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/safe_transfer.h"
#include "faulty_transport.h"
#include "log_capture.h"
#include "models/datetime.h"
#include "temp_dir.h"
#include "transport/local.h"
#include "utils/errors.h"
#include "utils/path_utils.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;
using std::chrono::system_clock;
using test::FaultyTransport;
using test::read_text;
using test::TempDir;
using test::write_text;

// 10:15:00 local time on 23 March 2026.
const system_clock::time_point AT = parse_local_iso("2026-03-23T10:15:00");

// Swaps each '/' for LOCAL_SEPARATOR, so expected paths can be written with '/' and still compare
// equal to what the version functions return on the host platform.
std::string local_seps(std::string path) {
    std::replace(path.begin(), path.end(), '/', LOCAL_SEPARATOR);
    return path;
}

// Every file below `dir`, relative, sorted.
std::vector<std::string> files_under(const std::string& dir) {
    // Only regular files are collected, so folders created for versions (such as "docs" or a long
    // name's folder) never count toward the sizes checked below. Paths are relative to `dir`.
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            out.push_back(fs::relative(entry.path(), dir).string());
        }
    }
    // recursive_directory_iterator gives no order, so the list is sorted to make comparisons with
    // fixed vectors stable.
    std::sort(out.begin(), out.end());
    return out;
}

// The stamp "_YYYYMMDD_HHMMSS_kind" goes before the last extension only: ".bashrc" has no
// extension, and "archive.tar.gz" splits as "archive.tar" and ".gz". For the long cases, 234
// characters plus the 26-character overwrite stamp make 260 and take the folder form. 229 y's plus
// the 24-character deleted stamp make 253, and 230 make 254; both fit. Adding "_2" to the 230 case
// gives 256, so only that one moves into a folder.
TEST(VersionFileNameTest, StampGoesBetweenNameAndLastExtension) {
    const struct {
        std::string relative;
        const char* kind;
        int sequence;
        std::string expected;
    } cases[] = {
        {"docs/report.docx", "overwrite", 1, "docs/report_20260323_101500_overwrite.docx"},
        {".bashrc", "overwrite", 1, ".bashrc_20260323_101500_overwrite"},
        {"README", "deleted", 1, "README_20260323_101500_deleted"},
        {"backups/archive.tar.gz", "overwrite", 1, "backups/archive.tar_20260323_101500_overwrite.gz"},
        {"a/b/.config.json", "deleted", 1, "a/b/.config_20260323_101500_deleted.json"},
        // Too long to stamp: a folder of the file's name holds its versions.
        {"d/" + std::string(230, 'x') + ".txt", "overwrite", 1,
         "d/" + std::string(230, 'x') + ".txt/_20260323_101500_overwrite"},
        {std::string(229, 'y'), "deleted", 1, std::string(229, 'y') + "_20260323_101500_deleted"},
        // Later versions of one second carry a counter after the kind.
        {"docs/report.docx", "overwrite", 2, "docs/report_20260323_101500_overwrite_2.docx"},
        {".bashrc", "restored-over", 14, ".bashrc_20260323_101500_restored-over_14"},
        {"d/" + std::string(230, 'x') + ".txt", "overwrite", 3,
         "d/" + std::string(230, 'x') + ".txt/_20260323_101500_overwrite_3"},
        // Where the counter would not fit, the folder form takes it.
        {std::string(230, 'y'), "deleted", 1, std::string(230, 'y') + "_20260323_101500_deleted"},
        {std::string(230, 'y'), "deleted", 2, std::string(230, 'y') + "/_20260323_101500_deleted_2"},
    };
    for (const auto& c : cases) {
        // A sequence of 1 adds no counter; 2 and above put "_N" right after the kind.
        EXPECT_EQ(version_file_name(c.relative, c.kind, AT, c.sequence), local_seps(c.expected))
            << c.relative << " " << c.sequence;
    }
}

// The time a version was kept, read back from the stamp in its name.
TEST(VersionFileNameTest, KeptTimeIsReadFromTheStamp) {
    // A stamp is read only at the end of the name's stem: eight date digits, six time digits, a
    // lower-case kind without spaces, then an optional "_" and digits. The date and time must be
    // real, so month 13 or minute 60 gives no time. After ".tarnwick.tmp" the last extension is
    // ".tmp", so the stem ends in ".txt.tarnwick" and holds no stamp.
    const struct {
        const char* name;
        const char* kept;  // local time, or nullptr when the name has no stamp
    } cases[] = {
        {"report_20260323_101500_overwrite.docx", "2026-03-23T10:15:00"},
        {".bashrc_20260323_101500_overwrite", "2026-03-23T10:15:00"},
        {"README_20251231_235959_deleted", "2025-12-31T23:59:59"},
        {"archive.tar_20260323_101500_overwrite.gz", "2026-03-23T10:15:00"},
        {"trailing_20260323_101500_overwrite.", "2026-03-23T10:15:00"},
        {"notes_20260323_101500_restored-over.txt", "2026-03-23T10:15:00"},
        {"a_b_20200101_000000_x_20260323_101500_deleted.md", "2026-03-23T10:15:00"},  // the last stamp counts
        {"report_20260323_101500_overwrite_2.docx", "2026-03-23T10:15:00"},
        {"_20260323_101500_restored-over_31", "2026-03-23T10:15:00"},
        {"notes_20260323_101500_overwrite_.txt", nullptr},    // a counter without digits
        {"notes_20260323_101500_7.txt", nullptr},             // a counter without a kind
        {"notes_20260323_101500_overwrite_2x.txt", nullptr},
        {"plain.txt", nullptr},
        {"notes_20260323_101500.txt", nullptr},               // no kind
        {"notes_20260323_101500_Overwrite.txt", nullptr},     // kinds are lower case
        {"notes_20260323_101500_over write.txt", nullptr},
        {"notes_2026032_101500_overwrite.txt", nullptr},      // seven digits
        {"notes_20261323_101500_overwrite.txt", nullptr},     // month 13
        {"notes_20260323_106000_overwrite.txt", nullptr},     // minute 60
        {"notes_20260323_101500_overwrite.txt.tarnwick.tmp", nullptr},  // a copy that never finished
    };
    for (const auto& c : cases) {
        const auto kept = version_kept_at(c.name);
        if (c.kept == nullptr) {
            EXPECT_EQ(kept, std::nullopt) << c.name;
        } else {
            // ASSERT ends the whole test here, so `*kept` is never dereferenced on an empty
            // optional.
            ASSERT_TRUE(kept.has_value()) << c.name;
            EXPECT_EQ(*kept, parse_local_iso(c.kept)) << c.name;
        }
    }
    // A stamp in a folder's name says nothing about the file.
    EXPECT_EQ(version_kept_at(local_seps("x_20260323_101500_overwrite/plain.txt")), std::nullopt);
    EXPECT_EQ(version_kept_at(local_seps("docs/report_20260323_101500_overwrite.docx")), AT);
}

// Each test gets its own version store and target folder, and a capture of the
// "core.version_manager" logger.
class VersionManagerTest : public ::testing::Test {
protected:
    // The clock is pinned to AT, so every stamp comes out as 20260323_101500 and names can be
    // predicted exactly. By default the limits are 90 days and 1024 MB.
    VersionManager manager(int max_days = 90, int max_total_mb = 1024) const {
        return VersionManager("job-1", store_.str(), max_days, max_total_mb, [] { return AT; });
    }

    TempDir store_;
    TempDir target_;
    LocalTransport local_;
    test::LogCapture logs_{"core.version_manager"};
};

TEST_F(VersionManagerTest, JobFolderIsCreatedUnderTheDataFolderByDefault) {
    const VersionManager vm("profile-7");
    // With only a job id, the folder goes under the data folder's Tarnwick/versions. Constructing
    // the manager creates that folder, as the is_directory checks show.
    EXPECT_EQ(fs::path(vm.job_dir()), test::test_appdata() / "Tarnwick" / "versions" / "profile-7");
    EXPECT_TRUE(fs::is_directory(vm.job_dir()));

    const VersionManager custom = manager();
    EXPECT_EQ(custom.job_dir(), store_ / "job-1");
    EXPECT_TRUE(fs::is_directory(custom.job_dir()));
}

TEST_F(VersionManagerTest, KeepsLocalFileWithItsTimesAndPermissions) {
    const std::string file = target_ / "docs/report.docx";
    write_text(file, "quarterly numbers");
    // A mode other than the default, so that equal permissions at the check below show they were
    // carried over rather than defaulted.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The half second checks that the kept copy keeps the time below whole seconds.
    local_.set_modified_time(file, 1700000000.5);
    VersionManager vm = manager();

    // Both versions come from the same file in the same second. Their kinds differ, so both names
    // are plain, without a counter.
    const auto kept = vm.backup_before_overwrite(local_, file, "docs/report.docx");
    const auto deleted = vm.backup_before_delete(local_, file, "docs/report.docx");

    ASSERT_TRUE(kept && deleted);
    EXPECT_EQ(*kept, vm.job_dir() + local_seps("/docs/report_20260323_101500_overwrite.docx"));
    EXPECT_EQ(*deleted, vm.job_dir() + local_seps("/docs/report_20260323_101500_deleted.docx"));
    EXPECT_EQ(read_text(*kept), "quarterly numbers");
    EXPECT_DOUBLE_EQ(local_.get_modified_time(*kept), 1700000000.5);
    EXPECT_EQ(fs::status(*kept).permissions(), fs::status(file).permissions());
    EXPECT_EQ(read_text(file), "quarterly numbers") << "the original must stay untouched";
    // Exactly two files: any temporary file left by the copies would make this larger.
    EXPECT_EQ(files_under(vm.job_dir()).size(), 2u) << "no temporary file may remain";
    // One debug line per kept version. It gives the relative path and the version's bare file
    // name, not its full path in the store.
    EXPECT_EQ(logs_.at(level_enum::debug),
              (std::vector<std::string>{"버전 보관: docs/report.docx → report_20260323_101500_overwrite.docx",
                                        "버전 보관: docs/report.docx → report_20260323_101500_deleted.docx"}));
}

TEST_F(VersionManagerTest, MissingFileKeepsNothing) {
    VersionManager vm = manager();
    // A source that does not exist is not an error. The call gives nullopt, writes nothing and
    // logs nothing at any level.
    EXPECT_EQ(vm.backup_before_overwrite(local_, target_ / "new.txt", "new.txt"), std::nullopt);
    EXPECT_TRUE(files_under(vm.job_dir()).empty());
    EXPECT_TRUE(logs_.all().empty());
}

// A version never replaces a file: one kept in the same second as another of
// its kind, or where a file of that name is already, takes the next counter.
TEST_F(VersionManagerTest, VersionsOfOneSecondEachKeepTheirOwnName) {
    const std::string file = target_ / "notes.txt";
    VersionManager vm = manager();
    write_text(file, "first");
    const auto first = vm.backup_before_overwrite(local_, file, "notes.txt");
    // A file planted by hand takes the name that counter 2 would have.
    write_text(vm.job_dir() + LOCAL_SEPARATOR + "notes_20260323_101500_overwrite_2.txt", "put there by hand");
    write_text(file, "second, longer");
    // Counter 1 (the plain name) is held by the first version and 2 by the planted file, so this
    // one must come out as "_3" and leave both alone.
    const auto second = vm.backup_before_overwrite(local_, file, "notes.txt");
    write_text(file, "third");
    // A different kind starts its own count, so the deleted version gets the plain name even
    // though overwrite versions exist for this second.
    const auto deleted = vm.backup_before_delete(local_, file, "notes.txt");

    ASSERT_TRUE(first && second && deleted);
    EXPECT_EQ(*first, join_path(vm.job_dir(), {"notes_20260323_101500_overwrite.txt"}));
    EXPECT_EQ(*second, join_path(vm.job_dir(), {"notes_20260323_101500_overwrite_3.txt"}));
    EXPECT_EQ(*deleted, join_path(vm.job_dir(), {"notes_20260323_101500_deleted.txt"}));
    EXPECT_EQ(read_text(*first), "first");
    EXPECT_EQ(read_text(vm.job_dir() + LOCAL_SEPARATOR + "notes_20260323_101500_overwrite_2.txt"), "put there by hand");
    EXPECT_EQ(read_text(*second), "second, longer");
    EXPECT_EQ(read_text(*deleted), "third");
    EXPECT_EQ(files_under(vm.job_dir()),
              (std::vector<std::string>{"notes_20260323_101500_deleted.txt", "notes_20260323_101500_overwrite.txt",
                                        "notes_20260323_101500_overwrite_2.txt",
                                        "notes_20260323_101500_overwrite_3.txt"}))
        << "no temporary file may remain";
}

// The engine's workers keep versions at once; several of one file in one
// second must not race to one name.
TEST_F(VersionManagerTest, WorkersKeepingOneFileAtOnceNeverShareAName) {
    constexpr int WORKERS = 8;
    VersionManager vm = manager();
    std::set<std::string> contents;
    for (int i = 0; i < WORKERS; ++i) {
        // Each worker's file has different content and length (i * 1000 extra dots). Comparing the
        // sets below then shows that every version holds its own worker's bytes, not a mix.
        const std::string content = "kept by worker " + std::to_string(i) + std::string(i * 1000, '.');
        write_text(target_ / ("w" + std::to_string(i) + "/data.bin"), content);
        contents.insert(content);
    }
    std::vector<std::optional<std::string>> kept(WORKERS);
    // The latch releases all eight threads together. All of them share the relative path
    // "d/data.bin", so they compete for the same version names in the same second.
    std::latch start(WORKERS);
    {
        // jthreads join when this block ends, so every `kept` slot is filled before the checks.
        // Each thread writes only its own slot.
        std::vector<std::jthread> workers;
        for (int i = 0; i < WORKERS; ++i) {
            workers.emplace_back([&, i] {
                start.arrive_and_wait();
                kept[i] = vm.backup_before_overwrite(local_, target_ / ("w" + std::to_string(i) + "/data.bin"),
                                                     "d/data.bin");
            });
        }
    }

    std::set<std::string> names;
    std::set<std::string> found;
    for (const auto& path : kept) {
        ASSERT_TRUE(path);
        names.insert(*path);
        found.insert(read_text(*path));
        // The kept time is read from the full path's last component, and each counter form still
        // parses to AT.
        EXPECT_EQ(version_kept_at(*path), AT) << *path;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(WORKERS));
    EXPECT_EQ(found, contents);
    EXPECT_EQ(files_under(vm.job_dir()).size(), static_cast<std::size_t>(WORKERS)) << "no temporary file may remain";
    // No warnings means none of the concurrent copies failed.
    EXPECT_TRUE(logs_.at(level_enum::warn).empty());
}

// Remote files are streamed through the transport, never read whole.
TEST_F(VersionManagerTest, RemoteFileIsStreamedIntoTheStore) {
    // Three full chunks plus 5 bytes. With 131072-byte reads this takes three full reads, one of 5
    // bytes and an empty read at the end, which gives the 5 stream reads checked below.
    const std::string content(3 * 131072 + 5, 'r');  // several chunks of the streaming copy
    const std::string file = target_ / "media/clip.bin";
    write_text(file, content);
    FaultyTransport remote(local_);
    // Marking the wrapper as remote makes the manager copy through the transport's stream instead
    // of the local file system.
    remote.remote = true;
    VersionManager vm = manager();

    const auto kept = vm.backup_before_delete(remote, file, "media/clip.bin");

    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, vm.job_dir() + local_seps("/media/clip_20260323_101500_deleted.bin"));
    EXPECT_EQ(read_text(*kept), content);
    // No whole-file read: the content went only through stream reads.
    EXPECT_EQ(remote.calls("read_file"), 0);
    EXPECT_EQ(remote.calls("stream.read"), 5);  // four chunks and the empty read at the end
}

TEST_F(VersionManagerTest, FailedCopyLeavesNoTruncatedVersion) {
    const std::string file = target_ / "media/clip.bin";
    write_text(file, std::string(3 * 131072, 'r'));
    FaultyTransport remote(local_);
    remote.remote = true;
    int reads = 0;
    // The second stream read fails, after one chunk has already been read into the store.
    remote.before = [&](std::string_view op, const std::string&) {
        if (op == "stream.read" && ++reads == 2) {
            throw ConnectionError("Connection reset by peer");
        }
    };
    VersionManager vm = manager();

    // The connection error is caught inside the manager: the call gives nullopt instead of
    // throwing.
    EXPECT_EQ(vm.backup_before_overwrite(remote, file, "media/clip.bin"), std::nullopt);

    // The partly written copy is removed, so the job folder is left empty.
    EXPECT_TRUE(files_under(vm.job_dir()).empty());
    // One warning naming the relative path and the exception's message.
    EXPECT_EQ(logs_.at(level_enum::warn),
              std::vector<std::string>{"버전 보관 실패: media/clip.bin - Connection reset by peer"});
}

// Versions of these sizes and ages (days before the manager's clock), in the
// job folder's subfolders, pruned under different limits.
TEST_F(VersionManagerTest, PruningRemovesOldVersionsThenOldestUntilUnderTheSizeLimit) {
    // These files carry no stamp, so their ages come from the file times set below. "0" for a
    // limit turns it off. With both limits, ancient.txt goes by age (91 > 90 days). That leaves
    // 1600 KiB against 1 MB, so a.bin (oldest) goes, leaving 1200 KiB, then b.bin, leaving 800
    // KiB. With the size limit alone, ancient.txt is the oldest and goes first, which saves only
    // 10 bytes; a and b then go as before. With 2 MB, the 1600 KiB and 10 bytes fit.
    constexpr std::size_t KIB = 1024;
    const struct {
        const char* name;
        std::size_t size;
        double age_days;
    } versions[] = {
        {"old/ancient.txt", 10, 91},
        {"a.bin", 400 * KIB, 3},
        {"sub/b.bin", 400 * KIB, 2},
        {"c.bin", 400 * KIB, 1},
        {"sub/d.bin", 400 * KIB, 0.5},
    };
    const struct {
        const char* name;
        int max_days;
        int max_total_mb;
        std::vector<std::string> survivors;
    } cases[] = {
        {"both limits", 90, 1, {"c.bin", "sub/d.bin"}},
        {"under the size limit, age still counts", 90, 1024, {"a.bin", "c.bin", "sub/b.bin", "sub/d.bin"}},
        {"size limit only", 0, 1, {"c.bin", "sub/d.bin"}},
        {"size limit only, all fit", 0, 2, {"a.bin", "c.bin", "old/ancient.txt", "sub/b.bin", "sub/d.bin"}},
        {"no limits", 0, 0, {"a.bin", "c.bin", "old/ancient.txt", "sub/b.bin", "sub/d.bin"}},
    };
    const double now = std::chrono::duration<double>(AT.time_since_epoch()).count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case, so what one case prunes cannot change the next.
        TempDir store;
        // This manager is used only for its job_dir path, to place the files before the manager
        // under test is built.
        const VersionManager probe("job-9", store.str());
        for (const auto& v : versions) {
            const std::string path = probe.job_dir() + LOCAL_SEPARATOR + local_seps(v.name);
            write_text(path, std::string(v.size, 'v'));
            local_.set_modified_time(path, now - v.age_days * 86400);
        }
        test::LogCapture logs("core.version_manager");
        VersionManager vm("job-9", store.str(), c.max_days, c.max_total_mb, [] { return AT; });

        const int removed = vm.cleanup();

        EXPECT_EQ(files_under(vm.job_dir()), c.survivors);
        // The count returned equals the number of files that disappeared.
        EXPECT_EQ(removed, static_cast<int>(std::size(versions) - c.survivors.size()));
        if (removed > 0) {
            // A single info line with the count and the job id, and nothing is logged when nothing
            // was removed.
            EXPECT_EQ(logs.at(level_enum::info),
                      std::vector<std::string>{"버전 정리: " + std::to_string(removed) + "개 파일 삭제 (job: job-9)"});
        } else {
            EXPECT_TRUE(logs.all().empty());
        }
        // Pruning leaves the store within both limits, so repeating it removes nothing.
        EXPECT_EQ(vm.cleanup(), 0) << "a second pass finds nothing more";
    }
}

// A version is as old as the moment it was kept: it carries the original's
// times, which may be years old, and pruning must not take those for its age.
TEST_F(VersionManagerTest, PruningAgesVersionsByTheStampInTheirName) {
    using namespace std::chrono_literals;
    const double year_2023 = 1672531200;  // 1 January 2023
    system_clock::time_point now = AT;
    // The clock lambda captures `now` by reference, so moving `now` later makes cleanup judge ages
    // at a new moment.
    VersionManager vm("job-1", store_.str(), 90, 1024, [&] { return now; });

    const std::string file = target_ / "docs/old.txt";
    write_text(file, "unchanged since 2023");
    local_.set_modified_time(file, year_2023);
    const auto kept = vm.backup_before_overwrite(local_, file, "docs/old.txt");
    ASSERT_TRUE(kept);
    // The kept copy carries the 2023 file time, yet its stamp says AT.
    ASSERT_DOUBLE_EQ(local_.get_modified_time(*kept), year_2023);
    // Without a stamp only the file's own time is left to judge by.
    write_text(vm.job_dir() + LOCAL_SEPARATOR + "stray.bin", "x");
    local_.set_modified_time(vm.job_dir() + LOCAL_SEPARATOR + "stray.bin", year_2023);
    // A fresh file time does not make an old version young.
    for (const int sequence : {1, 2}) {
        // Sequences 1 and 2 give a plain name and a "_2" name, both stamped 91 days before AT.
        // Both are written now, so their file times are fresh.
        const std::string stale =
            join_path(vm.job_dir(), {version_file_name("fresh.txt", "restored-over", AT - 91 * 24h, sequence)});
        write_text(stale, "y");
    }

    now = AT + 30s;
    // Three go: the unstamped stray by its 2023 file time, and both stale versions by their
    // stamps. The kept version is 30 seconds old by its stamp, so it stays.
    EXPECT_EQ(vm.cleanup(), 3);
    EXPECT_EQ(files_under(vm.job_dir()),
              std::vector<std::string>{local_seps("docs/old_20260323_101500_overwrite.txt")});

    now = AT + 89 * 24h;
    EXPECT_EQ(vm.cleanup(), 0);
    now = AT + 91 * 24h;
    // At 91 days past its stamp the kept version passes the 90-day limit. At 89 days it did not.
    EXPECT_EQ(vm.cleanup(), 1);
    EXPECT_TRUE(files_under(vm.job_dir()).empty());
}

// Over the size limit the versions kept first go first, whatever their file times.
TEST_F(VersionManagerTest, SizeLimitRemovesTheEarliestKeptFirst) {
    using namespace std::chrono_literals;
    const double at = std::chrono::duration<double>(AT.time_since_epoch()).count();
    // Age limit off, 1 MB cap. Three 400 KiB files make 1200 KiB, so exactly one must go, which
    // leaves 800 KiB.
    VersionManager vm = manager(0, 1);
    const struct {
        std::string name;
        double mtime;
    } versions[] = {
        {version_file_name("a.bin", "overwrite", AT - 72h), at},          // kept first, newest file time
        {version_file_name("b.bin", "deleted", AT - 48h), 1672531200},    // oldest file time
        {"c.bin", at - 86400},                                            // no stamp: its file time
    };
    for (const auto& v : versions) {
        const std::string path = join_path(vm.job_dir(), {v.name});
        write_text(path, std::string(400 * 1024, 'v'));
        local_.set_modified_time(path, v.mtime);
    }

    EXPECT_EQ(vm.cleanup(), 1);
    EXPECT_EQ(files_under(vm.job_dir()), (std::vector<std::string>{versions[1].name, "c.bin"}));
}

}  // namespace
}  // namespace tw
