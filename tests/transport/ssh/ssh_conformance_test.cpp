// The transport contract suite against real OpenSSH servers: one with a full
// shell, one that refuses every shell command (so each shell step takes its
// SFTP way), and one whose SFTP server refuses posix-rename (so renames go
// through `mv -f`).
#include <filesystem>

#include "conformance.h"
#include "sshd_harness.h"
#include "transport/ssh/ssh_transport.h"

namespace tw::test {
namespace {

class SshTarget : public ConformanceTarget {
public:
    explicit SshTarget(SshServerOptions options) : server_(std::move(options)) {}
    std::unique_ptr<BaseTransport> connect() override {
        auto transport = std::make_unique<SSHTransport>(server_.connection());
        transport->connect();
        return transport;
    }
    std::string fresh_base() override {
        const std::filesystem::path base = server_.dir() / ("base" + std::to_string(next_++));
        std::filesystem::create_directory(base);
        return base.string();
    }
    std::optional<int> server_port() override { return server_.port(); }
    std::unique_ptr<BaseTransport> connect_through(int port) override {
        SSHConnection connection = server_.connection();
        connection.port = port;
        auto transport = std::make_unique<SSHTransport>(connection);
        transport->connect();
        return transport;
    }

private:
    SshServer server_;
    int next_ = 0;
};

ConformanceCase ssh_case(std::string name, SshServerOptions options) {
    TransportTraits traits;
    traits.keeps_mtime = true;
    traits.mtime_tolerance = 1.0;  // SFTP carries whole seconds
    traits.rename_replaces = true;
    traits.has_directories = true;
    traits.double_quotes_in_names = true;
    return {std::move(name), traits, [options] { return std::make_unique<SshTarget>(options); }};
}

SshServerOptions sftp_only() {
    SshServerOptions o;
    o.sftp_only = true;
    return o;
}

SshServerOptions without_posix_rename() {
    SshServerOptions o;
    o.denied_sftp_requests = "posix-rename";
    return o;
}

TW_INSTANTIATE_TRANSPORT_CONFORMANCE(OpenSsh, ssh_case("Shell", {}), ssh_case("SftpOnly", sftp_only()),
                                     ssh_case("NoPosixRename", without_posix_rename()));

}  // namespace
}  // namespace tw::test
