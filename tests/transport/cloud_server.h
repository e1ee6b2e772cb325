#pragma once

// Child processes for the cloud transport tests: the servers they talk to
// (s3rver, rclone serve webdav, the signature-checking proxy) and the
// independent clients that check what our transports wrote.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace tw::test {

struct CommandResult {
    int exit_code = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs argv (argv[0] searched on PATH) to its end. `env` entries are
// "NAME=value" to set and "-NAME" to remove, on top of this process's
// environment.
CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          std::string_view input = {});

// A server started by a test: its own process group, output to `log`, and
// killed with its children when the object goes away or the test process dies.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& argv, std::filesystem::path log,
                  const std::vector<std::string>& env = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until the log matches `pattern` and returns its first capture
    // group. Throws, with the log, when the server ends first or has not
    // printed it after `limit_sec` (a start-up limit, not a measurement).
    std::string wait_for(const std::regex& pattern, double limit_sec = 60.0);
    std::string log_text() const;
    pid_t pid() const noexcept { return pid_; }
    // Kills the process group and reaps the server; safe to call twice.
    void stop() noexcept;

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// Sets (or with nullopt removes) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A throwaway CA and a server certificate it signed for localhost,
// 127.0.0.1 and ::1, made with the openssl program.
class TestCertificates {
public:
    TestCertificates();
    std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
    std::filesystem::path cert_file() const { return dir_.path() / "server.pem"; }
    std::filesystem::path key_file() const { return dir_.path() / "server.key"; }

private:
    TempDir dir_;
};

// The folder holding this test's helper scripts.
std::filesystem::path cloud_test_dir();
// s3rver as installed into the build tree by scripts/install-test-servers.sh.
std::filesystem::path s3rver_program();

}  // namespace tw::test
