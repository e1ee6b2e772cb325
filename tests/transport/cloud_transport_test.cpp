// The transport contract suite for the S3, rclone and WebDAV transports, each
// against its real server.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "conformance.h"
#include "rclone_harness.h"
#include "s3_server.h"
#include "temp_dir.h"
#include "transport/rclone.h"
#include "transport/s3.h"
#include "transport/webdav.h"
#include "webdav_server.h"

namespace tw::test {
namespace {

// "http://127.0.0.1:PORT/rest" → its port, or the same address with another.
int port_of(const std::string& url) {
    const std::size_t colon = url.find(':', url.find("//"));
    return std::stoi(url.substr(colon + 1));
}
std::string with_port(const std::string& url, int port) {
    const std::size_t colon = url.find(':', url.find("//"));
    const std::size_t end = url.find('/', colon);
    return url.substr(0, colon + 1) + std::to_string(port) + (end == std::string::npos ? "" : url.substr(end));
}

// Every request of the suite also passes the independent signature check.
class S3Target : public ConformanceTarget {
public:
    S3Target() : bucket_(s3_server().new_bucket()), failures_before_(s3_server().signature_record().failures.size()) {}
    ~S3Target() override {
        const auto failures = s3_server().signature_record().failures;
        for (std::size_t i = failures_before_; i < failures.size(); ++i) {
            ADD_FAILURE() << "signature check: " << failures[i];
        }
    }
    std::unique_ptr<BaseTransport> connect() override {
        // Under a prefix with a space, so that listings with a prefix and
        // every key's encoding take part in every test.
        auto transport = std::make_unique<S3Transport>(s3_server().settings(bucket_, "backup root/"));
        transport->connect();
        return transport;
    }
    std::string fresh_base() override { return "base" + std::to_string(next_++); }
    std::optional<int> server_port() override { return port_of(s3_server().endpoint()); }
    std::unique_ptr<BaseTransport> connect_through(int port) override {
        S3Settings settings = s3_server().settings(bucket_, "backup root/");
        settings.endpoint_url = with_port(s3_server().endpoint(), port);
        auto transport = std::make_unique<S3Transport>(settings);
        transport->connect();
        return transport;
    }

private:
    std::string bucket_;
    std::size_t failures_before_;
    int next_ = 0;
};

ConformanceCase s3_case() {
    TransportTraits traits;
    traits.keeps_mtime = false;
    traits.rename_replaces = true;
    traits.has_directories = false;
    traits.double_quotes_in_names = true;
    return {"S3", traits, [] { return std::make_unique<S3Target>(); }};
}

// The real rclone program on a local-type remote, rooted at the remote's top
// as the factory roots it, so the suite's paths are absolute folder paths.
class RcloneTarget : public ConformanceTarget {
public:
    RcloneTarget() { rclone_harness(); }
    std::unique_ptr<BaseTransport> connect() override {
        auto transport = std::make_unique<RcloneTransport>("local1", "/");
        transport->connect();
        return transport;
    }
    std::string fresh_base() override {
        const std::filesystem::path base = dir_.path() / ("remote base " + std::to_string(next_++));
        std::filesystem::create_directories(base);
        return base.string();
    }
    // The local-type remote has no server; the same program on a WebDAV
    // remote, named inline, has one.
    std::optional<int> server_port() override { return port_of(webdav_server().url()); }
    std::unique_ptr<BaseTransport> connect_through(int port) override {
        const CommandResult obscured = run_command({"rclone", "obscure", WebDavServer::PASSWORD});
        if (obscured.exit_code != 0) {
            throw std::runtime_error("rclone obscure failed: " + obscured.err);
        }
        std::string pass = obscured.out;
        while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) {
            pass.pop_back();
        }
        const std::string remote = ":webdav,url='" + with_port(webdav_server().url(), port) + "',user='" +
                                   WebDavServer::USER + "',pass='" + pass + "'";
        auto transport = std::make_unique<RcloneTransport>(remote, "/");
        transport->connect();
        return transport;
    }

private:
    TempDir dir_;
    int next_ = 0;
};

ConformanceCase rclone_case() {
    TransportTraits traits;
    traits.keeps_mtime = false;
    traits.rename_replaces = true;  // moveto
    traits.has_directories = true;  // a local-type remote keeps real folders
    traits.double_quotes_in_names = true;
    return {"Rclone", traits, [] { return std::make_unique<RcloneTarget>(); }};
}

// `rclone serve webdav` with basic authentication; the transport's address
// is a folder below the server's top, with a space in its name.
class WebDavTarget : public ConformanceTarget {
public:
    WebDavTarget() : url_(webdav_server().new_folder("dav folder").second) {}
    std::unique_ptr<BaseTransport> connect() override {
        auto transport = std::make_unique<WebDavTransport>(url_, WebDavServer::USER, WebDavServer::PASSWORD);
        transport->connect();
        return transport;
    }
    std::string fresh_base() override {
        const std::string base = "base" + std::to_string(next_++);
        auto t = connect();
        t->mkdir(base);
        return base;
    }
    std::optional<int> server_port() override { return port_of(url_); }
    std::unique_ptr<BaseTransport> connect_through(int port) override {
        auto transport =
            std::make_unique<WebDavTransport>(with_port(url_, port), WebDavServer::USER, WebDavServer::PASSWORD);
        transport->connect();
        return transport;
    }

private:
    std::string url_;
    int next_ = 0;
};

ConformanceCase webdav_case() {
    TransportTraits traits;
    traits.keeps_mtime = false;
    traits.rename_replaces = true;  // MOVE with Overwrite: T
    traits.has_directories = true;
    traits.double_quotes_in_names = true;
    return {"WebDAV", traits, [] { return std::make_unique<WebDavTarget>(); }};
}

TW_INSTANTIATE_TRANSPORT_CONFORMANCE(Cloud, s3_case(), rclone_case(), webdav_case());

}  // namespace
}  // namespace tw::test
