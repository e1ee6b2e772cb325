// Getting files back from the versions runs kept and from a target's copy,
// on real folders: what the version names say, which version a request
// picks, what an interrupted write leaves, and the names that are refused.
#include "core/restore.h"

#include <gmock/gmock.h>

#include "engine_fixture.h"
#include "core/file_naming.h"
#include "data/execution_history.h"
#include "models/datetime.h"

namespace tw::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::chrono::system_clock::time_point local(const char* iso) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parse_local_iso(iso));
}

class RestoreTest : public EngineTest {
protected:
    RestoreOptions restore_options() {
        RestoreOptions o;
        o.versions_dir = (dir.path() / "versions").string();
        o.database_path = (dir.path() / "tarnwick.db").string();
        o.default_bandwidth_limit = 0;
        o.retry.sleep = [](double) {};
        return o;
    }
    // Puts a version file where a run kept `relative` at `when`.
    fs::path keep(const SyncProfile& p, const std::string& relative, const char* when, const std::string& kind,
                  const std::string& content, int sequence = 1) {
        const fs::path path =
            dir.path() / "versions" / p.id / version_file_name(relative, kind, local(when), sequence);
        write_text(path, content);
        return path;
    }
    static std::vector<std::string> described(const VersionListing& listing) {
        std::vector<std::string> out;
        for (const KeptVersion& v : listing.versions) {
            out.push_back(std::to_string(v.number) + " " + v.relative_path + " " + v.kind);
        }
        return out;
    }
    static const RestoreItem& item_for(const RestoreSummary& summary, const std::string& relative) {
        for (const RestoreItem& item : summary.items) {
            if (item.relative_path == relative) {
                return item;
            }
        }
        throw std::runtime_error("no item for " + relative);
    }
};

TEST(RestoreNames, VersionNamesReadBackAndUnsafeNamesAreRefused) {
    const auto when = local("2026-03-23T10:15:00");
    for (const char* relative : {"docs/report.docx", ".bashrc", "archive.tar.gz", "no extension",
                                 "a_20250101_101010_deleted.txt", "dir.d/v1.0_notes"}) {
        for (const char* kind : {"overwrite", "deleted", "restored-over"}) {
            for (const int sequence : {1, 2, 40}) {
                const auto parsed = parse_version_name(version_file_name(relative, kind, when, sequence));
                ASSERT_TRUE(parsed) << relative;
                EXPECT_EQ(parsed->original_name, naming::split_dir(relative).second) << relative;
                EXPECT_EQ(parsed->kind, kind);
                EXPECT_EQ(parsed->kept_at, when);
                EXPECT_EQ(parsed->sequence, sequence);
            }
        }
    }
    for (const char* not_a_version :
         {"notes.txt", "a_20261301_101010_overwrite.txt", "a_20260101_101010_.txt",
          "a_20260101_101010_deleted.txt.tarnwick.tmp", "a_20260101_101010_deleted_.txt",
          "a_20260101_101010_deleted_1234567890.txt", "a_20260101_101010_5.txt"}) {
        EXPECT_FALSE(parse_version_name(not_a_version)) << not_a_version;
    }
    // A stamp alone is the version of a name too long to stamp: the folder
    // holding it names the file.
    const std::string long_name = std::string(240, 'x') + ".txt";
    const auto in_folder = parse_version_name(version_file_name("d/" + long_name, "deleted", when));
    ASSERT_TRUE(in_folder);
    EXPECT_EQ(in_folder->original_name, "");
    EXPECT_EQ(in_folder->kind, "deleted");
    EXPECT_EQ(in_folder->kept_at, when);

    struct Case {
        const char* given;
        const char* relative;  // nullptr: refused
    };
    for (const Case& c : std::vector<Case>{{"", ""},
                                           {".", ""},
                                           {"./docs/", "docs"},
                                           {"docs\\sub\\f.txt", "docs/sub/f.txt"},
                                           {"a//b", "a/b"},
                                           {"..", nullptr},
                                           {"docs/../../etc", nullptr},
                                           {"docs\\..\\x", nullptr},
                                           {"/etc/passwd", nullptr},
                                           {"C:\\Windows", nullptr}}) {
        if (c.relative == nullptr) {
            EXPECT_THROW(checked_relative_path(c.given), RestoreRefusedError) << c.given;
            EXPECT_TRUE(unsafe_name_reason(c.given)) << c.given;
        } else {
            EXPECT_EQ(checked_relative_path(c.given), c.relative) << c.given;
        }
    }

    EXPECT_EQ(parse_restore_time("2026-03-23 10:15"), local("2026-03-23T10:15:59")) << "the whole minute";
    EXPECT_EQ(parse_restore_time("2026-03-23 10:15:07"), local("2026-03-23T10:15:07"));
    for (const char* bad : {"2026-03-23", "yesterday", "2026-03-23 10:15:07.5", "2026-13-01 10:00"}) {
        EXPECT_THROW(parse_restore_time(bad), RestoreRefusedError) << bad;
    }
}

TEST_F(RestoreTest, ListingReadsTheNamesNewestFirstWithinTheAskedFolder) {
    const SyncProfile p = profile();
    keep(p, "docs/f.txt", "2024-01-01T10:00:00", "overwrite", "f1");
    keep(p, "docs/f.txt", "2024-01-03T10:00:00", "deleted", "f2");
    keep(p, "docs2/g.txt", "2024-01-02T10:00:00", "overwrite", "g1");
    keep(p, "docs2/g.txt", "2024-01-02T10:00:00", "overwrite", "g-2", 2);
    keep(p, "docs2/g.txt", "2024-01-02T10:00:00", "overwrite", "g--10", 10);
    keep(p, ".bashrc", "2024-01-02T10:00:00", "restored-over", "rc");
    const std::string long_name = "docs/" + std::string(240, 'L') + ".txt";  // too long to stamp
    keep(p, long_name, "2024-01-01T09:00:00", "overwrite", "long");
    write_text(dir.path() / "versions" / p.id / "docs/readme.txt", "put there by hand");
    write_text(dir.path() / "versions" / p.id / "_20240101_100000_deleted", "no folder names it");
    write_text(dir.path() / "versions" / p.id / "docs/f_20240104_100000_overwrite.txt.tarnwick.tmp", "cut off");
    fs::create_symlink("/etc/hostname", dir.path() / "versions" / p.id / "docs/f_20240105_100000_deleted.txt");

    const Restorer restorer(p, restore_options());
    const VersionListing docs = restorer.versions("docs");
    EXPECT_THAT(described(docs), ElementsAre("1 docs/f.txt deleted", "2 docs/f.txt overwrite",
                                             "3 " + long_name + " overwrite"))
        << "docs2 is another folder";
    ASSERT_EQ(docs.refused.size(), 1u);
    EXPECT_EQ(docs.refused[0].name, "docs/f_20240105_100000_deleted.txt");
    EXPECT_EQ(docs.versions[0].size, 2);

    EXPECT_THAT(described(restorer.versions("")),
                ElementsAre("1 docs/f.txt deleted", "2 .bashrc restored-over", "3 docs2/g.txt overwrite",
                            "4 docs2/g.txt overwrite", "5 docs2/g.txt overwrite", "6 docs/f.txt overwrite",
                            "7 " + long_name + " overwrite"));
    // Within one second the later sequence is the newer version.
    std::vector<std::int64_t> sizes;
    for (const KeptVersion& v : restorer.versions("docs2").versions) {
        sizes.push_back(v.size);
    }
    EXPECT_THAT(sizes, ElementsAre(5, 3, 2));
    EXPECT_THAT(described(restorer.versions(long_name)), ElementsAre("1 " + long_name + " overwrite"));
    EXPECT_TRUE(restorer.versions("docs/f.txt/x").versions.empty());
}

TEST_F(RestoreTest, RequestsPickTheirVersionAndRefuseWhatNamesNothing) {
    const SyncProfile p = profile();
    keep(p, "f.txt", "2026-03-23T10:15:30", "overwrite", "kept 10:15:30");
    keep(p, "f.txt", "2026-03-23T10:17:00", "overwrite", "kept 10:17:00");
    keep(p, "d/g.txt", "2026-03-23T10:14:00", "deleted", "g kept 10:14");
    const fs::path out = dir.path() / "out";
    Restorer restorer(p, restore_options());
    auto restore_into_out = [&](RestoreRequest request) {
        fs::remove_all(out);
        request.into_dir = out.string();
        const RestoreSummary summary = restorer.restore(request);
        EXPECT_FALSE(summary.any_failed());
        return tree(out);
    };

    RestoreRequest newest;
    EXPECT_EQ(restore_into_out(newest),
              (std::map<std::string, std::string>{{"d/g.txt", "g kept 10:14"}, {"f.txt", "kept 10:17:00"}}));
    RestoreRequest third;
    third.version_number = 3;
    EXPECT_EQ(restore_into_out(third), (std::map<std::string, std::string>{{"d/g.txt", "g kept 10:14"}}));
    // What the file was in that minute: the version kept when it next changed.
    RestoreRequest in_that_minute;
    in_that_minute.path = "f.txt";
    in_that_minute.at = parse_restore_time("2026-03-23 10:15");
    EXPECT_EQ(restore_into_out(in_that_minute), (std::map<std::string, std::string>{{"f.txt", "kept 10:17:00"}}));

    RestoreRequest gone_by_then;
    gone_by_then.path = "d";
    gone_by_then.at = parse_restore_time("2026-03-23 10:15");
    RestoreRequest out_of_range;
    out_of_range.version_number = 4;
    RestoreRequest both;
    both.version_number = 1;
    both.from_target = 0;
    RestoreRequest no_such_target;
    no_such_target.from_target = 1;
    RestoreRequest unknown_path;
    unknown_path.path = "nothing/here";
    for (const RestoreRequest& refused : {gone_by_then, out_of_range, both, no_such_target, unknown_path}) {
        EXPECT_THROW(restorer.restore(refused), RestoreRefusedError);
    }
    EXPECT_TRUE(tree(src).empty()) << "a refused request writes nothing";
}

// The backup as it stood at 12:00, per file, from a real version folder, a
// real run history and the target's copies. A version kept at K holds what
// the target held until K: the state at 12:00 is the oldest version kept
// after it, or the target's copy when nothing was kept since.
TEST_F(RestoreTest, AtATimeRestoresWhatTheTargetHeldThen) {
    struct Step {
        const char* at;    // on 23 March 2026
        const char* what;  // a version's kind, or a run's action
        const char* content = nullptr;  // a version's
    };
    static constexpr const char* LOST = "(lost)";
    struct Case {
        const char* file;
        std::vector<Step> steps;
        const char* on_target;  // nullptr: not there now
        const char* expected;   // nullptr: not restored
    };
    const std::vector<Case> cases = {
        {"d/changed.txt",
         {{"09:00:00", "copy"},
          {"11:00:00", "overwrite", "replaced at 11"},
          {"11:00:00", "update"},
          {"12:30:00", "restored-over", "the source's, never the target's"},
          {"13:00:00", "overwrite", "held at 12"},
          {"13:00:00", "update"},
          {"14:00:00", "overwrite", "replaced at 14"},
          {"14:00:00", "update"}},
         "now",
         "held at 12"},
        {"kept-since.txt",
         {{"09:00:00", "copy"}, {"11:00:00", "overwrite", "replaced at 11"}, {"11:00:00", "update"}},
         "unchanged since 11",
         "unchanged since 11"},
        {"untracked.txt", {}, "on the target", "on the target"},
        {"deleted-after.txt",
         {{"09:00:00", "copy"}, {"13:00:00", "deleted", "held at 12"}, {"13:00:00", "delete"}},
         nullptr,
         "held at 12"},
        // The versions alone tell: gone by 12:00 and nothing since.
        {"deleted-before.txt", {{"11:00:00", "deleted", "gone before 12"}}, nullptr, nullptr},
        {"deleted-at.txt", {{"12:00:00", "deleted", "gone in that second"}}, nullptr, nullptr},
        // Only the run history tells that it came back before 12:00.
        {"back-before.txt",
         {{"09:00:00", "copy"},
          {"10:00:00", "deleted", "first life"},
          {"10:00:00", "delete"},
          {"11:00:00", "copy"},
          {"13:00:00", "overwrite", "second life"},
          {"13:00:00", "update"}},
         "now",
         "second life"},
        {"created-after.txt",
         {{"13:00:00", "copy"}, {"14:00:00", "overwrite", "first copy"}, {"14:00:00", "update"}},
         "now",
         nullptr},
        // Replaced in the second of 12:00, logged in the next: the new content
        // was there at 12:00.
        {"replaced-at.txt",
         {{"09:00:00", "copy"}, {"12:00:00", "overwrite", "replaced at 12"}, {"12:00:01", "update"}},
         "since 12",
         "since 12"},
        // There at 12:00, deleted or replaced since without a version: nothing
        // holds what it was.
        {"lost.txt", {{"09:00:00", "copy"}, {"13:00:00", "delete"}}, nullptr, LOST},
        {"replaced-unkept.txt", {{"09:00:00", "copy"}, {"13:00:00", "update"}}, "since 13", LOST},
    };
    const SyncProfile p = profile();
    ExecutionHistory history((dir.path() / "tarnwick.db").string());
    std::vector<ActionRow> rows;
    std::map<std::string, std::string> expected;
    for (const Case& c : cases) {
        for (const Step& step : c.steps) {
            const std::string when = std::string("2026-03-23T") + step.at;
            if (step.content != nullptr) {
                keep(p, c.file, when.c_str(), step.what, step.content);
            } else {
                ActionRow row;
                row.relative_path = c.file;
                row.action_type = step.what;
                row.created_at = when + ".250000";  // after its version, in the same second
                rows.push_back(row);
            }
        }
        if (c.on_target != nullptr) {
            write_text(dst / c.file, c.on_target);
        }
        if (c.expected != nullptr && c.expected != LOST) {
            expected[c.file] = c.expected;
        }
    }
    // A link on the target is no copy of anything a run kept there.
    fs::create_directories(dir.path() / "elsewhere");
    write_text(dir.path() / "elsewhere/x.txt", "not the backup's");
    fs::create_directory_symlink(dir.path() / "elsewhere", dst / "linked");
    fs::create_symlink(dir.path() / "elsewhere/x.txt", dst / "link.txt");
    // Neither a failed copy nor another profile's brings a file back.
    ActionRow failed{"deleted-before.txt", "copy", "failed", 0, 1, "Permission denied", "2026-03-23T11:30:00"};
    rows.push_back(failed);
    history.log_actions(history.start_execution(p.id), rows);
    ActionRow elsewhere{"deleted-before.txt", "copy", "done", 0, 1, std::nullopt, "2026-03-23T11:30:00"};
    history.log_action(history.start_execution("another-profile"), elsewhere);

    RestoreRequest request;
    request.at = parse_restore_time("2026-03-23 12:00:00");
    request.into_dir = (dir.path() / "out").string();
    const RestoreSummary summary = Restorer(p, restore_options()).restore(request);

    EXPECT_EQ(tree(dir.path() / "out"), expected);
    std::set<std::string> lost;
    for (const RestoreItem& item : summary.items) {
        if (item.status == RestoreStatus::FAILED) {
            EXPECT_THAT(item.message, HasSubstr("남아 있지 않습니다"));
            lost.insert(item.relative_path);
        } else {
            EXPECT_EQ(item.status, RestoreStatus::RESTORED) << item.relative_path << ": " << item.message;
        }
    }
    EXPECT_EQ(lost, (std::set<std::string>{"lost.txt", "replaced-unkept.txt"}));
    EXPECT_EQ(summary.items.size(), expected.size() + lost.size());

    // A two-way run's update may have gone to the source, leaving the target
    // as it was: there it is no sign of a lost content.
    RestoreRequest one;
    one.at = request.at;
    one.path = "replaced-unkept.txt";
    one.into_dir = (dir.path() / "two-way").string();
    SyncProfile two_way = p;
    two_way.sync_mode = SyncMode::TWO_WAY;
    Restorer(two_way, restore_options()).restore(one);
    EXPECT_EQ(tree(dir.path() / "two-way"), (std::map<std::string, std::string>{{"replaced-unkept.txt", "since 13"}}));

    // Nothing there at that moment is a request that names nothing.
    RestoreRequest before_all;
    before_all.at = parse_restore_time("2026-03-23 08:00");
    before_all.path = "created-after.txt";
    EXPECT_THROW(Restorer(p, restore_options()).restore(before_all), RestoreRefusedError);
}

// The write is cut off on every attempt: the file that was there stays
// whole under its name, kept as a version first, and no temporary file is
// left.
TEST_F(RestoreTest, AnInterruptedWriteLeavesTheOldFileWhole) {
    SyncProfile p = profile();
    const std::string restored(300 * 1024, 'n');
    keep(p, "big.bin", "2026-03-23T10:00:00", "overwrite", restored);
    write_text(src / "big.bin", "the file before the restore");

    RestoreOptions o = restore_options();
    int writes = 0;
    o.make_transport = [&](const SyncEndpoint&, const std::string& label) -> std::unique_ptr<BaseTransport> {
        auto t = std::make_unique<FaultyLocal>(label);
        t->before = [&](std::string_view op, const std::string&) {
            if (op == "stream.write" && ++writes > 0) {
                throw IoError("[Errno 5] Input/output error: cut off");
            }
        };
        return t;
    };
    const RestoreSummary summary = Restorer(p, o).restore({});
    ASSERT_EQ(summary.items.size(), 1u);
    const RestoreItem& item = summary.items[0];
    EXPECT_EQ(item.status, RestoreStatus::FAILED);
    EXPECT_THAT(item.message, HasSubstr("cut off"));
    EXPECT_GE(writes, 2) << "retried like a run's transfer";
    EXPECT_EQ(read_text(src / "big.bin"), "the file before the restore");
    EXPECT_FALSE(fs::exists(src / ("big.bin" + std::string(TEMP_SUFFIX))));
    ASSERT_TRUE(item.kept_as);
    EXPECT_EQ(read_text(*item.kept_as), "the file before the restore");
    EXPECT_THAT(*item.kept_as, HasSubstr("_restored-over.bin"));
}

// Two restores of one file in the same second: the first keeps the unsynced
// edit as a version, the second brings that version back. The file the
// second one replaces is kept under a name of its own, never over the
// version it is about to read: nothing is lost, whatever the sizes.
TEST_F(RestoreTest, TwoRestoresInOneSecondLoseNothing) {
    const auto second = local("2026-03-23T11:00:00");
    for (const std::string edit : {std::string("my unsynced edit"), std::string("edit 11:00")}) {
        SCOPED_TRACE(edit);
        SyncProfile p = profile();
        fs::remove_all(dir.path() / "versions");
        set_mtime(keep(p, "f.txt", "2026-03-23T10:00:00", "overwrite", "kept 10:00"), 1600000000.0);
        write_text(src / "f.txt", edit);
        RestoreOptions o = restore_options();
        o.clock = [&] { return second; };
        RestoreRequest request;
        request.path = "f.txt";

        const RestoreSummary back_to_ten = Restorer(p, o).restore(request);
        ASSERT_EQ(back_to_ten.count(RestoreStatus::RESTORED), 1);
        ASSERT_EQ(read_text(src / "f.txt"), "kept 10:00");
        const RestoreSummary undone = Restorer(p, o).restore(request);

        EXPECT_EQ(undone.count(RestoreStatus::RESTORED), 1) << undone.items[0].message;
        EXPECT_EQ(read_text(src / "f.txt"), edit);
        const VersionListing kept = Restorer(p, o).versions("f.txt");
        std::vector<std::string> contents;
        for (const KeptVersion& v : kept.versions) {
            EXPECT_EQ(v.kept_at, v.kind == "overwrite" ? local("2026-03-23T10:00:00") : second);
            contents.push_back(read_text(v.version_path));
        }
        EXPECT_THAT(contents, ElementsAre("kept 10:00", edit, "kept 10:00")) << "newest first";
        ASSERT_TRUE(undone.items[0].kept_as);
        EXPECT_THAT(*undone.items[0].kept_as, HasSubstr("f_20260323_110000_restored-over_2.txt"));
    }
}

// A listing that names something outside the listed folder, a linked file
// in the version folder, and a link on the way to the destination: none is
// followed, and the rest of the restore goes on.
TEST_F(RestoreTest, NamesAndLinksThatLeadElsewhereAreRefused) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    write_text(dir.path() / "secret.txt", "not for restoring");

    class HostileListing : public FaultyLocal {
    public:
        using FaultyLocal::FaultyLocal;
        void walk_info(const std::string& path, const WalkVisitor& visit) override {
            FaultyLocal::walk_info(path, [&](WalkStep& step) {
                step.files.emplace_back(path + "/../secret.txt", "secret.txt", 17, 1.0);
                step.files.emplace_back("/etc/hostname", "hostname", 5, 1.0);
                return visit(step);
            });
        }
    };
    SyncProfile p = profile();
    write_text(dst / "fine.txt", "fine");
    RestoreOptions o = restore_options();
    o.make_transport = [](const SyncEndpoint&, const std::string& label) -> std::unique_ptr<BaseTransport> {
        return std::make_unique<HostileListing>(label);
    };
    RestoreRequest from_target;
    from_target.from_target = 0;
    from_target.into_dir = (dir.path() / "out").string();
    const RestoreSummary listed = Restorer(p, o).restore(from_target);
    EXPECT_EQ(listed.count(RestoreStatus::RESTORED), 1);
    EXPECT_EQ(listed.count(RestoreStatus::REFUSED), 2);
    EXPECT_EQ(tree(dir.path() / "out"), (std::map<std::string, std::string>{{"fine.txt", "fine"}}));

    // The source's folder "docs" is a link to a folder elsewhere.
    fs::create_directory_symlink(outside, src / "docs");
    keep(p, "docs/f.txt", "2026-03-23T10:00:00", "deleted", "f");
    keep(p, "top.txt", "2026-03-23T10:00:00", "deleted", "top");
    fs::create_symlink(dir.path() / "secret.txt",
                       dir.path() / "versions" / p.id / "evil_20260323_100000_deleted.txt");
    const RestoreSummary into_source = Restorer(p, restore_options()).restore({});
    EXPECT_EQ(item_for(into_source, "docs/f.txt").status, RestoreStatus::REFUSED);
    EXPECT_THAT(item_for(into_source, "docs/f.txt").message, HasSubstr("링크"));
    EXPECT_EQ(item_for(into_source, "evil_20260323_100000_deleted.txt").status, RestoreStatus::REFUSED);
    EXPECT_EQ(item_for(into_source, "top.txt").status, RestoreStatus::RESTORED);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(src / "evil.txt"));
    EXPECT_EQ(read_text(dir.path() / "secret.txt"), "not for restoring");
}

// A file brought back from the target the next run compares with: both
// sides agree on it now, so that run copies nothing back and keeps no
// version of a file that did not change.
TEST_F(RestoreTest, AFileTakenFromTheTargetIsAgreedWithThatTarget) {
    SyncProfile p = profile(SyncMode::TWO_WAY);
    write_text(src / "f.txt", "content");
    ASSERT_EQ(SyncEngine(p, nullptr, options()).run().total_copied(), 1);
    fs::remove(src / "f.txt");

    RestoreRequest request;
    request.from_target = 0;
    const RestoreSummary summary = Restorer(p, restore_options()).restore(request);
    ASSERT_EQ(summary.count(RestoreStatus::RESTORED), 1);
    EXPECT_EQ(mtime_of(src / "f.txt"), mtime_of(dst / "f.txt"));

    const SyncResult next = SyncEngine(p, nullptr, options()).run();
    EXPECT_EQ(next.total_copied(), 0);
    EXPECT_EQ(next.total_deleted(), 0);
    EXPECT_TRUE(tree(dir.path() / "versions" / p.id).empty());
}

}  // namespace
}  // namespace tw::test
