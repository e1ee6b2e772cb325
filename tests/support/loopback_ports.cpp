#include "loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tw::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// A new socket bound to a free loopback port; returns the port.
int bind_free_port(int& fd) {
    // Port 0 lets the kernel choose; getsockname then reports which port was bound.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error(std::string("no free port: ") + std::strerror(err));
    }
    return ntohs(addr.sin_port);
}

}  // namespace

int free_loopback_port() {
    int fd = -1;
    const int port = bind_free_port(fd);
    ::close(fd);
    return port;
}

bool loopback_port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    // Succeeds only when something listens; a bound but non-listening socket, as RefusingPort
    // holds, is refused.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// fd_ must stay declared before port_, or its default -1 would overwrite the socket bind_free_port
// stored.
RefusingPort::RefusingPort() : port_(bind_free_port(fd_)) {}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace tw::test
