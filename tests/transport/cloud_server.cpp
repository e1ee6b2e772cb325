/*
 * Starts child processes for the tests. run_command forks, execs, feeds the child's input from a
 * thread and polls its output and error pipes until both close. ServerProcess starts a
 * long-running server in its own process group with output going to a log file; wait_for polls
 * that log, and stop kills the whole group. ScopedEnv saves an environment variable and restores
 * it on exit. TestCertificates runs openssl three times, in order.
 */
#include "cloud_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tw::test {

namespace {

// Later changes override earlier ones, and names come out sorted. Example: {"HOME=/x", "-LANG"}
// sets HOME and drops LANG. An environ entry without '=' is dropped, and a change with neither '-'
// nor '=' is ignored.
std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const std::string& change : changes) {
        if (change.starts_with("-")) {
            vars.erase(change.substr(1));
        } else if (const auto eq = change.find('='); eq != std::string::npos) {
            vars[change.substr(0, eq)] = change.substr(eq + 1);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The returned pointers alias `texts`, so `texts` must outlive them and stay unmodified. The
// trailing nullptr ends the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// Reads errno at throw time, so it must be called right after the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::string_view input) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = merged_environment(env);
    std::vector<char*> arg_ptrs = pointers(args);
    std::vector<char*> env_ptrs = pointers(envs);

    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the unused pipe ends out of the exec'd program. dup2 clears the flag on the
    // new descriptors 0–2.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    // PR_SET_PDEATHSIG makes the kernel kill the child if this process dies first.
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        // exec returns only on failure. The message goes to the child's standard error pipe, and
        // _exit skips the parent's atexit handlers and stdio buffers.
        const std::string message = std::string("exec failed: ") + std::strerror(errno) + "\n";
        (void)!::write(2, message.data(), message.size());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // Feed the input from a thread so a child writing a lot of output cannot
    // block on us while we block on it.
    std::thread feeder([fd = in_pipe[1], input] {
        // `input` is a view of the caller's data, which stays valid because the thread is joined
        // before returning. SIGPIPE is ignored process-wide, so a child that closes its stdin
        // early makes write fail instead of killing the tests.
        std::string_view rest = input;
        ::signal(SIGPIPE, SIG_IGN);
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });

    CommandResult result;
    // Polling both pipes keeps either one from filling and stalling the child.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    char buffer[65536];
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // A closed descriptor is set to -1, which poll ignores. POLLHUP with no data left
            // makes read return 0, which counts as the end of that pipe.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
    }
    // Joining first also guarantees the input pipe is closed before waiting on the child.
    feeder.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, std::filesystem::path log,
                             const std::vector<std::string>& env)
    : log_(std::move(log)) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = merged_environment(env);
    std::vector<char*> arg_ptrs = pointers(args);
    std::vector<char*> env_ptrs = pointers(envs);
    // Truncating means wait_for sees only this run's output.
    const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        fail("open " + log_.string());
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    // setpgid(0, 0) makes the child a group leader whose group id equals pid_, so kill(-pid_)
    // reaches everything it starts.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard input comes from /dev/null, so the server never waits on the test's terminal.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        const std::string message = std::string("exec failed: ") + std::strerror(errno) + "\n";
        (void)!::write(2, message.data(), message.size());
        ::_exit(127);
    }
    ::close(log_fd);
}

ServerProcess::~ServerProcess() {
    stop();
}

std::string ServerProcess::log_text() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rereads the whole log every 20 ms. Example: the pattern "port (\\d+)" on "listening on port
// 4568" returns "4568"; a pattern with no groups returns the whole match. A server that has
// already exited is reaped here, and pid_ becomes -1 so stop does nothing afterwards.
std::string ServerProcess::wait_for(const std::regex& pattern, double limit_sec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_sec);
    for (;;) {
        const std::string text = log_text();
        std::smatch match;
        if (std::regex_search(text, match, pattern)) {
            return match.size() > 1 ? match[1].str() : match[0].str();
        }
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("server ended before it was ready:\n" + text);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("server not ready in time:\n" + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Sends SIGTERM to the group, then checks up to 250 times at 20 ms intervals, about 5 seconds.
// After that it sends SIGKILL and waits without a time limit. Setting pid_ to -1 makes a second
// call return at once.
void ServerProcess::stop() noexcept {
    if (pid_ <= 0) {
        return;
    }
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL);  // whatever it started
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// `saved_` stays empty when the variable was unset, so the destructor then removes it again.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        saved_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// Each step depends on the files of the one before it: a self-signed CA, then the server key and
// request, then the CA's signature. Every certificate is valid for two days. A failing step throws
// with openssl's standard error.
TestCertificates::TestCertificates() {
    const std::string d = dir_.str();
    auto must = [](const CommandResult& r, const std::string& what) {
        if (r.exit_code != 0) {
            throw std::runtime_error(what + " failed: " + r.err);
        }
    };
    must(run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=Tarnwick test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"}),
         "making the test CA");
    must(run_command({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                      d + "/server.key", "-out", d + "/server.csr"}),
         "making the server key");
    // The temporary stream is flushed and closed at the end of this statement, before the signing
    // step reads the file.
    std::ofstream(d + "/san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
    must(run_command({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                      d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/san.ext", "-out",
                      d + "/server.pem"}),
         "signing the server certificate");
}

// The folder comes from the TW_CLOUD_TEST_DIR macro.
std::filesystem::path cloud_test_dir() {
    return TW_CLOUD_TEST_DIR;
}

std::filesystem::path s3rver_program() {
    return TW_S3RVER_PROGRAM;
}

}  // namespace tw::test
