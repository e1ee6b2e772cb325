/*
 * Runs /usr/bin/python3 with `-c script` followed by the given arguments through posix_spawn,
 * sending the child's standard output and standard error into one pipe. The parent reads that pipe
 * until end of file, then reaps the child and records its exit code. If the spawn fails, the error
 * text goes into `out` and `exit_code` stays -1.
 */
#include "python_runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tw::test {

PythonOutcome run_python(const std::string& script, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);  // tracebacks into the failure text
    // The child closes both original pipe ends after the dup2 steps, so its only writers are
    // descriptors 1 and 2.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    // `storage` owns the argument strings, and `argv` points into them, so it must stay alive
    // until posix_spawn has returned.
    std::vector<std::string> storage = {"/usr/bin/python3", "-c", script};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    PythonOutcome outcome;
    if (rc != 0) {
        ::close(pipe_fds[0]);
        outcome.out = std::strerror(rc);
        return outcome;
    }
    char buffer[4096];
    ssize_t n = 0;
    // The loop stops at end of file or on any read error other than an interrupted call, which it
    // retries.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            outcome.out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports -1.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace tw::test
