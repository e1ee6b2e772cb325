#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/ssh_connection.h"
#include "models/sync_endpoint.h"
#include "transport/base_transport.h"

namespace tw {

// What each remote kind is built from, read and checked from an endpoint's
// `cloud_config` (secrets are already plain text in memory). Every reader
// throws InvalidArgumentError with the user-facing text when a required value
// is missing or malformed.
struct S3Settings {
    std::string bucket;
    std::string prefix;
    std::string region;
    std::optional<std::string> endpoint_url;
    std::optional<std::string> access_key;
    std::optional<std::string> secret_key;
};
struct RcloneSettings {
    std::string remote;
    std::string path;
    std::string rclone_exe;
};
struct WebDavSettings {
    std::string url;
    std::string username;
    std::string password;
};
struct FtpSettings {
    std::string host;
    int port = 21;
    std::string username;
    std::string password;
    bool tls = false;
};

S3Settings s3_settings(const SyncEndpoint& endpoint);
RcloneSettings rclone_settings(const SyncEndpoint& endpoint);
WebDavSettings webdav_settings(const SyncEndpoint& endpoint);
FtpSettings ftp_settings(const SyncEndpoint& endpoint);

// Turns an endpoint into an unconnected transport of its kind, and keeps the
// process-wide registry of saved SSH connections (an SSH endpoint names its
// connection only by id). Class-level only; thread-safe: registration and
// lookup each take the registry lock.
class TransportFactory {
public:
    TransportFactory() = delete;

    // Adds or replaces by id; entries are never removed while the process lives.
    static void register_ssh_connection(const SSHConnection& connection);
    static void register_ssh_connections(const std::vector<SSHConnection>& connections);
    static std::optional<SSHConnection> get_ssh_connection(std::string_view id);

    // The label is the caller's when not empty, else the endpoint's display
    // name ("Local:" + path for local folders). Throws InvalidArgumentError
    // with the user-facing text for a missing required setting, and for a
    // kind whose transport this build does not contain.
    static std::unique_ptr<BaseTransport> create(const SyncEndpoint& endpoint, std::string_view label = {});
    // The machine's own file system, for files the program keeps itself
    // (versions, conflict copies, restores into a folder); with a `root`,
    // no write below it passes through a link.
    static std::unique_ptr<BaseTransport> local(std::string label = "Local", std::string root = {});

    // Empties the registry (tests).
    static void reset();
};

}  // namespace tw
