// What the local transport does beyond the shared contract: scan counters,
// pruning, links, permissions and times on copies, awkward names, the trash.
#include "transport/local.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "faulty_transport.h"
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
    EXPECT_TRUE(plain.capabilities().supports_trash);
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

    // Only the real folder is a subdirectory; every link is a file name.
    for (const bool info : {false, true}) {
        SCOPED_TRACE(info ? "walk_info" : "walk");
        const std::vector<Step> steps = walk_all(transport, dir.str(), info);
        ASSERT_EQ(steps.size(), 2u);  // the top and "real", never "dirlink"
        EXPECT_EQ(steps[0].subdirs, (std::vector<std::string>{"real"}));
        EXPECT_EQ(steps[0].names, (std::vector<std::string>{"dangling", "dirlink", "file.txt", "filelink"}));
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

// Makes a FIFO and a bound AF_UNIX socket at the given paths.
void make_fifo_and_socket(const fs::path& fifo, const fs::path& socket_path) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0) << std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, socket_path.c_str());
    const int rc = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int err = errno;
    ::close(sock);  // the socket file stays
    ASSERT_EQ(rc, 0) << std::strerror(err);
}

// Runs `op` on its own thread. Should it hang (a FIFO opened for reading waits
// for a writer), a writer is attached to `fifo` after a generous while so the
// thread can finish, and the result says it hung. Exceptions of `op` are
// handed back through `error`.
bool hangs(const fs::path& fifo, const std::function<void()>& op, std::exception_ptr& error) {
    auto done = std::async(std::launch::async, [&] {
        try {
            op();
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        return false;
    }
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
        ::close(writer);
    }
    done.wait();
    return true;
}

// A scan describes links and special files but never follows or opens them:
// a link to a folder would take the scan elsewhere, a FIFO would block it.
TEST(LocalTransportScan, ReportsLinksAndSpecialFilesWithoutFollowingOrOpeningThem) {
    TempDir dir;
    TempDir elsewhere;
    LocalTransport transport;
    write_text(elsewhere.path() / "secret.txt", "not part of the scan");
    write_text(dir.path() / "file.txt", "12345");
    fs::create_symlink(dir.path() / "file.txt", dir.path() / "filelink");
    fs::create_directory_symlink(elsewhere.path(), dir.path() / "dirlink");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    make_fifo_and_socket(dir.path() / "fifo", dir.path() / "sock");

    const auto lstat_of = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
        return st;
    };
    const auto link_size = [&](const char* name) { return static_cast<std::int64_t>(lstat_of(name).st_size); };
    const struct {
        const char* name;
        bool is_symlink;
        bool is_special;
        std::int64_t size;
    } expected[] = {
        {"file.txt", false, false, 5},
        {"filelink", true, false, link_size("filelink")},  // the link's own size: its target's path
        {"dirlink", true, false, link_size("dirlink")},
        {"dangling", true, false, link_size("dangling")},
        {"fifo", false, true, 0},
        {"sock", false, true, 0},
    };

    std::vector<Step> steps;
    std::map<std::string, FileInfo> files;
    std::exception_ptr error;
    const bool hung = hangs(dir.path() / "fifo", [&] {
        transport.walk_info(dir.str(), [&](WalkStep& step) {
            steps.push_back({step.dir, step.subdirs, {}});
            for (FileInfo& f : step.files) {
                files.emplace(std::string(f.relative_path()), std::move(f));
            }
            return true;
        });
    }, error);
    ASSERT_FALSE(hung) << "walk_info opened the FIFO";
    ASSERT_FALSE(error);

    ASSERT_EQ(steps.size(), 1u) << "the linked folder must not be walked";
    EXPECT_TRUE(steps[0].subdirs.empty());
    EXPECT_EQ(files.size(), std::size(expected));
    EXPECT_EQ(files.count("secret.txt"), 0u);
    EXPECT_EQ(transport.scan_skipped_count(), 0);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(files.count(e.name), 1u);
        const FileInfo& f = files.at(e.name);
        EXPECT_EQ(f.path(), dir / e.name);
        EXPECT_EQ(f.is_symlink, e.is_symlink);
        EXPECT_EQ(f.is_special, e.is_special);
        EXPECT_FALSE(f.is_directory);
        EXPECT_EQ(f.size, e.size);
        const struct stat st = lstat_of(e.name);
        EXPECT_DOUBLE_EQ(f.modified_time, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9);
    }

    // list_dir and stat tell special files apart the same way.
    std::map<std::string, FileInfo> listed;
    for (FileInfo& f : transport.list_dir(dir.str())) {
        listed.emplace(std::string(f.relative_path()), std::move(f));
    }
    for (const char* name : {"fifo", "sock"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(listed.at(name).is_special);
        EXPECT_EQ(listed.at(name).size, 0);
        const FileInfo st = transport.stat(dir / name);
        EXPECT_TRUE(st.is_special);
        EXPECT_FALSE(st.is_directory || st.is_symlink);
        EXPECT_EQ(st.size, 0);
    }
    EXPECT_FALSE(listed.at("file.txt").is_special);
    EXPECT_FALSE(listed.at("dirlink").is_special);
    EXPECT_FALSE(transport.stat(dir / "file.txt").is_special);
}

// Everything that reads a file's content refuses a FIFO or socket (also behind
// a link) at once instead of waiting for a writer that never comes.
TEST(LocalTransportErrors, ReadingRefusesWhatIsNotARegularFile) {
    TempDir dir;
    LocalTransport transport;
    LocalTransport other("Local:dst");
    test::FaultyTransport remote(other);
    remote.remote = true;
    make_fifo_and_socket(dir.path() / "fifo", dir.path() / "sock");
    fs::create_symlink(dir.path() / "fifo", dir.path() / "fifolink");

    const struct {
        const char* what;
        std::function<void(const std::string&)> op;
    } reads[] = {
        {"read_file", [&](const std::string& p) { transport.read_file(p); }},
        {"open_binary", [&](const std::string& p) { transport.open_binary(p)->read(std::span<char>()); }},
        {"checksum", [&](const std::string& p) { transport.checksum(p); }},
        {"copy to local", [&](const std::string& p) { transport.copy_file(p, dir / "out/copy", other); }},
        {"copy with progress", [&](const std::string& p) {
             transport.copy_file(p, dir / "out/progress", other, [](std::int64_t, std::int64_t) {});
         }},
        {"copy to remote", [&](const std::string& p) { transport.copy_file(p, dir / "out/remote", remote); }},
    };
    for (const char* name : {"fifo", "sock", "fifolink"}) {
        for (const auto& r : reads) {
            SCOPED_TRACE(std::string(r.what) + " " + name);
            const std::string path = dir / name;
            std::exception_ptr error;
            ASSERT_FALSE(hangs(dir.path() / "fifo", [&] { r.op(path); }, error)) << "blocked on the FIFO";
            ASSERT_TRUE(error) << "no error";
            try {
                std::rethrow_exception(error);
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
                EXPECT_EQ(std::string(e.what()), "[Errno 22] 일반 파일이 아닙니다: '" + path + "'");
            } catch (const std::exception& e) {
                ADD_FAILURE() << "unexpected error: " << e.what();
            }
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out")) << "nothing may be written for a refused source";
    // Regular files still read as before.
    transport.write_file(dir / "plain.txt", "plain");
    EXPECT_EQ(transport.read_file(dir / "plain.txt"), "plain");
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
        {"read folder", [&] { transport.read_file(dir / "folder"); }, ErrorKind::WrongType, "Is a directory"},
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

// The copy to a temporary name on held folders: the temporary file is made
// afresh (never written through what lies at its name), the destination is
// untouched until commit, an uncommitted file goes with its object, and a
// held folder that was removed and made again is reached by its new self.
TEST(LocalTransportCopy, CopyToTempOnHeldFolders) {
    TempDir dir;
    LocalTransport local;
    LocalDirs dirs;
    write_text(dir.path() / "src/a.txt", "new content");
    ASSERT_EQ(::chmod((dir / "src/a.txt").c_str(), 0640), 0);
    const struct timespec times[2] = {{1700000000, 111111111}, {1700000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/a.txt").c_str(), times, 0), 0);
    const std::string dst = dir / "out/deep/a.txt";

    {
        LocalTempFile temp = local.copy_to_temp(dir / "src/a.txt", dst, "a.txt.part", dirs);
        EXPECT_EQ(temp.size(), 11);
        EXPECT_EQ(read_text(dir.path() / "out/deep/a.txt.part"), "new content");
        EXPECT_FALSE(fs::exists(dst)) << "the destination waits for commit";
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out/deep/a.txt.part")) << "an uncommitted file removes itself";

    // A link at the temporary name (a leftover, or planted) is replaced, so
    // the file it points to is never written.
    write_text(dir.path() / "bystander.txt", "keep me");
    fs::create_symlink(dir.path() / "bystander.txt", dir.path() / "out/deep/a.txt.part");
    LocalTempFile temp = local.copy_to_temp(dir / "src/a.txt", dst, "a.txt.part", dirs);
    temp.commit();
    EXPECT_EQ(read_text(dir.path() / "bystander.txt"), "keep me");
    EXPECT_EQ(read_text(dst), "new content");
    EXPECT_FALSE(fs::exists(dir.path() / "out/deep/a.txt.part"));
    struct stat st {};
    ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_DOUBLE_EQ(temp.modified_time(), 1700000000.987654321);

    // The folders stay held; one removed and made again is opened afresh.
    fs::remove_all(dir.path() / "out");
    fs::create_directories(dir.path() / "out/deep");
    local.copy_to_temp(dir / "src/a.txt", dst, "a.txt.part", dirs).commit();
    EXPECT_EQ(read_text(dst), "new content");

    // The reading side refuses what is not a regular file, and a missing
    // source leaves no folders behind.
    ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0600), 0);
    EXPECT_THROW(local.copy_to_temp(dir / "src/fifo", dir / "out/f", "f.part", dirs), InvalidArgumentError);
    EXPECT_THROW(local.copy_to_temp(dir / "src/missing", dir / "new/m", "m.part", dirs), NotFoundError);
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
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

    // The longest names go under a shortened one: the trash's own record of
    // a file adds to its name.
    const std::string long_name = std::to_string(::getpid()) + std::string(240, 'T');
    write_text(dir.path() / long_name, "long");
    EXPECT_TRUE(transport.delete_to_trash(dir / long_name));
    EXPECT_FALSE(fs::exists(dir.path() / long_name));
    bool found = false;
    for (const auto& entry : fs::directory_iterator(trash_files)) {
        const std::string trashed = entry.path().filename().string();
        if (trashed.starts_with(long_name.substr(0, 200))) {
            found = true;
            EXPECT_EQ(read_text(entry.path()), "long");
        }
    }
    EXPECT_TRUE(found);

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
