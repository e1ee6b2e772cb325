// Uploads to an S3-compatible server the way a profile run does, for the
// side-by-side benchmark with rclone (bench/cloud_vs_rclone.sh), and times
// any command as a whole process so both tools are measured alike.
//
//   cloud_bench make-files DIR COUNT MIN_KIB MAX_KIB   COUNT files of random bytes
//   cloud_bench big-file PATH MIB                       one file of MIB mebibytes
//   cloud_bench s3-sync SRC ENDPOINT BUCKET KEY         one engine run, one way, from
//                                                       SRC to the bucket (key = secret)
//   cloud_bench s3-put SRC ENDPOINT BUCKET KEY          the transport alone: every file of
//                                                       SRC uploaded by 4 threads, no engine
//   cloud_bench time -- COMMAND [ARG...]                "wall_s maxrss_kib" of the command
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/sync_engine.h"
#include "transport/s3.h"
#include "utils/log.h"

#include "time_command.h"

namespace fs = std::filesystem;

namespace {

// The loop stops at the last whole 8-byte word, so only a size that is a multiple of 8 gets every
// byte from the generator. Both callers pass multiples of 1024, so no byte stays zero.
std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    return data;
}

// Opening with trunc means a rerun over an existing file replaces its bytes instead of leaving an
// older, longer tail.
void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The fixed seed 42 makes the same arguments produce the same tree byte for byte, so both tools
// upload identical data. Files rotate through 20 folders by i % 20, so file 25 lands in dir5.
int make_files(const fs::path& root, int count, int min_kib, int max_kib) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < count; ++i) {
        const fs::path dir = root / ("dir" + std::to_string(i % 20));
        fs::create_directories(dir);
        // The size is drawn from the inclusive range [MIN_KIB, MAX_KIB]. With 4 and 64, rng() % 61
        // gives 0..60, so each file is 4..64 KiB.
        const auto kib = static_cast<std::size_t>(min_kib + static_cast<int>(rng() % (max_kib - min_kib + 1)));
        write_file(dir / ("file_" + std::to_string(i) + ".bin"), random_bytes(rng, kib * 1024));
    }
    return 0;
}

// Seed 7 with one 1 MiB block (1 << 20 = 1048576 bytes) per loop holds memory at a single block,
// however many mebibytes are asked for.
int big_file(const fs::path& path, long mib) {
    std::mt19937_64 rng(7);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (long i = 0; i < mib; ++i) {
        const std::string block = random_bytes(rng, 1 << 20);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return 0;
}

// Builds a one-way profile with a single S3 target, the way a saved profile would be run. The one
// KEY argument serves as both the access key and the secret key, and the region is fixed.
int s3_sync(const std::string& src, const std::string& endpoint, const std::string& bucket, const std::string& key) {
    tw::SyncProfile profile;
    profile.name = "cloud bench";
    profile.id = "cloud-bench-" + bucket;
    profile.sync_mode = tw::SyncMode::ONE_WAY;
    profile.source.path = src;
    tw::SyncEndpoint target;
    target.type = tw::EndpointType::S3;
    target.cloud_config = {{"bucket", bucket}, {"region", "us-east-1"}, {"endpoint_url", endpoint},
                           {"access_key", key},  {"secret_key", key}};
    profile.targets.push_back(target);
    profile.versioning_enabled = false;
    // Engine logging goes to stderr only when CLOUD_BENCH_LOG is set, so a plain timed run carries
    // no debug output.
    if (std::getenv("CLOUD_BENCH_LOG") != nullptr) {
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
    // The summary goes to stderr. The exit status is 0 only when overall_status() is exactly
    // "success".
    std::cerr << "status " << result.overall_status() << " copied " << result.total_copied() << " errors "
              << result.total_errors() << " bytes " << result.total_bytes() << '\n';
    return result.overall_status() == "success" ? 0 : 1;
}

// A single transport, connected once before any thread starts, is shared by every worker.
int s3_put(const std::string& src, const std::string& endpoint, const std::string& bucket, const std::string& key) {
    tw::S3Settings settings;
    settings.bucket = bucket;
    settings.region = "us-east-1";
    settings.endpoint_url = endpoint;
    settings.access_key = key;
    settings.secret_key = key;
    tw::S3Transport transport(settings);
    transport.connect();
    std::vector<fs::path> files;
    // The whole file list is collected before the workers start, so they only index a vector that
    // no longer changes.
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    // next is a shared cursor. Each worker claims an index with next++, so every index reaches
    // exactly one worker, and a worker leaves once its claim passes the end.
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < tw::MAX_WORKERS_PER_TARGET; ++w) {
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < files.size(); i = next++) {
                    try {
                        // The object key is the path relative to SRC, so SRC/dir3/file_3.bin is
                        // stored as dir3/file_3.bin. A failing file is printed and counted, and
                        // the worker goes on to the next one.
                        transport.receive_local_file(files[i].string(), fs::relative(files[i], src).string(), {});
                    } catch (const std::exception& e) {
                        std::cerr << e.what() << '\n';
                        ++failures;
                    }
                }
            });
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

// A failed std::stoi or std::stol conversion lands in the catch and exits with 2, the same status
// as the usage error. For time, argv + 3 is the command after "--", and argv stays null-terminated
// up to its end.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 5 && args[0] == "make-files")
            return make_files(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]));
        if (args.size() == 3 && args[0] == "big-file") return big_file(args[1], std::stol(args[2]));
        if (args.size() == 5 && args[0] == "s3-sync") return s3_sync(args[1], args[2], args[3], args[4]);
        if (args.size() == 5 && args[0] == "s3-put") return s3_put(args[1], args[2], args[3], args[4]);
        if (args.size() >= 3 && args[0] == "time" && args[1] == "--") return tw::bench::time_command(argv + 3);
    } catch (const std::exception& e) {
        std::cerr << "cloud_bench: " << e.what() << '\n';
        return 2;
    }
    std::cerr << "usage: see the comment at the top of bench/cloud_bench.cpp\n";
    return 2;
}
