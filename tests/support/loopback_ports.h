#pragma once

// Ports on 127.0.0.1 for the test servers.

namespace tw::test {

// A port nothing listens on at the moment of asking. Servers that cannot be
// told to pick their own port get one of these; another process may take it
// before the server binds it, so callers try again with a new one when the
// server fails to start.
int free_loopback_port();

// Whether something accepts connections on the port now.
bool loopback_port_accepts(int port);

// A loopback port that refuses every connection for as long as the object
// lives: bound but never listening, so no other server can take the port and
// no client can connect to itself through it (a port merely left free can be
// both, with tests running in parallel).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const noexcept { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tw::test
