// Builds benchmark trees, runs one engine sync between two folders, and times
// any command as a whole process (wall time and peak memory) so that our runs
// and the peer tools' runs are measured the same way.
//
//   sync_bench make-tree DIR FILES            0-16 KiB files in FILES/50 folders
//   sync_bench mutate DIR SEED                change 1%, delete 0.5%, add 0.5%
//   sync_bench big-file PATH MIB              one file of MIB mebibytes
//   sync_bench poke PATH OFFSET               flip one byte of a file in place
//   sync_bench sync SRC DST MODE              one engine run (history in $APPDATA);
//                                             MODE one_way, mirror, two_way or backup
//   sync_bench time -- COMMAND [ARG...]       "wall_s maxrss_kib" of the command
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/sync_engine.h"
#include "utils/log.h"

#include "time_command.h"

namespace fs = std::filesystem;

namespace {

std::string content_of(std::mt19937_64& rng, std::size_t size) {
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>('a' + rng() % 26);
    }
    return data;
}

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

int make_tree(const fs::path& root, int files) {
    std::mt19937_64 rng(42);
    const int folders = std::max(1, files / 50);
    const int top = std::max(1, folders / 50);
    for (int i = 0; i < files; ++i) {
        const int folder = i % folders;
        const fs::path dir = root / ("dir" + std::to_string(folder % top)) / ("sub" + std::to_string(folder));
        if (i < folders) {
            fs::create_directories(dir);
        }
        write_file(dir / ("file_" + std::to_string(i) + ".dat"), content_of(rng, rng() % 16385));
    }
    return 0;
}

int mutate(const fs::path& root, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<fs::path> files = files_under(root);
    std::shuffle(files.begin(), files.end(), rng);
    const std::size_t n = files.size();
    const std::size_t changed = n / 100;
    const std::size_t deleted = n / 200;
    const std::size_t added = n / 200;
    for (std::size_t i = 0; i < changed; ++i) {
        write_file(files[i], content_of(rng, 16385 + rng() % 1024));  // new size: always seen as changed
    }
    for (std::size_t i = changed; i < changed + deleted; ++i) {
        fs::remove(files[i]);
    }
    for (std::size_t i = 0; i < added; ++i) {
        write_file(files[changed + deleted + i].parent_path() / ("added_" + std::to_string(seed) + "_" +
                                                                  std::to_string(i) + ".dat"),
                   content_of(rng, rng() % 16385));
    }
    return 0;
}

int big_file(const fs::path& path, long mib) {
    std::mt19937_64 rng(7);
    const std::string block = content_of(rng, 1 << 20);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (long i = 0; i < mib; ++i) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return 0;
}

int sync(const std::string& src, const std::string& dst, const std::string& mode) {
    tw::SyncProfile profile;
    profile.name = "bench";
    profile.id = "bench-profile";
    profile.sync_mode = tw::parse_enum<tw::SyncMode>(mode);
    profile.source.path = src;
    tw::SyncEndpoint target;
    target.path = dst;
    profile.targets.push_back(target);
    // Like for like with rsync -a [--delete]: no kept versions, plain deletes.
    profile.versioning_enabled = false;
    profile.delete_policy = "hard_delete";
    profile.allow_bulk_delete = true;
    if (std::getenv("SYNC_BENCH_LOG") != nullptr) {
        // Timestamped engine log on stderr, to see where a run spends its time.
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_pattern("%H:%M:%S.%e %n %v");
        tw::log::add_sink(sink);
        tw::log::set_level(spdlog::level::debug);
    }
    tw::SyncEngineOptions options;
    options.default_bandwidth_limit = 0;
    auto history = std::make_shared<tw::ExecutionHistory>();
    tw::SyncEngine engine(profile, history, options);
    const tw::SyncResult result = engine.run();
    std::cerr << "status " << result.overall_status() << " copied " << result.total_copied() << " errors "
              << result.total_errors() << " scanned " << result.files_scanned << " bytes " << result.total_bytes()
              << '\n';
    return result.overall_status() == "success" ? 0 : 1;
}

int poke(const fs::path& path, long offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    char c = 0;
    file.get(c);
    file.seekp(offset);
    file.put(static_cast<char>(c ^ 0x5A));
    return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "make-tree") return make_tree(args[1], std::stoi(args[2]));
        if (args.size() == 3 && args[0] == "mutate") return mutate(args[1], static_cast<unsigned>(std::stoul(args[2])));
        if (args.size() == 3 && args[0] == "big-file") return big_file(args[1], std::stol(args[2]));
        if (args.size() == 3 && args[0] == "poke") return poke(args[1], std::stol(args[2]));
        if (args.size() == 4 && args[0] == "sync") return sync(args[1], args[2], args[3]);
        if (args.size() >= 3 && args[0] == "time" && args[1] == "--") return tw::bench::time_command(argv + 3);
    } catch (const std::exception& e) {
        std::cerr << "sync_bench: " << e.what() << '\n';
        return 2;
    }
    std::cerr << "usage: see the comment at the top of bench/sync_bench.cpp\n";
    return 2;
}
