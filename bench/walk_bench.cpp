// How fast the local transport scans a large tree, and how much memory the
// scan's records hold per file when kept the way the engine keeps them.
//
//   walk_bench [--files N] [--runs R]   build a tree of N files (default
//                                       100000) in a temp folder, measure,
//                                       remove it
//   walk_bench --dir DIR [--runs R]     measure an existing tree
//   walk_bench --build DIR [--files N]  only build the tree (for walk_vs_find.sh)
//   walk_bench --walk DIR               one scan keeping every record; prints
//                                       the count (the timed side of walk_vs_find.sh)
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "transport/local.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The index into this list is the area: build_tree takes it as leaf / 100, so exactly ten entries
// are needed for the 1000 leaves, and file_name gives areas 1, 2 and 3 their own name patterns.
// The last entry puts multibyte UTF-8 into every path of area 9.
constexpr std::array<const char*, 10> AREAS = {"Documents", "Photos",  "Projects", "Music",  "Downloads",
                                               "Work",      "Archive", "Desktop",  "Videos", "바탕 화면"};
// Picked both at random and by leaf index modulo WORDS.size(), so changing its length renames the
// folders as well as the files.
constexpr std::array<const char*, 24> WORDS = {
    "alpha",   "budget",  "client", "draft",  "export",  "final", "garden", "holiday",
    "invoice", "journal", "kernel", "launch", "meeting", "notes", "orbit",  "plan",
    "quarter", "review",  "sample", "travel", "update",  "weekly", "회의록", "견적서"};
constexpr std::array<const char*, 12> EXTENSIONS = {".txt", ".pdf", ".docx", ".xlsx", ".jpg", ".png",
                                                    ".cpp", ".h",   ".json", ".md",   ".mp3", ".zip"};

// Defaults apply when a flag is absent; the mode stays Full unless --dir, --build or --walk is
// given, and when several are given the last one wins.
struct Options {
    std::size_t files = 100000;
    int runs = 5;
    std::string dir;
    enum class Mode { Full, Measure, Build, Walk } mode = Mode::Full;
};

[[noreturn]] void usage() {
    std::fputs("usage: walk_bench [--files N] [--runs R] | --dir DIR [--runs R] | --build DIR [--files N] | "
               "--walk DIR\n",
               stderr);
    std::exit(2);
}

// Every flag takes exactly one value. A flag given as the last argument, or any unknown flag, ends
// the process through usage() with exit code 2. A non-numeric count makes stoul or stoi throw, and
// nothing in main catches that exception.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const std::string value = argv[++i];
        if (arg == "--files") {
            o.files = std::stoul(value);
        } else if (arg == "--runs") {
            // Clamped to at least 1 so that measure always has a timing to take the median from;
            // for example, --runs 0 runs once.
            o.runs = std::max(1, std::stoi(value));
        } else if (arg == "--dir") {
            o.dir = value;
            o.mode = Options::Mode::Measure;
        } else if (arg == "--build") {
            o.dir = value;
            o.mode = Options::Mode::Build;
        } else if (arg == "--walk") {
            o.dir = value;
            o.mode = Options::Mode::Walk;
        } else {
            usage();
        }
    }
    return o;
}

// A name of the kind people's folders are full of, by area.
std::string file_name(std::size_t area, std::size_t index, std::mt19937& rng) {
    const auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
    // Every pattern includes the running index, which counts files across the whole tree, so no
    // two names collide. Areas 0 and 4–9 use the default pattern. The order in which the rng calls
    // within one format call are evaluated is unspecified, so the exact names may differ between
    // compilers.
    switch (area) {
    case 1:
        return fmt::format("IMG_20{:02}{:02}{:02}_{:06}.jpg", 15 + rng() % 10, 1 + rng() % 12, 1 + rng() % 28,
                           index);
    case 2:
        return fmt::format("{}_{}_{}{}", pick(WORDS), pick(WORDS), index, rng() % 2 ? ".cpp" : ".h");
    case 3:
        return fmt::format("{:02} - {} {} ({}).mp3", 1 + index % 20, pick(WORDS), pick(WORDS), index);
    default:
        return fmt::format("{} {} {} (v{}){}", pick(WORDS), pick(WORDS), index, rng() % 9, pick(EXTENSIONS));
    }
}

// 10 areas x 10 folders x 10 subfolders; files spread over the 1000 leaves.
// Sizes are set with ftruncate, so the tree costs inodes, not disk blocks.
std::size_t build_tree(const fs::path& root, std::size_t files) {
    std::mt19937 rng(20240601);
    std::size_t made = 0;
    std::size_t folders = 0;
    // Always 1000 folders, even when there are fewer files than that; leaves left without a file
    // stay empty.
    constexpr std::size_t LEAVES = 1000;
    for (std::size_t leaf = 0; leaf < LEAVES; ++leaf) {
        const std::size_t area = leaf / 100;
        // Example, leaf 123: area 1 gives Photos; 123 / 10 = 12 gives "meeting 2016"; (123 * 7) %
        // 24 = 21 and 123 % 10 = 3 give "weekly_03".
        const fs::path dir = root / AREAS[area] / fmt::format("{} {}", WORDS[(leaf / 10) % WORDS.size()], 2014 + (leaf / 10) % 10) /
                             fmt::format("{}_{:02}", WORDS[(leaf * 7) % WORDS.size()], leaf % 10);
        fs::create_directories(dir);
        ++folders;
        // The first files % 1000 leaves take one extra file. With 1500 files, leaves 0–499 get 2
        // and the rest get 1; with 100000 files, every leaf gets 100.
        const std::size_t here = files / LEAVES + (leaf < files % LEAVES ? 1 : 0);
        for (std::size_t i = 0; i < here; ++i) {
            const fs::path path = dir / file_name(area, made, rng);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // A file that cannot be created ends the build with exit code 1. A failed ftruncate is
            // only reported, and the file stays at size 0 from O_TRUNC.
            if (fd < 0) {
                std::perror(path.c_str());
                std::exit(1);
            }
            // Log-uniform sizes from a few bytes to some megabytes.
            const auto size = static_cast<off_t>(std::exp2(std::uniform_real_distribution<double>(2, 24)(rng)));
            if (::ftruncate(fd, size) != 0) {
                std::perror(path.c_str());
            }
            ::close(fd);
            ++made;
        }
    }
    return folders;
}

// Moves each step's records into one vector, so every FileInfo stays alive at once, the way the
// engine keeps them. The callback returns true at every step.
std::vector<tw::FileInfo> scan(tw::LocalTransport& transport, const std::string& dir) {
    std::vector<tw::FileInfo> all;
    transport.walk_info(dir, [&](tw::WalkStep& step) {
        std::move(step.files.begin(), step.files.end(), std::back_inserter(all));
        return true;
    });
    return all;
}

// In glibc's mallinfo2, uordblks counts bytes allocated from the arenas and hblkhd counts bytes in
// mmapped blocks, so large allocations are included.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void measure(const std::string& dir, int runs) {
    tw::LocalTransport transport;
    // The result is discarded; only the timed runs below are counted.
    scan(transport, dir);  // warm the kernel's caches as find's warm-up run would

    std::vector<double> millis;
    std::size_t count = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        const std::vector<tw::FileInfo> all = scan(transport, dir);
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        count = all.size();
    }
    std::sort(millis.begin(), millis.end());
    // The middle element of the sorted timings; with an even count it takes the upper one, e.g.
    // index 2 of 4.
    const double median = millis[millis.size() / 2];
    fmt::print("walk_info: {} files, median {:.1f} ms, min {:.1f} ms, max {:.1f} ms over {} runs ({:.0f} files/s)\n",
               count, median, millis.front(), millis.back(), runs, count / (median / 1000.0));
    if (transport.scan_skipped_count() != 0) {
        fmt::print("skipped (unreadable): {}\n", transport.scan_skipped_count());
    }

    ::malloc_trim(0);
    const std::size_t before = heap_in_use();
    std::vector<tw::FileInfo> all = scan(transport, dir);
    const std::size_t after = heap_in_use();
    // An empty tree prints no memory line, which also avoids dividing by n = 0.
    if (all.empty()) {
        return;
    }
    const double n = static_cast<double>(all.size());
    std::size_t payload = 0;
    std::size_t path_bytes = 0;
    std::size_t name_bytes = 0;
    for (const tw::FileInfo& f : all) {
        payload += f.heap_bytes();
        path_bytes += f.path().size();
        name_bytes += f.relative_path().size();
    }
    // Uses the capacity rather than the size, so the growth slack of the vector counts as memory
    // held per file.
    const double vector_bytes = static_cast<double>(all.capacity() * sizeof(tw::FileInfo));
    const double measured = static_cast<double>(after - before);
    fmt::print("memory per file: {} B record (sizeof FileInfo) + {:.1f} B vector slack + {:.1f} B heap text "
               "(heap_bytes {:.1f} B payload + malloc overhead) = {:.1f} B measured by mallinfo2\n",
               sizeof(tw::FileInfo), vector_bytes / n - sizeof(tw::FileInfo), (measured - vector_bytes) / n,
               payload / n, measured / n);
    // The last figure divides the bytes held per file by the path bytes per file; e.g. 300 B held
    // for an average path of 100 B prints 3.00.
    fmt::print("average path {:.1f} B, name {:.1f} B; held per file / path bytes = {:.2f}\n", path_bytes / n,
               name_bytes / n, measured / n / (path_bytes / n));
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    switch (options.mode) {
    case Options::Mode::Build: {
        const auto start = Clock::now();
        const std::size_t folders = build_tree(options.dir, options.files);
        fmt::print("built {} files in {} leaf folders under {} in {:.1f} s\n", options.files, folders, options.dir,
                   std::chrono::duration<double>(Clock::now() - start).count());
        return 0;
    }
    case Options::Mode::Walk: {
        tw::LocalTransport transport;
        fmt::print("{}\n", scan(transport, options.dir).size());
        return 0;
    }
    case Options::Mode::Measure:
        measure(options.dir, options.runs);
        return 0;
    case Options::Mode::Full: {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
        // passed to it.
        std::string templ = (fs::temp_directory_path() / "walk-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        const auto start = Clock::now();
        const std::size_t folders = build_tree(templ, options.files);
        fmt::print("tree: {} files in {} leaf folders under {} (built in {:.1f} s)\n", options.files, folders, templ,
                   std::chrono::duration<double>(Clock::now() - start).count());
        measure(templ, options.runs);
        std::error_code ec;
        // Errors during removal go into ec and are not reported, so a partly removed tree still
        // ends with exit code 0.
        fs::remove_all(templ, ec);
        return 0;
    }
    }
    // Reached only for a mode value outside the four enumerators, since every case above returns.
    return 0;
}
