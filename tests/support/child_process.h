#pragma once

// Runs a program as a child process the way a user's shell would, without a
// shell in between, and collects what it prints: the command-line and
// reliability tests drive the built program this way.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tw::test {

struct ChildResult {
    int code = -1;  // the exit code, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// This process's environment as "KEY=value" texts, with `overrides` in place
// (an empty value sets the variable to the empty text).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

// Starts argv[0] (looked up in PATH when it holds no slash) with `argv`,
// standard input from /dev/null, in `cwd` (empty: this process's), with the
// environment and `env` in place; collects both output streams until it exits.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      const std::filesystem::path& cwd = {});

// Starts `argv` as run_child does but returns at once; both output streams
// go to the file `log`. Wait for it with wait_child.
pid_t start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::filesystem::path& log);

// Starts `argv` as run_child does but returns at once: standard output goes to
// the file `out`, standard error to `err` (each created or emptied; an empty
// path: nowhere), in `cwd` (empty: this process's).
pid_t start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::filesystem::path& cwd, const std::filesystem::path& out,
                  const std::filesystem::path& err);

// Waits for a child; its exit code, or 128 + the signal that ended it.
int wait_child(pid_t pid);

}  // namespace tw::test
