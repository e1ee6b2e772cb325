// What the local transport does beyond the shared contract: scan counters,
// pruning, links, permissions and times on copies, awkward names, the trash.
#include "transport/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "privileges.h"
#include "temp_dir.h"
#include "utils/errors.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;
using test::without_privileges;

struct Step {
    std::string dir;
    std::vector<std::string> subdirs;
    std::vector<std::string> names;
};

std::vector<Step> walk_all(LocalTransport& transport, const std::string& top, bool info) {
    std::vector<Step> steps;
    const auto visit = [&](WalkStep& step) {
        Step s{step.dir, step.subdirs, step.file_names};
        for (const FileInfo& f : step.files) {
            s.names.emplace_back(f.relative_path());
        }
        std::sort(s.subdirs.begin(), s.subdirs.end());
        std::sort(s.names.begin(), s.names.end());
        steps.push_back(std::move(s));
        return true;
    };
    if (info) {
        transport.walk_info(top, visit);
    } else {
        transport.walk(top, visit);
    }
    return steps;
}

class CountingLimiter : public RateLimiter {
public:
    void consume(std::int64_t bytes) override { total += bytes; }
    std::int64_t total = 0;
};

// A real local transport whose stat always fails: a source that can be read
// but not described.
class StatFailsTransport : public LocalTransport {
public:
    FileInfo stat(const std::string& path) override { throw IoError("injected stat failure: " + path); }
};

TEST(LocalTransport, DescribesItself) {
    LocalTransport plain;
    LocalTransport named("Local:/srv/backup");
    EXPECT_EQ(plain.label(), "Local");
    EXPECT_EQ(named.label(), "Local:/srv/backup");
    EXPECT_EQ(plain.kind(), EndpointType::LOCAL);
    EXPECT_FALSE(plain.is_remote());
    EXPECT_EQ(plain.separator(), '/');
    EXPECT_TRUE(plain.supports_trash());
    EXPECT_EQ(plain.join_path("/", "a"), "/a");
}

TEST(LocalTransportScan, CountsUnreadableFilesKeepsTwentySamplesAndResets) {
    TempDir dir;
    LocalTransport transport;
    write_text(dir.path() / "ok" / "fine.txt", "fine");
    for (int i = 0; i < 25; ++i) {
        write_text(dir.path() / "locked" / ("f" + std::to_string(i)), "x");
    }
    // Without search permission the names can be read but not stat'ed.
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_write);
    // And a folder that cannot be opened at all is passed over silently.
    write_text(dir.path() / "closed" / "hidden.txt", "x");
    fs::permissions(dir.path() / "closed", fs::perms::none);

    // The samples are the first twenty in the order the directory lists them.
    std::vector<std::string> expected;
    for (const auto& entry : fs::directory_iterator(dir.path() / "locked")) {
        if (expected.size() < 20) {
            expected.push_back(entry.path().string());
        }
    }

    std::vector<Step> steps;
    without_privileges([&] { steps = walk_all(transport, dir.str(), true); });
    EXPECT_EQ(transport.scan_skipped_count(), 25);
    EXPECT_EQ(transport.scan_skipped_samples(), expected);
    std::vector<std::string> files;
    for (const Step& step : steps) {
        files.insert(files.end(), step.names.begin(), step.names.end());
    }
    EXPECT_EQ(files, std::vector<std::string>{"fine.txt"});

    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    walk_all(transport, dir.str(), true);
    EXPECT_EQ(transport.scan_skipped_count(), 0);
    EXPECT_TRUE(transport.scan_skipped_samples().empty());
}

TEST(LocalTransportScan, NamesRemovedFromSubdirsAreNotEntered) {
    TempDir dir;
    LocalTransport transport;
    for (const char* rel : {"a/one.txt", "b/two.txt", "b/c/three.txt", "d/four.txt"}) {
        write_text(dir.path() / rel, rel);
    }
    for (const bool info : {false, true}) {
        SCOPED_TRACE(info ? "walk_info" : "walk");
        std::vector<std::string> visited;
        const auto visit = [&](WalkStep& step) {
            visited.push_back(transport.relative_path(step.dir, dir.str()));
            std::erase(step.subdirs, "b");
            return true;
        };
        info ? transport.walk_info(dir.str(), visit) : transport.walk(dir.str(), visit);
        std::sort(visited.begin() + 1, visited.end());
        EXPECT_EQ(visited, (std::vector<std::string>{dir.str(), "a", "d"}));
    }

    // A visitor returning false ends the walk at once.
    int calls = 0;
    transport.walk_info(dir.str(), [&](WalkStep&) { return ++calls < 1; });
    EXPECT_EQ(calls, 1);
}

TEST(LocalTransportScan, WalksTopDownWithSizesAndSubSecondTimes) {
    TempDir dir;
    LocalTransport transport;
    write_text(dir.path() / "x" / "y" / "deep.bin", std::string(1234, 'z'));
    transport.set_modified_time(dir / "x/y/deep.bin", 1700000000.123456);

    std::vector<std::string> order;
    FileInfo deep;
    transport.walk_info(dir.str(), [&](WalkStep& step) {
        order.push_back(step.dir);
        for (FileInfo& f : step.files) {
            deep = std::move(f);
        }
        return true;
    });
    EXPECT_EQ(order, (std::vector<std::string>{dir.str(), dir / "x", dir / "x/y"}));
    EXPECT_EQ(deep.path(), dir / "x/y/deep.bin");
    EXPECT_EQ(deep.relative_path(), "deep.bin");
    EXPECT_EQ(deep.size, 1234);
    EXPECT_NEAR(deep.modified_time, 1700000000.123456, 1e-6);
    EXPECT_FALSE(deep.is_symlink);

    // A trailing separator on the top does not double the separators below it.
    std::string listed;
    transport.walk_info(dir.str() + "/", [&](WalkStep& step) {
        if (!step.files.empty()) {
            listed = std::string(step.files.front().path());
        }
        return true;
    });
    EXPECT_EQ(listed, dir / "x/y/deep.bin");
}

TEST(LocalTransportLinks, LinksAreListedAsLinksAndNeverEntered) {
    TempDir dir;
    LocalTransport transport;
    write_text(dir.path() / "real" / "inside.txt", "inside");
    write_text(dir.path() / "file.txt", "file");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "dirlink");
    fs::create_symlink(dir.path() / "file.txt", dir.path() / "filelink");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

    std::map<std::string, FileInfo> entries;
    for (FileInfo& info : transport.list_dir(dir.str())) {
        entries.emplace(std::string(info.relative_path()), std::move(info));
    }
    ASSERT_EQ(entries.size(), 5u);
    const FileInfo& dirlink = entries.at("dirlink");
    EXPECT_FALSE(dirlink.is_directory);
    EXPECT_TRUE(dirlink.is_symlink);
    EXPECT_EQ(dirlink.size, 0);
    EXPECT_EQ(dirlink.path(), dir / "dirlink");
    EXPECT_TRUE(entries.at("real").is_directory);
    EXPECT_EQ(entries.at("real").size, 0);
    EXPECT_TRUE(entries.at("filelink").is_symlink);
    EXPECT_EQ(entries.at("file.txt").size, 4);

    for (const bool info : {false, true}) {
        SCOPED_TRACE(info ? "walk_info" : "walk");
        const std::vector<Step> steps = walk_all(transport, dir.str(), info);
        ASSERT_EQ(steps.size(), 2u);  // the top and "real", never "dirlink"
        EXPECT_EQ(steps[0].subdirs, (std::vector<std::string>{"dirlink", "real"}));
        EXPECT_EQ(steps[0].names, (std::vector<std::string>{"dangling", "file.txt", "filelink"}));
        EXPECT_EQ(steps[1].dir, dir / "real");
    }

    const FileInfo link = transport.stat(dir / "filelink");
    EXPECT_TRUE(link.is_symlink);
    EXPECT_EQ(link.relative_path(), "filelink");
    EXPECT_TRUE(transport.exists(dir / "filelink"));
    EXPECT_FALSE(transport.exists(dir / "dangling"));

    // Removing a link to a folder removes the link, not the folder's content.
    transport.remove(dir / "dirlink");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "dirlink")));
    EXPECT_EQ(read_text(dir.path() / "real" / "inside.txt"), "inside");
}

TEST(LocalTransportFolders, MkdirAndRemoveRules) {
    TempDir dir;
    LocalTransport transport;
    transport.mkdir(dir / "a/b", false);  // missing levels above are still created
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
    EXPECT_THROW(transport.mkdir(dir / "a/b", false), ExistsError);
    EXPECT_NO_THROW(transport.mkdir(dir / "a/b", true));
    write_text(dir.path() / "plain", "file");
    EXPECT_THROW(transport.mkdir(dir / "plain", true), ExistsError);
    EXPECT_THROW(transport.write_file(dir / "plain/child.txt", "x"), Error);

    write_text(dir.path() / "a" / "b" / "keep.txt", "keep");
    try {
        transport.remove(dir / "a/b");
        FAIL() << "a non-empty folder was removed";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Directory not empty"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(dir.path() / "a" / "b" / "keep.txt"), "keep");
    transport.remove(dir / "a/b/keep.txt");
    transport.remove(dir / "a/b");
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b"));
}

// The engine's retry rules and user messages read the system's own text, and
// a vanished source must stay recognisable as "not found".
TEST(LocalTransportErrors, KeepTheSystemsKindAndText) {
    TempDir dir;
    LocalTransport transport;
    transport.mkdir(dir / "folder");
    transport.write_file(dir / "readonly/file.txt", "x");
    fs::permissions(dir.path() / "readonly", fs::perms::owner_read | fs::perms::owner_exec);

    const auto text_of = [](const std::function<void()>& op) -> std::pair<ErrorKind, std::string> {
        try {
            op();
        } catch (const Error& e) {
            return {e.kind(), e.what()};
        }
        return {ErrorKind::Io, "no error"};
    };
    const std::string missing = dir / "missing.txt";
    struct Case {
        const char* what;
        std::function<void()> op;
        ErrorKind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"read missing", [&] { transport.read_file(missing); }, ErrorKind::NotFound,
         "[Errno 2] No such file or directory: '" + missing + "'"},
        {"copy missing", [&] { transport.copy_file(missing, dir / "out.txt", transport); }, ErrorKind::NotFound,
         "No such file or directory"},
        {"rename missing", [&] { transport.rename(missing, dir / "b.txt"); }, ErrorKind::NotFound,
         "'" + missing + "' -> '" + (dir / "b.txt") + "'"},
        {"mtime missing", [&] { transport.get_modified_time(missing); }, ErrorKind::NotFound, "No such file"},
        {"list missing", [&] { transport.list_dir(missing); }, ErrorKind::NotFound, "No such file"},
        {"read folder", [&] { transport.read_file(dir / "folder"); }, ErrorKind::Io, "Is a directory"},
        {"write into read-only", [&] { transport.write_file(dir / "readonly/new.txt", "x"); },
         ErrorKind::PermissionDenied, "[Errno 13] Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::pair<ErrorKind, std::string> got;
        without_privileges([&] { got = text_of(c.op); });
        EXPECT_EQ(got.first, c.kind);
        EXPECT_NE(got.second.find(c.text), std::string::npos) << got.second;
    }
}

// Names are bytes: nothing may be decoded, quoted or taken for an option.
TEST(LocalTransportNames, AwkwardNamesRoundTrip) {
    TempDir dir;
    LocalTransport transport;
    const std::vector<std::string> names = {
        "caf\xe9 latin-1.txt", "\xff\xfe\x80", "line\nbreak", "-rf", "--help", "tab\there", "back\\slash",
        " leading and trailing ", "'single' \"double\" `tick` $HOME *?[", "파일 이름.txt"};
    for (const std::string& name : names) {
        transport.write_file(transport.join_path(dir.str(), {"sub", name}), "content of " + name);
    }
    std::map<std::string, FileInfo> listed;
    transport.walk_info(dir.str(), [&](WalkStep& step) {
        for (FileInfo& f : step.files) {
            listed.emplace(transport.relative_path(f.path(), dir.str()), std::move(f));
        }
        return true;
    });
    ASSERT_EQ(listed.size(), names.size());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto it = listed.find("sub/" + name);
        ASSERT_NE(it, listed.end());
        const std::string path(it->second.path());
        EXPECT_EQ(it->second.relative_path(), name);
        EXPECT_EQ(transport.stat(path).size, static_cast<std::int64_t>(("content of " + name).size()));
        EXPECT_EQ(transport.read_file(path), "content of " + name);
        transport.rename(path, path + ".moved");
        EXPECT_TRUE(transport.exists(path + ".moved"));
    }
}

TEST(LocalTransportCopy, CarriesPermissionBitsAndTimesWithAndWithoutProgress) {
    TempDir dir;
    LocalTransport source;
    LocalTransport destination("Local:dst");
    std::string content((5u << 19) + 17, '\0');  // 2.5 MiB and a bit
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 + i / 4096);
    }
    write_text(dir.path() / "src.bin", content);
    fs::permissions(dir.path() / "src.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    source.set_modified_time(dir / "src.bin", 1500000000.5);

    for (const bool with_progress : {true, false}) {
        SCOPED_TRACE(with_progress ? "with progress" : "kernel copy");
        const std::string dst = dir / (with_progress ? "a/b/progress.bin" : "c/d/plain.bin");
        auto limiter = std::make_shared<CountingLimiter>();
        source.set_limiter(limiter);
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        ProgressFn progress;
        if (with_progress) {
            progress = [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
        }
        // Reading a file moves its access time, so take the times before any read.
        struct stat before {};
        ASSERT_EQ(::stat((dir / "src.bin").c_str(), &before), 0);
        source.copy_file(dir / "src.bin", dst, destination, progress);

        struct stat st {};
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
        EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);
        EXPECT_EQ(st.st_atim.tv_nsec, before.st_atim.tv_nsec);
        EXPECT_EQ(fs::status(dst).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(read_text(dst), content);
        if (with_progress) {
            const auto size = static_cast<std::int64_t>(content.size());
            const decltype(calls) expected = {{1 << 20, size}, {2 << 20, size}, {size, size}};
            EXPECT_EQ(calls, expected);
            EXPECT_EQ(limiter->total, size);
        }
    }

    // Copying a file onto itself must not truncate it.
    EXPECT_THROW(source.copy_file(dir / "src.bin", dir / "src.bin", destination), InvalidArgumentError);
    EXPECT_EQ(read_text(dir.path() / "src.bin"), content);
}

TEST(LocalTransportCopy, DefaultCopyStillCopiesWhenTheSourceCannotBeStated) {
    TempDir dir;
    StatFailsTransport source;
    LocalTransport destination;
    write_text(dir.path() / "src.txt", std::string(200000, 'q'));
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    source.BaseTransport::copy_file(dir / "src.txt", dir / "dst.txt", destination,
                                    [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });
    EXPECT_EQ(read_text(dir.path() / "dst.txt"), std::string(200000, 'q'));
    const decltype(calls) expected = {{131072, 0}, {200000, 0}};
    EXPECT_EQ(calls, expected);
}

TEST(LocalTransportTrash, MovesIntoTheDesktopTrashAndNeverDeletes) {
    TempDir dir;
    LocalTransport transport;
    const fs::path trash_files = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files";
    const std::string name = "trash-me-" + std::to_string(::getpid()) + ".txt";
    write_text(dir.path() / name, "to the bin");

    EXPECT_TRUE(transport.delete_to_trash(dir / name));
    EXPECT_FALSE(fs::exists(dir.path() / name));
    EXPECT_EQ(read_text(trash_files / name), "to the bin");

    EXPECT_FALSE(transport.delete_to_trash(dir / "never-existed.txt"));

    // A file the trash cannot take (its folder is read-only) stays where it is.
    write_text(dir.path() / "stuck" / "kept.txt", "kept");
    fs::permissions(dir.path() / "stuck", fs::perms::owner_read | fs::perms::owner_exec);
    bool trashed = true;
    without_privileges([&] { trashed = transport.delete_to_trash(dir / "stuck/kept.txt"); });
    EXPECT_FALSE(trashed);
    EXPECT_EQ(read_text(dir.path() / "stuck" / "kept.txt"), "kept");
}

}  // namespace
}  // namespace tw
