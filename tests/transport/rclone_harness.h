#pragma once

// The real rclone program for the rclone transport tests: a configuration
// file of our own in a temp folder (RCLONE_CONFIG points every child at it)
// with the local-type remote "local1", whose paths are "local1:/abs/path".

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace tw::test {

class RcloneHarness {
public:
    RcloneHarness();
    const std::filesystem::path& config() const noexcept { return config_; }
    // A wrapper program that runs the real rclone for every command except
    // `failing`, which reads its standard input to the end and then fails
    // with rclone's exit code 1 and an error line: a remote that refuses one
    // operation.
    std::filesystem::path failing_wrapper(const std::string& failing);
    // A wrapper that answers `command` with `output` (exit 0) instead of
    // running rclone: a remote that lists names of its own choosing.
    std::filesystem::path answering_wrapper(const std::string& command, const std::string& output);

private:
    TempDir dir_;
    std::filesystem::path config_;
    int wrappers_ = 0;
};

// The process's harness, set up on first use.
RcloneHarness& rclone_harness();

}  // namespace tw::test
