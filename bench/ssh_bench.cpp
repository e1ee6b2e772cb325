// The SSH transport side by side with OpenSSH's own tools against one
// throwaway sshd on loopback, in one run:
//
//   - upload and download of one large file: ours against `sftp` and `scp`,
//     all with the same cipher, on plain loopback and through a proxy that
//     delays each direction (a link with a real round-trip time);
//   - a profile run copying many small files local → SSH against `rsync -a -e ssh`;
//   - the fast scan of a large remote tree against `find` run over `ssh`.
//
//   ssh_bench [--big-mib N] [--small N] [--scan N] [--delay-ms D] [--runs R]
//             (defaults 512, 10000, 100000, 10, 3; 0 skips a part)
//
// Prints the median of R alternating runs per tool and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sync_engine.h"
#include "sshd_harness.h"
#include "temp_dir.h"
#include "transport/factory.h"
#include "transport/local.h"
#include "transport/ssh/ssh_transport.h"

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::test;

namespace {

// All OpenSSH tools get this cipher through their Ciphers= option. It is also printed in the
// header line.
constexpr const char* CIPHER = "aes128-gcm@openssh.com";

// steady_clock is used so a change of the wall clock during a run cannot distort the measured
// seconds.
double seconds_of(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The vector is taken by value so the caller's samples keep their order. For an even count this
// takes the upper middle: {1, 2, 3, 4} gives 3. An empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A nonzero exit status of a peer tool becomes an exception labelled with the step. It ends the
// whole benchmark in main with status 1, so no ratio is ever reported against a failed run.
void check(int status, const std::string& what) {
    if (status != 0) {
        throw std::runtime_error(fmt::format("{} failed with status {}", what, status));
    }
}

// Holds what OpenSSH's command-line tools need to reach the test server: the client key file, the
// port (the server's or the delaying proxy's) and the user.
struct Peer {
    std::string key;
    int port;
    std::string user;
    // Host keys go unchecked and unrecorded, so the throwaway server's fresh key neither prompts
    // nor lands in a real known_hosts file. LogLevel=ERROR keeps warnings out of the report.
    std::vector<std::string> ssh_options() const {
        return {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "-o", std::string("Ciphers=") + CIPHER, "-i", key};
    }
    // Always loopback. Only the port varies, so the proxy is reached through the same address.
    std::string target() const { return user + "@127.0.0.1"; }
    // sftp and scp take the port as -P, unlike ssh's -p. The batch echo is captured into a string
    // that is then dropped, so it stays out of the printed table.
    int sftp_batch(const fs::path& batch) const {
        std::vector<std::string> argv = {"sftp", "-q", "-b", batch.string(), "-P", std::to_string(port)};
        auto o = ssh_options();
        argv.insert(argv.end(), o.begin(), o.end());
        argv.push_back(target());
        std::string echoed;  // sftp echoes each batch command
        return run_program(argv, &echoed);
    }
    int scp(const std::string& from, const std::string& to) const {
        std::vector<std::string> argv = {"scp", "-q", "-P", std::to_string(port)};
        auto o = ssh_options();
        argv.insert(argv.end(), o.begin(), o.end());
        argv.push_back(from);
        argv.push_back(to);
        return run_program(argv);
    }
    // This is one string rather than an argument vector, because rsync -e and sh -c each take a
    // whole command line. The options are joined with single spaces.
    std::string ssh_command() const {
        std::string cmd = "ssh -p " + std::to_string(port);
        for (const std::string& o : ssh_options()) {
            cmd += " " + o;
        }
        return cmd;
    }
};

// 1 << 17 words of 8 bytes make 1048576 bytes, so each outer loop writes exactly one MiB. Seed 42
// gives the same file every time.
void write_random_file(const fs::path& path, std::size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1u << 17);  // 1 MiB
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& v : block) {
            v = rng();
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// `count` files of 1-8 KiB in folders of 100.
void make_small_tree(const fs::path& root, int count) {
    // A single 8 KiB buffer is refilled for every file, and only a prefix of 1024 + rng() % 7168
    // bytes (1024..8191) is written. A folder is created at its first file, which relies on i
    // counting up: i = 250 goes to d002 as file00250.txt.
    std::mt19937 rng(7);
    std::string content(8192, 'x');
    for (int i = 0; i < count; ++i) {
        const fs::path dir = root / fmt::format("d{:03}", i / 100);
        if (i % 100 == 0) {
            fs::create_directories(dir);
        }
        for (char& c : content) {
            c = static_cast<char>('a' + rng() % 26);
        }
        std::ofstream(dir / fmt::format("file{:05}.txt", i), std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(1024 + rng() % 7168));
    }
}

// With a byte count, both rates are in decimal MB/s and the ratio is theirs/ours, so above 1 means
// ours is faster: 536870912 bytes in 2 s is 268.4 MB/s. Without bytes, the times are shown and
// ours/theirs below 1 means ours is faster.
void report(const std::string& name, double ours, double theirs, const std::string& peer, double bytes = 0) {
    if (bytes > 0) {
        fmt::print("{:<40} ours {:8.1f} MB/s  {:<8} {:8.1f} MB/s  throughput ratio {:5.2f}\n", name,
                   bytes / ours / 1e6, peer, bytes / theirs / 1e6, theirs / ours);
    } else {
        fmt::print("{:<40} ours {:8.3f} s     {:<8} {:8.3f} s     time ratio {:5.2f}\n", name, ours, peer, theirs,
                   ours / theirs);
    }
    // Flushing after each row makes finished rows visible even if a later part throws.
    std::fflush(stdout);
}

// port chooses between the server itself and the delaying proxy. The local file is written on the
// first call only and reused by the second.
void bench_big_file(SshServer& server, const fs::path& work, std::size_t mib, int port, int runs,
                    const std::string& label) {
    const fs::path local = work / "big.bin";
    if (!fs::exists(local)) {
        write_random_file(local, mib);
    }
    const fs::path remote_dir = server.dir() / "big";
    fs::create_directories(remote_dir);
    const Peer peer{server.client_key(KeyKind::Ed25519), port, server.user()};
    // The connection is copied and only its port is replaced, so our transport goes through the
    // proxy whenever the peer tools do.
    SSHConnection c = server.connection();
    c.port = port;
    SSHTransport transport(c);
    transport.connect();
    LocalTransport local_transport;
    const double bytes = static_cast<double>(fs::file_size(local));

    std::vector<double> up_ours, up_sftp, up_scp, down_ours, down_sftp, down_scp;
    const fs::path put_batch = work / "put.batch";
    const fs::path get_batch = work / "get.batch";
    // The batch files are written once and reused by every run.
    std::ofstream(put_batch) << "put " << local.string() << " " << (remote_dir / "sftp.bin").string() << "\n";
    std::ofstream(get_batch) << "get " << (remote_dir / "sftp.bin").string() << " " << (work / "sftp.down").string()
                             << "\n";
    // Each run times every tool once in turn, so drift on the machine spreads over all tools
    // alike. Each download reads the file that the same tool uploaded in that run.
    for (int r = 0; r < runs; ++r) {
        up_ours.push_back(seconds_of([&] { transport.receive_file(local.string(), (remote_dir / "ours.bin").string()); }));
        up_sftp.push_back(seconds_of([&] { check(peer.sftp_batch(put_batch), "sftp put"); }));
        up_scp.push_back(seconds_of([&] {
            check(peer.scp(local.string(), peer.target() + ":" + (remote_dir / "scp.bin").string()), "scp upload");
        }));
        down_ours.push_back(seconds_of([&] {
            transport.copy_file((remote_dir / "ours.bin").string(), (work / "ours.down").string(), local_transport);
        }));
        down_sftp.push_back(seconds_of([&] { check(peer.sftp_batch(get_batch), "sftp get"); }));
        down_scp.push_back(seconds_of([&] {
            check(peer.scp(peer.target() + ":" + (remote_dir / "scp.bin").string(), (work / "scp.down").string()),
                  "scp download");
        }));
        // Only our own upload and download are checked against the source size.
        for (const fs::path& p : {remote_dir / "ours.bin", work / "ours.down"}) {
            if (fs::file_size(p) != fs::file_size(local)) {
                throw std::runtime_error("size differs: " + p.string());
            }
        }
    }
    transport.disconnect();
    report(label + " upload vs sftp", median(up_ours), median(up_sftp), "sftp", bytes);
    report(label + " upload vs scp", median(up_ours), median(up_scp), "scp", bytes);
    report(label + " download vs sftp", median(down_ours), median(down_sftp), "sftp", bytes);
    report(label + " download vs scp", median(down_ours), median(down_scp), "scp", bytes);
    // The remote folder is removed so the proxied call starts without the loopback call's files.
    // big.bin stays in the work folder for reuse.
    fs::remove_all(remote_dir);
    for (const char* name : {"ours.down", "sftp.down", "scp.down"}) {
        fs::remove(work / name);
    }
}

void bench_small_files(SshServer& server, const fs::path& work, int count, int runs) {
    const fs::path src = work / "small";
    make_small_tree(src, count);
    const Peer peer{server.client_key(KeyKind::Ed25519), server.port(), server.user()};
    SSHConnection c = server.connection();
    // Registering the connection lets the engine resolve the target's connection_id to this
    // server.
    TransportFactory::register_ssh_connection(c);
    std::vector<double> ours, theirs, ours_noop, theirs_noop;
    for (int r = 0; r < runs; ++r) {
        const fs::path ours_dst = server.dir() / "ours-small";
        const fs::path rsync_dst = server.dir() / "rsync-small";
        // Both destinations are cleared at the start of every run, so each initial run copies all
        // count files. The check below fails the benchmark if any file was missed or any error
        // occurred.
        fs::remove_all(ours_dst);
        fs::remove_all(rsync_dst);
        SyncProfile p;
        p.name = "ssh bench";
        p.source.path = src.string();
        SyncEndpoint target;
        target.type = EndpointType::SSH;
        target.connection_id = c.id;
        target.path = ours_dst.string();
        p.targets.push_back(target);
        SyncEngineOptions o;
        // The engine's database and versions go into the work folder, which keeps the runs apart
        // from any real user data.
        o.database_path = (work / "bench.db").string();
        o.versions_dir = (work / "versions").string();
        o.default_bandwidth_limit = 0;
        SyncResult result;
        ours.push_back(seconds_of([&] { result = SyncEngine(p, nullptr, o).run(); }));
        if (result.total_copied() != count || result.total_errors() != 0) {
            throw std::runtime_error(fmt::format("our run copied {} of {} files ({} errors)", result.total_copied(),
                                                 count, result.total_errors()));
        }
        // The trailing slashes make rsync copy the contents of src into rsync_dst instead of a
        // nested src folder.
        const std::vector<std::string> rsync = {"rsync", "-a", "-e", peer.ssh_command(), src.string() + "/",
                                                peer.target() + ":" + rsync_dst.string() + "/"};
        theirs.push_back(seconds_of([&] { check(run_program(rsync), "rsync"); }));
        // The second run of each tool goes to the destination just filled, which measures a re-run
        // with nothing to copy.
        ours_noop.push_back(seconds_of([&] { result = SyncEngine(p, nullptr, o).run(); }));
        theirs_noop.push_back(seconds_of([&] { check(run_program(rsync), "rsync"); }));
    }
    // OpenSSH's own SFTP client on the same tree: what one file after the
    // other costs in that protocol, for scale.
    const fs::path sftp_dst = server.dir() / "sftp-small";
    fs::create_directories(sftp_dst);
    const fs::path batch = work / "put-r.batch";
    std::ofstream(batch) << "put -r " << src.string() << " " << sftp_dst.string() << "\n";
    // This runs once, outside the loop, so the sftp figure is a single time rather than a median.
    const double sftp_time = seconds_of([&] { check(peer.sftp_batch(batch), "sftp put -r"); });
    report(fmt::format("{} small files, initial run", count), median(ours), median(theirs), "rsync");
    report(fmt::format("{} small files, initial run", count), median(ours), sftp_time, "sftp -r");
    report(fmt::format("{} small files, no-op re-run", count), median(ours_noop), median(theirs_noop), "rsync");
}

void bench_scan(SshServer& server, int count, int runs) {
    const fs::path tree = server.dir() / "scan";
    // Layout a{i/10000}/b{(i/100)%100}/f{i}, for example i = 123456 → a12/b34/f123456. That is 100
    // files per b folder, with each folder created at its first file.
    for (int i = 0; i < count; ++i) {
        const fs::path dir = tree / fmt::format("a{:02}", i / 10000) / fmt::format("b{:03}", (i / 100) % 100);
        if (i % 100 == 0) {
            fs::create_directories(dir);
        }
        std::ofstream(dir / fmt::format("f{:06}", i)) << "x";
    }
    const Peer peer{server.client_key(KeyKind::Ed25519), server.port(), server.user()};
    SSHTransport transport(server.connection());
    transport.connect();
    std::vector<double> ours, theirs;
    for (int r = 0; r < runs; ++r) {
        std::size_t files = 0;
        ours.push_back(seconds_of([&] {
            // Returning true keeps the walk going. Files are summed over all steps and must equal
            // count, or the timing is rejected.
            transport.walk_info(tree.string(), [&](WalkStep& step) {
                files += step.files.size();
                return true;
            });
        }));
        if (files != static_cast<std::size_t>(count)) {
            throw std::runtime_error(fmt::format("the scan listed {} of {} files", files, count));
        }
        // find prints type, relative path, size and mtime, NUL-terminated. The backslashes are
        // layered for the C++ literal, the local shell's double quotes and the remote shell. The
        // output is discarded locally, so only listing and transfer are timed.
        std::vector<std::string> argv = {"sh", "-c",
                                         peer.ssh_command() + " " + peer.target() + " \"find " + tree.string() +
                                             " -printf '%y|%P|%s|%T@\\\\0'\" > /dev/null"};
        theirs.push_back(seconds_of([&] { check(run_program(argv), "find over ssh"); }));
    }
    transport.disconnect();
    report(fmt::format("scan of {} remote files", count), median(ours), median(theirs), "ssh find");
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, int> opt = {{"--big-mib", 512}, {"--small", 10000}, {"--scan", 100000},
                                      {"--delay-ms", 10}, {"--runs", 3}};
    // Arguments are read as name/value pairs. An unknown name exits with 2, and a final name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!opt.count(argv[i])) {
            fmt::print(stderr, "unknown option {}\n", argv[i]);
            return 2;
        }
        opt[argv[i]] = std::stoi(argv[i + 1]);
    }
    try {
        TempDir work;
        ::setenv("APPDATA", (work.path() / "appdata").c_str(), 1);
        fs::create_directories(work.path() / "appdata");
        // Any local file a run trashes goes to the work folder's own trash.
        ::setenv("XDG_DATA_HOME", (work.path() / "xdg-data").c_str(), 1);
        fs::create_directories(work.path() / "xdg-data");
        SshServer server;
        fmt::print("sshd on 127.0.0.1:{}, cipher {}, {} runs each (median)\n", server.port(), CIPHER, opt["--runs"]);
        if (opt["--big-mib"] > 0) {
            const std::string what = fmt::format("{} MiB", opt["--big-mib"]);
            bench_big_file(server, work.path(), static_cast<std::size_t>(opt["--big-mib"]), server.port(),
                           opt["--runs"], what + " loopback");
            if (opt["--delay-ms"] > 0) {
                // The proxy lives only for this block, so it is gone before the small-file and
                // scan parts run on the direct port.
                TcpProxy proxy(server.port(), opt["--delay-ms"]);
                bench_big_file(server, work.path(), static_cast<std::size_t>(opt["--big-mib"]), proxy.port(),
                               opt["--runs"], fmt::format("{} +{}ms each way", what, opt["--delay-ms"]));
            }
        }
        if (opt["--small"] > 0) {
            bench_small_files(server, work.path(), opt["--small"], opt["--runs"]);
        }
        if (opt["--scan"] > 0) {
            bench_scan(server, opt["--scan"], opt["--runs"]);
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "ssh_bench: {}\n", e.what());
        return 1;
    }
    return 0;
}
