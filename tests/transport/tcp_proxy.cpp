#include "tcp_proxy.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tw::test {

TcpProxy::TcpProxy(int target_port, int delay_ms, int max_connections) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // Debian's interpreter: the one on PATH may lack the standard modules.
        ::execl("/usr/bin/python3", "/usr/bin/python3", TW_TCP_PROXY, std::to_string(target_port).c_str(),
                std::to_string(delay_ms).c_str(), std::to_string(max_connections).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(fds[0]);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("tcp_proxy.py did not start (is /usr/bin/python3 installed?)");
    }
    port_ = std::stoi(line);
}

TcpProxy::~TcpProxy() { stop(); }

void TcpProxy::stop() noexcept {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace tw::test
