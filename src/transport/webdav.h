#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base_transport.h"

namespace tw {

namespace http {
class Client;
struct Body;
struct Response;
}  // namespace http

// A folder on a WebDAV server (RFC 4918) below the address `url`, over HTTP
// or HTTPS (certificates verified against the system's roots plus an
// SSL_CERT_FILE bundle), with basic or digest authentication.
//
// Paths are "/"-separated and relative to `url`. Listings report entries
// under the listed folder's path as the caller wrote it. Remote names are
// outside input: an href that is not directly below the listed folder, or
// whose name is empty, ".", ".." or holds a NUL, is left out with a warning.
//
// Servers keep their own modification times (whole seconds); this transport
// cannot set them, so set_modified_time does nothing.
//
// Thread-safe: the HTTP client (shared connection cache) is the only shared
// state, swapped under a lock by connect and disconnect.
class WebDavTransport : public BaseTransport {
public:
    WebDavTransport(std::string url, std::string username = {}, std::string password = {}, std::string label = {});
    ~WebDavTransport() override;

    // PROPFIND of the top folder: the address, the credentials and (for
    // HTTPS) the certificate are checked here. Learns which authentication
    // scheme the server asks for, so later requests send it at once.
    void connect() override;
    void disconnect() noexcept override;

    // PROPFIND with Depth 1.
    std::vector<FileInfo> list_dir(const std::string& path) override;
    // One PROPFIND per folder, top-down; honours names removed from `subdirs`.
    void walk(const std::string& path, const WalkVisitor& visit) override;
    void walk_info(const std::string& path, const WalkVisitor& visit) override;
    // PROPFIND with Depth 0.
    FileInfo stat(const std::string& path) override;

    std::string read_file(const std::string& path) override;
    // PUT; missing parent folders are made with MKCOL.
    void write_file(const std::string& path, std::string_view data) override;
    // "rb" streams the GET body; "wb" spools to a temporary file that close()
    // PUTs (destroying the stream unclosed uploads nothing).
    std::unique_ptr<Stream> open_binary(const std::string& path, OpenMode mode = OpenMode::Read) override;
    // PUT straight from the local file.
    bool receive_local_file(const std::string& local_path, const std::string& dst,
                            const ProgressFn& progress) override;

    // MOVE with Overwrite: T (the server deletes the destination first).
    void rename(const std::string& src, const std::string& dst) override;
    // DELETE of a file or an empty folder; a folder that still holds
    // anything is refused (a WebDAV DELETE would take it all).
    void remove(const std::string& path) override;
    // MKCOL, level by level where parents are missing.
    void mkdir(const std::string& path, bool parents = true) override;
    // The MKCOLs of one level from a few threads at once, levels in order.
    void make_folders(const std::vector<std::string>& paths) override;
    std::string checksum(const std::string& path, std::string_view algorithm = "sha256") override;
    double get_modified_time(const std::string& path) override;
    void set_modified_time(const std::string& path, double mtime) override;

    char separator() const noexcept override { return '/'; }
    bool is_remote() const noexcept override { return true; }
    EndpointType kind() const noexcept override { return EndpointType::WEBDAV; }
    std::string label() const override { return label_; }

    std::optional<ConnectionTestResult> test_connection() override;

    // The address of a transport path (a trailing "/" for folders).
    std::string url_of(std::string_view path, bool folder = false) const;

private:
    struct Entry;
    std::shared_ptr<http::Client> client() const;
    http::Response send(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
                        const http::Body* body = nullptr, const ProgressFn& progress = {});
    // The entries of a Depth 1 (or 0) PROPFIND of `path`; the folder itself
    // comes first. Throws NotFoundError when `path` is missing.
    std::vector<Entry> propfind(const std::string& path, int depth, bool folder);
    void walk_impl(const std::string& path, bool with_info, const WalkVisitor& visit);
    void put(const std::string& path, const http::Body& body, const ProgressFn& progress);

    // Constant after construction.
    const std::string url_;        // without trailing "/"
    const std::string base_path_;  // the address's path, decoded, without trailing "/"
    const std::string username_;
    const std::string password_;
    const std::string label_;

    // Guarded by client_mutex_; null while disconnected.
    mutable std::mutex client_mutex_;
    std::shared_ptr<http::Client> client_;
};

}  // namespace tw
