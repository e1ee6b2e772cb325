/*
 * Starts tcp_proxy.py as a child process under /usr/bin/python3 and drives it through two pipes:
 * commands go to its standard input, and one-line answers come back from its standard output. The
 * constructor reads the first answer as the proxy's listening port. cut_after() sends a "cut N"
 * line and waits for "armed". stop() kills and reaps the child, then closes both pipe ends; the
 * destructor and the failed-start path both end there.
 */
#include "tcp_proxy.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tw::test {
namespace {

// Reads one byte at a time up to a newline, which is dropped. At end of file or on a read error it
// returns what it has, so a proxy that died gives an empty or partial line.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

}  // namespace

TcpProxy::TcpProxy(int target_port, int delay_ms, int max_connections) {
    int fds[2];
    int in[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe(in) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("pipe failed");
    }
    // Taken before fork so the child can tell whether its parent already died before the death
    // signal was armed.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent is already gone, PR_SET_PDEATHSIG would never fire, so the child leaves
        // instead of running on as an orphan proxy.
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(in[0]);
        ::close(in[1]);
        // Debian's interpreter: the one on PATH may lack the standard modules.
        ::execl("/usr/bin/python3", "/usr/bin/python3", TW_TCP_PROXY, std::to_string(target_port).c_str(),
                std::to_string(delay_ms).c_str(), std::to_string(max_connections).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    ::close(in[0]);
    // Only the read end of the child's stdout and the write end of its stdin stay open here; the
    // other ends were closed so a dead child shows as end of file.
    answers_ = fds[0];
    commands_ = in[1];
    const std::string line = read_line(answers_);
    // The first line must be the port in digits only; an empty line means the child exited first,
    // for example through _exit(127) after a failed exec.
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
        stop();
        throw std::runtime_error("tcp_proxy.py did not start (is /usr/bin/python3 installed?)");
    }
    port_ = std::stoi(line);
}

TcpProxy::~TcpProxy() { stop(); }

void TcpProxy::stop() noexcept {
    // pid_ becomes -1 after the first call, so a second call kills nothing and only closes
    // whatever descriptors are still open.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    for (int* fd : {&commands_, &answers_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// For example, bytes 5000 sends "cut 5000\n". A short write, a closed pipe (-1 after stop), or any
// reply other than "armed" throws.
void TcpProxy::cut_after(std::size_t bytes) {
    const std::string command = "cut " + std::to_string(bytes) + "\n";
    if (commands_ < 0 || ::write(commands_, command.data(), command.size()) != static_cast<ssize_t>(command.size()) ||
        read_line(answers_) != "armed") {
        throw std::runtime_error("tcp_proxy.py did not take the cut");
    }
}

}  // namespace tw::test
