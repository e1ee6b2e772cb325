/*
 * Sets up the process-wide rclone test environment. The constructor writes a config that defines
 * the local-type remote and exports RCLONE_CONFIG, so every child rclone uses that config. The two
 * wrapper factories write shell scripts into the same temp folder. Each script intercepts one
 * subcommand, matched on the first argument, and hands every other call to the real rclone. The
 * shared counter gives each script and answer file its own name, so any number of wrappers can
 * coexist.
 */
#include "rclone_harness.h"

#include <cstdlib>
#include <fstream>

namespace tw::test {

RcloneHarness::RcloneHarness() : config_(dir_.path() / "rclone.conf") {
    // The temporary stream is flushed and closed at the end of this statement, so the config is
    // complete before any child can read it.
    std::ofstream(config_) << "[local1]\ntype = local\n";
    ::setenv("RCLONE_CONFIG", config_.c_str(), 1);
}

std::filesystem::path RcloneHarness::failing_wrapper(const std::string& failing) {
    const std::filesystem::path path = dir_.path() / ("rclone-failing-" + std::to_string(++wrappers_));
    // The `for last` loop leaves `$last` holding the final argument, the remote path, which the
    // error line then names.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "if [ \"$1\" = \"" << failing << "\" ]; then\n"
                        << "  cat > /dev/null\n"  // take the whole upload first, like a remote refusing at the end
                        << "  for last; do :; done\n"
                        << "  echo \"ERROR : $last: " << failing << " refused by the remote\" >&2\n"
                        << "  exit 1\n"
                        << "fi\n"
                        << "exec rclone \"$@\"\n";
    // owner_all replaces the mode with owner read, write and execute, which the transport needs to
    // run the script as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::filesystem::path RcloneHarness::answering_wrapper(const std::string& command, const std::string& output) {
    const std::string n = std::to_string(++wrappers_);
    const std::filesystem::path answer = dir_.path() / ("answer-" + n);
    // The output goes into its own file and is `cat`-ed back, so its text never becomes part of
    // the script and needs no shell quoting.
    std::ofstream(answer) << output;
    const std::filesystem::path path = dir_.path() / ("rclone-answering-" + n);
    std::ofstream(path) << "#!/bin/sh\n"
                        << "if [ \"$1\" = \"" << command << "\" ]; then\n"
                        << "  cat '" << answer.string() << "'\n"
                        << "  exit 0\n"
                        << "fi\n"
                        << "exec rclone \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

RcloneHarness& rclone_harness() {
    // A function-local static is built once on first call and lives to process exit, so
    // RCLONE_CONFIG stays set for every later test.
    static RcloneHarness harness;
    return harness;
}

}  // namespace tw::test
