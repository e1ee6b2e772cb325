#pragma once

// The built program as the tests that drive it from outside start it: which
// binary, how its output is read, and how one runs in the background. The
// suite that includes this defines TARNWICK_BINARY (the build's program).

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace tw::test {

// The build's program, or the copy TW_TARNWICK_BINARY names: a long run takes
// a copy so that a rebuild meanwhile does not pull the program away under it.
inline std::string tarnwick_program() {
    const char* copy = std::getenv("TW_TARNWICK_BINARY");
    return copy != nullptr && *copy != '\0' ? copy : TARNWICK_BINARY;
}

// The program's command line: the program, then `args`.
inline std::vector<std::string> tarnwick_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{tarnwick_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the program with `args` (no shell between) in `cwd`, with this
// process's environment and `env` in place, and collects both output streams.
inline ChildResult run_tarnwick(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                const std::filesystem::path& cwd = {}) {
    return run_child(tarnwick_argv(args), env, cwd);
}

// Starts it in the background as run_tarnwick would; standard output goes to
// the file `out`, standard error to `err` (nowhere for an empty path).
inline pid_t start_tarnwick(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            const std::filesystem::path& cwd, const std::filesystem::path& out,
                            const std::filesystem::path& err) {
    return start_child(tarnwick_argv(args), env, cwd, out, err);
}

// What the program printed, line by line, without the empty piece after a
// final newline.
inline std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

}  // namespace tw::test
