#pragma once

// `rclone serve webdav` on 127.0.0.1 with a user and password, serving a
// temp folder that tests also read directly as the independent check. One
// per test process (and one more with TLS), started on first use.

#include <filesystem>
#include <memory>
#include <string>

#include "cloud_server.h"
#include "temp_dir.h"

namespace tw::test {

class WebDavServer {
public:
    static constexpr const char* USER = "tarnwick";
    static constexpr const char* PASSWORD = "p@ss word:1";

    // With `tls`, a throwaway CA signs the server's certificate (for
    // localhost and 127.0.0.1); ca_file() is that CA.
    explicit WebDavServer(bool tls = false);

    // "http(s)://127.0.0.1:PORT"
    std::string url() const { return url_; }
    // The served folder.
    const std::filesystem::path& root() const noexcept { return root_; }
    // A new empty folder below the root, and its address.
    std::pair<std::filesystem::path, std::string> new_folder(const std::string& stem);
    std::filesystem::path ca_file() const { return certificates_->ca_file(); }

private:
    TempDir dir_;
    std::unique_ptr<TestCertificates> certificates_;
    std::filesystem::path root_;
    std::unique_ptr<ServerProcess> server_;
    std::string url_;
    int folders_ = 0;
};

// tests/transport/webdav_fronts.py on 127.0.0.1: with `upstream`, a front
// that asks for digest authentication (same user and password) and passes
// what checks out to that server; without, a server listing hostile names.
class WebDavFront {
public:
    explicit WebDavFront(const WebDavServer* upstream);
    // "http://127.0.0.1:PORT"
    std::string url() const { return url_; }

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    std::string url_;
};

WebDavServer& webdav_server();
WebDavServer& webdav_tls_server();

}  // namespace tw::test
