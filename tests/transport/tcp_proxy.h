#pragma once

// tcp_proxy.py in front of a server on this machine: a delay in each
// direction, and at most `max_connections` connections at once (0: no limit).
// Stopping it ends every connection through it and refuses new ones, which
// to a client is a server that went away; cut_after() does the same at a chosen
// byte of what clients send. Stopped by PID when the object ends.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tw::test {

class TcpProxy {
public:
    TcpProxy(int target_port, int delay_ms, int max_connections = 0);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;
    int port() const noexcept { return port_; }
    // Ends the proxy and waits for it; safe to call twice.
    void stop() noexcept;
    // From now on passes `bytes` more towards the server, over all
    // connections together, then ends every connection and refuses new
    // ones. Returns once the count has begun. Throws when the proxy is gone.
    void cut_after(std::size_t bytes);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int commands_ = -1;  // the proxy's standard input
    int answers_ = -1;   // its standard output
};

}  // namespace tw::test
