// Runs to an SFTP and to an S3 target killed with SIGKILL midway, at moments
// taken from the run's own progress on the server (so many more files landed,
// or a temporary file of at least 256 KiB on the SFTP side), then run again.
// After the kill no file under its final name may hold anything but a whole
// old or a whole new content, the database must be sound; the next run must
// mark the killed one interrupted (no row left "running") and leave the
// target equal to the source.
//
// ./test.sh tries a few kill points of each; TW_CRASH_REMOTE_POINTS=N tries N
// (scripts/differential.sh asks for more), TW_CRASH_SEED varies the trees.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/config_store.h"
#include "harness.h"
#include "s3_server.h"
#include "sshd_harness.h"
#include "tcp_proxy.h"
#include "temp_dir.h"
#include "utils/digest.h"

namespace tw::reliability {
namespace {

using test::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::int64_t kNow = 1750000000;

// Relative path -> content of the files of one side.
using Files = std::map<std::string, std::string>;

Files files_of(const Tree& tree) {
    Files out;
    for (const auto& [rel, e] : tree) {
        if (e.kind == Kind::File) {
            out.emplace(rel, e.content);
        }
    }
    return out;
}

int count_landed(const fs::path& root, const std::string& suffix, const Files& source) {
    int done = 0;
    for (const auto& [rel, content] : source) {
        struct stat st {};
        done += ::stat((root / (rel + suffix)).c_str(), &st) == 0 &&
                        static_cast<std::size_t>(st.st_size) == content.size()
                    ? 1
                    : 0;
    }
    return done;
}

// A target seen from the test: what it holds now, read straight from the
// server's storage (both servers run on this machine), and how to put files
// there before a run.
class RemoteTarget {
public:
    virtual ~RemoteTarget() = default;
    virtual ordered_json endpoint() const = 0;
    // Files under their final names (temporary ones included: callers sort).
    virtual Files files() const = 0;
    // The largest temporary file now, in bytes (0 when none or not seen).
    virtual std::uintmax_t largest_temporary() const = 0;
    // How many of `source` the target holds under their names with their
    // sizes (a file is renamed into place whole, so its size tells), without
    // reading them: this is polled while a run goes.
    virtual int landed(const Files& source) const = 0;
    virtual void put(const std::string& rel, const std::string& content) = 0;
};

class SftpTarget : public RemoteTarget {
public:
    SftpTarget(test::SshServer& server, const ProgramHome& home, const std::string& folder)
        : server_(server), root_(server.dir() / folder) {
        const SSHConnection connection = server.connection();
        id_ = connection.id;
        ConfigStore(home.data_dir().string()).save_ssh_connections({connection});
        fs::create_directories(root_);
    }
    ordered_json endpoint() const override {
        return {{"type", "ssh"}, {"path", root_.string()}, {"connection_id", id_}};
    }
    Files files() const override { return files_of(snapshot(root_)); }
    std::uintmax_t largest_temporary() const override {
        std::uintmax_t largest = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (is_temporary(it->path().filename().string())) {
                largest = std::max(largest, it->file_size(ec));
            }
        }
        return largest;
    }
    int landed(const Files& source) const override { return count_landed(root_, "", source); }
    void put(const std::string& rel, const std::string& content) override {
        write_file(root_ / rel, content, 0644, kNow - 5000, 0);
    }

private:
    test::SshServer& server_;
    fs::path root_;
    std::string id_;
};

// s3rver keeps each object as "{key}._S3rver_object" under its data folder /
// bucket; the folder is found from the server's command line.
fs::path s3rver_data_dir() {
    for (const pid_t pid : test::descendants_of(::getpid())) {
        std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) {
            args.push_back(arg);
        }
        const bool is_s3rver = std::any_of(args.begin(), args.end(),
                                           [](const std::string& a) { return a.find("s3rver") != std::string::npos; });
        for (std::size_t i = 0; is_s3rver && i + 1 < args.size(); ++i) {
            if (args[i] == "-d") {
                return args[i + 1];
            }
        }
    }
    throw std::runtime_error("no s3rver process found below this one");
}

class S3Target : public RemoteTarget {
public:
    explicit S3Target(test::S3Server& server) : server_(server), bucket_(server.new_bucket()) {
        root_ = s3rver_data_dir() / bucket_ / "backup";
    }
    ordered_json endpoint() const override {
        return {{"type", "s3"},
                {"path", ""},
                {"cloud_config",
                 {{"bucket", bucket_},
                  {"prefix", "backup/"},
                  {"region", "us-east-1"},
                  {"endpoint_url", server_.endpoint()},
                  {"access_key", test::S3Server::KEY},
                  {"secret_key", test::S3Server::KEY}}}};
    }
    Files files() const override {
        static const std::string kSuffix = "._S3rver_object";
        Files out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string rel = fs::relative(it->path(), root_).string();
            if (!it->is_regular_file(ec) || !rel.ends_with(kSuffix)) {
                continue;
            }
            // s3rver streams a PUT into the object's file in place and
            // writes the body's MD5 beside it once the whole body has passed
            // through. A file that does not match its MD5 is a PUT still being
            // written (the proxy passes on a killed client's last request) or
            // one cut short, which S3 itself never shows: not the object.
            // File times cannot tell this: the body's last write may land
            // after the MD5 is written.
            std::string content = read_whole(it->path());
            const std::string base = it->path().string().substr(0, it->path().string().size() - kSuffix.size());
            if (read_whole(base + "._S3rver_object.md5") != digest_hex("md5", content)) {
                continue;
            }
            out.emplace(rel.substr(0, rel.size() - kSuffix.size()), std::move(content));
        }
        return out;
    }
    std::uintmax_t largest_temporary() const override { return 0; }  // an upload is one request
    int landed(const Files& source) const override { return count_landed(root_, "._S3rver_object", source); }
    // A PUT of `content` straight to s3rver whose connection drops after
    // `sent` bytes of the body, as a client killed mid-upload leaves it
    // without the proxy in front; returns once s3rver has stored those bytes.
    void cut_put(const std::string& rel, const std::string& content, std::size_t sent) const {
        const std::string endpoint = server_.direct_endpoint();
        const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            throw std::runtime_error("cannot connect to s3rver at " + endpoint);
        }
        const std::string request = fmt::format("PUT /{}/backup/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                "Content-Length: {}\r\n\r\n",
                                                bucket_, rel, port, content.size()) +
                                    content.substr(0, sent);
        for (std::size_t done = 0; done < request.size();) {
            const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("s3rver closed the connection mid-request");
            }
            done += static_cast<std::size_t>(n);
        }
        const fs::path object = root_ / (rel + "._S3rver_object");
        for (int i = 0; i < 3000; ++i) {
            std::error_code ec;
            if (fs::file_size(object, ec) == sent && !ec) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
        std::error_code ec;
        if (fs::file_size(object, ec) != sent) {
            throw std::runtime_error("s3rver did not store the first " + std::to_string(sent) + " bytes of " + rel);
        }
    }
    fs::path object_file(const std::string& rel) const { return root_ / (rel + "._S3rver_object"); }
    void put(const std::string& rel, const std::string& content) override {
        TempDir staging;
        write_file(staging.path() / rel, content, 0644, kNow - 5000, 0);
        const test::CommandResult r =
            server_.rclone({"copyto", (staging.path() / rel).string(), "peer:" + bucket_ + "/backup/" + rel});
        if (r.exit_code != 0) {
            throw std::runtime_error("rclone copyto: " + r.err);
        }
    }

private:
    test::S3Server& server_;
    std::string bucket_;
    fs::path root_;
};

struct Scene {
    Files source;
    Files before;  // the target before the killed run
};

// New files, replaced files, files only the target has (a mirror run deletes
// them) and files already equal.
Scene build_scene(std::mt19937& rng, const fs::path& source, RemoteTarget& target) {
    auto size_between = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    Scene scene;
    for (int i = 0; i < 8; ++i) {
        const std::string rel = fmt::format("new/file {:02}.bin", i);
        scene.source[rel] = random_bytes(rng, size_between(kMiB / 2, 2 * kMiB));
    }
    for (int i = 0; i < 4; ++i) {
        const std::string rel = fmt::format("replaced {:02}.bin", i);
        scene.before[rel] = random_bytes(rng, size_between(kMiB / 2, 2 * kMiB));
        scene.source[rel] = random_bytes(rng, size_between(kMiB / 2, 2 * kMiB));
    }
    for (int i = 0; i < 3; ++i) {
        scene.before[fmt::format("gone/old {:02}.txt", i)] = random_bytes(rng, 4096);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string rel = fmt::format("same/kept {:02}.txt", i);
        scene.source[rel] = scene.before[rel] = random_bytes(rng, size_between(10, 20000));
    }
    int i = 0;
    for (const auto& [rel, content] : scene.source) {
        write_file(source / rel, content, 0644, kNow + i++, 0);
    }
    for (const auto& [rel, content] : scene.before) {
        target.put(rel, content);
    }
    return scene;
}

struct KillPoint {
    int after_files;    // kill once this many more files landed...
    bool mid_transfer;  // ...and then a temporary file holds at least 256 KiB
    std::string mode;   // one_way or mirror
};

using MakeTarget = std::function<std::unique_ptr<RemoteTarget>(const ProgramHome&)>;

std::vector<std::string> try_kill_point(const MakeTarget& make_target, const KillPoint& point, std::uint32_t seed,
                                        bool& killed) {
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    std::unique_ptr<RemoteTarget> target = make_target(home);
    std::mt19937 rng(seed);
    const Scene scene = build_scene(rng, source, *target);
    std::vector<std::string> faults;
    const std::string where = fmt::format("seed {} {} after {} files{}: ", seed, point.mode, point.after_files,
                                          point.mid_transfer ? " mid-transfer" : "");

    ProgramHome::Profile profile{"p", point.mode, source, {}, 8, target->endpoint()};
    home.write_profiles({profile});
    const pid_t pid = home.start_run("p", dir.path() / "killed-run.log");
    killed = false;
    const int already = target->landed(scene.source);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            break;  // ended before the kill point
        }
        if (target->landed(scene.source) - already >= point.after_files &&
            (!point.mid_transfer || target->largest_temporary() >= 256 * 1024)) {
            ::kill(pid, SIGKILL);
            killed = wait_process(pid) == 128 + SIGKILL;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    for (const auto& [rel, content] : target->files()) {
        if (is_temporary(rel)) {
            continue;
        }
        const auto s = scene.source.find(rel);
        const auto b = scene.before.find(rel);
        if ((s == scene.source.end() || s->second != content) && (b == scene.before.end() || b->second != content)) {
            faults.push_back(where + fmt::format("partial content under the final name {} ({} bytes)",
                                                 printable(rel), content.size()));
        }
    }
    if (const auto fault = home.database_fault()) {
        faults.push_back(where + *fault);
    }

    profile.bandwidth_limit = 0;
    home.write_profiles({profile});
    const ProcessResult rerun = home.run("p");
    if (rerun.code != 0) {
        faults.push_back(where + fmt::format("rerun exit code {}: {}{}", rerun.code, rerun.out, rerun.err));
    }
    if (const auto fault = home.history_fault(killed ? "interrupted" : "success")) {
        faults.push_back(where + *fault);
    }

    // Equal to the source; a mirror also took away what only the target had.
    // A temporary file the killed run left may stay for `cleanup`.
    const Files after = target->files();
    for (const auto& [rel, content] : scene.source) {
        const auto got = after.find(rel);
        if (got == after.end() || got->second != content) {
            faults.push_back(where + "after the rerun not equal to the source: " + printable(rel));
        }
    }
    for (const auto& [rel, content] : after) {
        if (!scene.source.contains(rel) && !is_temporary(rel) &&
            !(point.mode == "one_way" && scene.before.contains(rel))) {
            faults.push_back(where + "after the rerun an extra file: " + printable(rel));
        }
    }
    return faults;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

void kill_points(const std::string& kind, const MakeTarget& make_target, bool has_temporaries, int points) {
    const auto base_seed = static_cast<std::uint32_t>(env_int("TW_CRASH_SEED", 11));
    int killed_count = 0;
    for (int i = 0; i < points; ++i) {
        const KillPoint point{(i * 3) % 10, has_temporaries && i % 3 != 0, i % 2 == 0 ? "one_way" : "mirror"};
        const std::uint32_t seed = base_seed + static_cast<std::uint32_t>(i);
        bool killed = false;
        for (const std::string& fault : try_kill_point(make_target, point, seed, killed)) {
            ADD_FAILURE() << kind << " " << fault;
        }
        killed_count += killed ? 1 : 0;
    }
    std::cout << fmt::format("crash consistency ({}): {} kill points tried, {} landed before the run ended\n", kind,
                             points, killed_count);
    EXPECT_GE(killed_count * 2, points);  // a kill point that never lands tests nothing
}

// The S3 view reads s3rver's storage, where a PUT the proxy is still passing
// on (the client killed after sending it whole), or one whose connection
// dropped straight at s3rver, shows as a partial object file: S3 itself never
// shows either, so the view leaves them out. A whole object must stay in
// however its files are stamped: s3rver writes the digest once the body has
// passed its hashing stage, and the body's last write can land after that
// (with a few PUTs at once about one small object in fifty), so a whole
// object's file can be newer than its digest.
TEST(reliability_crash_remote, S3ViewKeepsWholeObjectsAndLeavesOutCutOnes) {
    test::S3Server& server = test::s3_server();
    S3Target target(server);
    std::mt19937 rng(5);
    const std::string whole = random_bytes(rng, 20000);
    const std::string late = random_bytes(rng, 5000);
    const std::string old = random_bytes(rng, 300000);
    const std::string replacement = random_bytes(rng, 300000);
    const std::string fresh = random_bytes(rng, 300000);
    target.put("whole.bin", whole);
    target.put("stamped late.bin", late);
    target.put("rewritten.bin", old);
    target.cut_put("rewritten.bin", replacement, 100000);
    target.cut_put("new.bin", fresh, 100000);
    struct stat digest {};
    ASSERT_EQ(::stat((target.object_file("stamped late.bin").string() + ".md5").c_str(), &digest), 0);
    set_mtime(target.object_file("stamped late.bin"), digest.st_mtim.tv_sec + 1, digest.st_mtim.tv_nsec);

    const Files wanted{{"whole.bin", whole}, {"stamped late.bin", late}};
    const Files files = target.files();
    std::map<std::string, std::size_t> sizes;
    for (const auto& [rel, content] : files) {
        sizes[rel] = content.size();
        EXPECT_TRUE(wanted.contains(rel) && wanted.at(rel) == content) << rel << " is not what was put";
    }
    EXPECT_EQ(sizes, (std::map<std::string, std::size_t>{{"whole.bin", whole.size()}, {"stamped late.bin", late.size()}}));
}

// A server that keeps a PUT cut short (s3rver does) leaves a part of the
// object under its key; the next run must see it differs and make it whole.
TEST(reliability_crash_remote, S3RunReplacesAnObjectADroppedPutLeftCutShort) {
    test::S3Server& server = test::s3_server();
    TempDir dir;
    ProgramHome home(dir.path() / "program");
    const fs::path source = dir.path() / "source";
    S3Target target(server);
    std::mt19937 rng(9);
    const Files wanted{{"new.bin", random_bytes(rng, 300000)}, {"replaced.bin", random_bytes(rng, 200000)}};
    target.put("replaced.bin", random_bytes(rng, 200000));
    for (const auto& [rel, content] : wanted) {
        write_file(source / rel, content, 0644, kNow, 0);
        target.cut_put(rel, content, content.size() / 2);
    }
    home.write_profiles({{"p", "one_way", source, {}, 0, target.endpoint()}});
    const ProcessResult run = home.run("p");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    for (const auto& [rel, content] : wanted) {
        std::error_code ec;
        EXPECT_EQ(fs::file_size(target.object_file(rel), ec), content.size()) << rel;
        EXPECT_TRUE(read_whole(target.object_file(rel)) == content) << rel;
    }
}

TEST(reliability_crash_remote, SftpRunsKilledMidwayLeaveWholeFilesAndTheRerunFinishes) {
    test::SshServer server;
    int folder = 0;
    kill_points(
        "sftp",
        [&](const ProgramHome& home) {
            return std::make_unique<SftpTarget>(server, home, fmt::format("remote {}", ++folder));
        },
        true, env_int("TW_CRASH_REMOTE_POINTS", 4));
}

int count_folders(const fs::path& root) {
    int folders = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        folders += it->is_directory(ec) ? 1 : 0;
    }
    return folders;
}

// A photo library's tree (year/month/day, each picture in a folder of its
// own) to an SFTP server behind a 40 ms round trip, killed once the first
// folders stand on the server and before any file has landed: while the
// run is still making folders, level by level. Then, as at every kill point,
// nothing but whole files under final names, and a rerun that completes.
TEST(reliability_crash_remote, SftpRunKilledWhileMakingFoldersLeavesNoPartFileAndTheRerunFinishes) {
    test::SshServer server;
    const test::TcpProxy link(server.port(), 20);
    std::mt19937 rng(env_int("TW_CRASH_SEED", 11));
    int killed_count = 0;
    constexpr int kTries = 3;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        TempDir dir;
        ProgramHome home(dir.path() / "program");
        const fs::path source = dir.path() / "source";
        const fs::path root = server.dir() / fmt::format("photos {}", attempt);
        fs::create_directories(root);
        SSHConnection connection = server.connection();
        connection.port = link.port();
        connection.verify_host_key = false;
        ConfigStore(home.data_dir().string()).save_ssh_connections({connection});
        const ordered_json endpoint{{"type", "ssh"}, {"path", root.string()}, {"connection_id", connection.id}};

        Files wanted;
        for (int i = 0; i < 240; ++i) {
            const std::string rel = fmt::format("{}/{:02}/{:02}/e{:03}/IMG_{:03}.jpg", 2019 + i / 120, 1 + i / 10 % 12,
                                                1 + i % 10, i, i);
            wanted[rel] = random_bytes(rng, 100 + static_cast<std::size_t>(rng() % 4000));
            write_file(source / rel, wanted[rel], 0644, kNow + i, 0);
        }
        ProgramHome::Profile profile{"p", "one_way", source, {}, 0, endpoint};
        home.write_profiles({profile});
        const std::string where = fmt::format("attempt {}: ", attempt);

        const pid_t pid = home.start_run("p", dir.path() / "killed-run.log");
        bool killed = false;
        bool making_folders = false;  // ...and not yet sending files when killed
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                break;
            }
            if (count_folders(root) > 0) {
                making_folders = count_landed(root, "", wanted) == 0;
                ::kill(pid, SIGKILL);
                killed = wait_process(pid) == 128 + SIGKILL;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        killed_count += killed && making_folders ? 1 : 0;

        for (const auto& [rel, content] : files_of(snapshot(root))) {
            if (!is_temporary(rel) && (!wanted.contains(rel) || wanted.at(rel) != content)) {
                ADD_FAILURE() << where << "partial content under the final name " << printable(rel);
            }
        }
        if (const auto fault = home.database_fault()) {
            ADD_FAILURE() << where << *fault;
        }
        const ProcessResult rerun = home.run("p");
        EXPECT_EQ(rerun.code, 0) << where << rerun.out << rerun.err;
        if (const auto fault = home.history_fault(killed ? "interrupted" : "success")) {
            ADD_FAILURE() << where << *fault;
        }
        Files after;
        for (const auto& [rel, content] : files_of(snapshot(root))) {
            if (!is_temporary(rel)) {
                after.emplace(rel, content);
            }
        }
        EXPECT_TRUE(after == wanted) << where << "after the rerun " << after.size() << " files, " << wanted.size()
                                     << " wanted";
    }
    std::cout << fmt::format("folder-making kill point: {} of {} runs killed before any file landed\n", killed_count,
                             kTries);
    EXPECT_GE(killed_count, 1);  // a kill point that never lands tests nothing
}

TEST(reliability_crash_remote, S3RunsKilledMidwayLeaveWholeObjectsAndTheRerunFinishes) {
    test::S3Server& server = test::s3_server();
    kill_points(
        "s3", [&](const ProgramHome&) { return std::make_unique<S3Target>(server); }, false,
        env_int("TW_CRASH_REMOTE_POINTS", 4));
}

}  // namespace
}  // namespace tw::reliability
