// Our FTP transport as the engine drives it, timed from inside the process so
// that ftp_vs_curl.sh can set it beside curl and lftp on the same server.
//
//   ftp_bench up   HOST PORT USER PASS TLS LOCAL REMOTE   safe transfer local → server
//   ftp_bench down HOST PORT USER PASS TLS LOCAL REMOTE   safe transfer server → local
//   ftp_bench sync HOST PORT USER PASS TLS DIR REMOTE     one one-way profile run
//   ftp_bench make-tree DIR FILES                         1-8 KiB files, 100 a folder
//
// TLS is 0 or 1. Each timed command prints "seconds" (wall time of the
// transfer or run, connection set-up included).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "core/safe_transfer.h"
#include "core/sync_engine.h"
#include "transport/ftp.h"
#include "transport/local.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

tw::FtpOptions options_from(char** argv) {
    tw::FtpOptions o;
    o.host = argv[2];
    o.port = std::atoi(argv[3]);
    o.username = argv[4];
    o.password = argv[5];
    o.use_tls = std::string(argv[6]) == "1";
    return o;
}

int transfer(char** argv, bool upload) {
    const auto start = Clock::now();
    tw::FTPTransport ftp(options_from(argv));
    tw::LocalTransport local;
    ftp.connect();
    const std::string local_path = argv[7];
    const std::string remote_path = argv[8];
    const bool ok = upload ? tw::safe_copy(local, local_path, ftp, remote_path, fs::file_size(local_path), {})
                           : tw::safe_copy(ftp, remote_path, local, local_path, 0, {});
    ftp.disconnect();
    std::printf("%.3f\n", since(start));
    return ok ? 0 : 1;
}

int sync(char** argv) {
    tw::SyncProfile profile;
    profile.name = "ftp bench";
    profile.sync_mode = tw::SyncMode::ONE_WAY;
    profile.source.path = argv[7];
    tw::SyncEndpoint target;
    target.type = tw::EndpointType::FTP;
    target.path = argv[8];
    target.cloud_config = {{"host", argv[2]},
                           {"port", std::atoi(argv[3])},
                           {"username", argv[4]},
                           {"password", argv[5]},
                           {"tls", std::string(argv[6]) == "1"}};
    profile.targets.push_back(target);
    tw::SyncEngineOptions options;
    options.default_bandwidth_limit = 0;
    const auto start = Clock::now();
    const tw::SyncResult result = tw::SyncEngine(profile, nullptr, options).run();
    const double seconds = since(start);
    std::printf("%.3f\n", seconds);
    std::fprintf(stderr, "%s: copied %d, errors %d\n", result.overall_status().c_str(), result.total_copied(),
                 result.total_errors());
    return result.overall_status() == "success" ? 0 : 1;
}

int make_tree(const fs::path& root, int files) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / 100));
        fs::create_directories(dir);
        std::string data(1024 + rng() % (7 * 1024), '\0');
        for (char& c : data) {
            c = static_cast<char>('a' + rng() % 26);
        }
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << data;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if ((command == "up" || command == "down" || command == "sync") && argc == 9) {
            return command == "sync" ? sync(argv) : transfer(argv, command == "up");
        }
        if (command == "make-tree" && argc == 4) {
            return make_tree(argv[2], std::atoi(argv[3]));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftp_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/ftp_bench.cpp\n");
    return 2;
}
