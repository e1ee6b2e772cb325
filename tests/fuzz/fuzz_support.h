#pragma once

// Shared by the fuzz targets: how an input is cut into the pieces a target
// feeds its parser, and how a broken promise of a parser is reported.
//
// Every target defines LLVMFuzzerTestOneInput. Built with TW_FUZZ it is a
// libFuzzer program; otherwise replay_main.cpp feeds it the committed corpus.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "utils/log.h"

namespace tw::fuzz {

// The first byte picks what a target does with the rest (a parser, flags);
// an empty input picks 0 and leaves nothing.
struct Input {
    unsigned selector = 0;
    std::string_view rest;
};

inline Input split_selector(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return {};
    }
    return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// `text` cut at every `separator`; the last piece runs to the end.
inline std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto end = text.find(separator);
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(end + 1);
    }
}

// The parsers log what they skip; thousands of runs a second must not.
inline void quiet_logs() {
    static const bool done = (log::set_level(spdlog::level::off), true);
    (void)done;
}

// A folder of this process for the targets that read files (configuration,
// imports), in memory where /dev/shm exists so that the stores' forced writes
// cost little. APPDATA points inside it, so the credential store and every
// other per-user file stay there too. Removed when the process ends normally.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        namespace fs = std::filesystem;
        const fs::path top = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path made = top / ("tarnwick-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(made / "appdata");
        ::setenv("APPDATA", (made / "appdata").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (made / "appdata").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return made;
    }();
    return dir;
}

// An empty folder `name` inside scratch_dir(): whatever the previous input
// left there is gone.
inline std::string fresh_dir(std::string_view name) {
    const std::filesystem::path dir = scratch_dir() / name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir.string();
}

inline void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] inline void broken_promise(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: promise broken: %s\n", file, line, condition);
    std::abort();
}

}  // namespace tw::fuzz

// A property the parser promises for every input; aborts (a finding) when not.
#define TW_FUZZ_CHECK(condition)                                          \
    do {                                                                  \
        if (!(condition)) {                                               \
            ::tw::fuzz::broken_promise(#condition, __FILE__, __LINE__);   \
        }                                                                 \
    } while (false)
