#pragma once
// fault_proxy.py in front of an S3 test server: it answers chosen requests
// with S3's transient errors (503 SlowDown, 500 InternalError) and forwards
// the rest. Stopped by PID with the object. Not thread-safe.
//
//     S3FaultProxy proxy(upstream_port);
//     proxy.fail("PUT", 2, 503);   // the next two uploads answer 503
//     ... endpoint_url = proxy.endpoint() ...
//     proxy.heal();                // forwards everything again

#include <filesystem>
#include <memory>
#include <string>

#include "cloud_server.h"
#include "temp_dir.h"

namespace tw::reliability::fault {

class S3FaultProxy {
public:
    explicit S3FaultProxy(int upstream_port);
    ~S3FaultProxy();
    S3FaultProxy(const S3FaultProxy&) = delete;
    S3FaultProxy& operator=(const S3FaultProxy&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + port_; }
    // The next `count` requests of `method` ("*": any; -1: every one from
    // now on) answer `status` instead of reaching the server.
    void fail(const std::string& method, int count, int status);
    void heal();
    // Faults answered so far.
    int faults_sent() const;

private:
    test::TempDir dir_;
    std::filesystem::path rules_;
    std::unique_ptr<test::ServerProcess> process_;
    std::string port_;
};

}  // namespace tw::reliability::fault
