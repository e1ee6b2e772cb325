/*
 * Starts the test WebDAV servers as child processes and learns their ports from their logs.
 * WebDavServer runs rclone serve webdav on port 0 over a folder in its own temporary directory,
 * with test certificates when TLS is asked for. WebDavFront runs webdav_fronts.py either in front
 * of such a server or on its own. Both block in ServerProcess::wait_for until a startup line
 * appears, then build their URL from the captured port. webdav_server() and webdav_tls_server()
 * each hold one server per process, started on first call.
 */
#include "webdav_server.h"

#include "transport/http_client.h"

namespace tw::test {

// root_ is built from dir_, which relies on dir_ being declared before root_ so it is constructed
// first.
WebDavServer::WebDavServer(bool tls) : root_(dir_.path() / "served") {
    std::filesystem::create_directories(root_);
    // No directory cache: tests also change the served folder directly.
    std::vector<std::string> argv = {"rclone", "serve",    "webdav",   "--addr",    "127.0.0.1:0",
                                     "--user", USER,       "--pass",   PASSWORD,    "--config",
                                     "/dev/null", "--dir-cache-time", "0s"};
    if (tls) {
        certificates_ = std::make_unique<TestCertificates>();
        argv.insert(argv.end(), {"--cert", certificates_->cert_file().string(), "--key",
                                 certificates_->key_file().string()});
    }
    argv.push_back(root_.string());
    server_ = std::make_unique<ServerProcess>(argv, dir_.path() / "webdav.log");
    // Port 0 lets the system choose, so the real port is the number captured from rclone's startup
    // line.
    const std::string port = server_->wait_for(std::regex(R"(Server started on https?://127\.0\.0\.1:(\d+)/)"));
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
}

std::pair<std::filesystem::path, std::string> WebDavServer::new_folder(const std::string& stem) {
    // The counter keeps folders apart on the shared server: the first call with stem "names" gives
    // "names 1", the next "names 2".
    const std::string name = stem + " " + std::to_string(++folders_);
    const std::filesystem::path folder = root_ / name;
    std::filesystem::create_directories(folder);
    // The space and any other special characters in the name are percent-encoded in the URL, which
    // ends with a slash so it names a folder.
    return {folder, url_ + "/" + http::percent_encode(name, false) + "/"};
}

WebDavFront::WebDavFront(const WebDavServer* upstream) {
    std::vector<std::string> argv = {"/usr/bin/python3", (cloud_test_dir() / "webdav_fronts.py").string()};
    if (upstream != nullptr) {
        const std::string port = upstream->url().substr(upstream->url().rfind(':') + 1);
        argv.insert(argv.end(), {"--mode", "digest", "--upstream-port", port, "--upstream-credentials",
                                 std::string(WebDavServer::USER) + ":" + WebDavServer::PASSWORD, "--user",
                                 WebDavServer::USER, "--password", WebDavServer::PASSWORD});
    } else {
        argv.insert(argv.end(), {"--mode", "hostile"});
    }
    process_ = std::make_unique<ServerProcess>(argv, dir_.path() / "front.log");
    url_ = "http://127.0.0.1:" + process_->wait_for(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
}

WebDavServer& webdav_server() {
    // A function-local static is constructed on the first call and then returned on every later
    // call; it is destroyed at process exit.
    static WebDavServer server(false);
    return server;
}

WebDavServer& webdav_tls_server() {
    static WebDavServer server(true);
    return server;
}

}  // namespace tw::test
