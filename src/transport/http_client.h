#pragma once

// The HTTP layer under the S3 and WebDAV transports: libcurl requests with
// the body from memory or from a range of a file, responses collected or
// streamed, a pull-style download stream, and several requests at once on
// the calling thread. Connections, DNS answers and TLS sessions are shared by
// every request of one client, so a transport's workers reuse each other's
// connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/base_transport.h"
#include "utils/unique_fd.h"

namespace tw::http {

// Every byte except A-Z a-z 0-9 - _ . ~ (and "/" when `keep_slash`) as %XX
// with upper-case hex: the strict form that SigV4 signs and that any server
// decodes back to the same text.
std::string percent_encode(std::string_view text, bool keep_slash);
// %XX sequences decoded; a malformed escape stays as it is.
std::string percent_decode(std::string_view text);

// "Wed, 16 Dec 2026 10:31:12 GMT" (RFC 1123) → epoch seconds.
std::optional<double> parse_http_date(std::string_view text);
// "2026-12-16T10:32:01.000Z" (ISO 8601 in UTC, fraction optional) → epoch seconds.
std::optional<double> parse_iso8601(std::string_view text);

// Where a request's body comes from: `memory`, or `size` bytes of the open
// file `fd` from `offset` (read with pread, so one descriptor may feed
// several requests at once).
struct Body {
    std::string_view memory;
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t size = 0;

    static Body of(std::string_view data) { return Body{data, -1, 0, static_cast<std::int64_t>(data.size())}; }
    static Body of_file(int fd, std::int64_t offset, std::int64_t size) { return Body{{}, fd, offset, size}; }
};

// A local file opened to be sent as a body, open for as long as the object
// lives; its size is the one the file had when opened. Throws the system's
// error for a file that cannot be opened or is a folder, InvalidArgumentError
// for a FIFO, socket or device (never blocking on one).
class LocalFileBody {
public:
    explicit LocalFileBody(const std::string& path);
    Body body() const noexcept { return Body::of_file(fd_.get(), 0, size_); }

private:
    UniqueFd fd_;
    std::int64_t size_ = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<Body> body;
    // Takes the body of a successful response (status below 300) piece by
    // piece instead of Response::body. May throw to stop the transfer.
    std::function<void(std::string_view)> on_data;
    // Bytes of the request body sent so far.
    std::function<void(std::int64_t)> on_sent;
    // The caller signed the request itself: no AWS signing by libcurl.
    bool signed_by_caller = false;
};

struct Response {
    long status = 0;
    std::string reason;  // the final status line's reason phrase
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // First header of that name (any case), or null.
    const std::string* header(std::string_view name) const;
};

struct ClientOptions {
    // "aws:amz:REGION:s3" signs every request with AWS Signature Version 4
    // using username/password as the key pair; empty for none.
    std::string aws_sigv4;
    std::string username;
    std::string password;
    // CURLAUTH_* bits for username/password when not signing; 0 for none.
    unsigned long http_auth = 0;
    long connect_timeout_sec = 30;
    // A transfer that moves no byte for this long fails as timed out.
    long stall_timeout_sec = 120;
};

// Thread-safe: any number of threads may run requests at once; each request
// has its own curl handle, and the connection cache is shared under locks.
// A writing stream that spools the content into a temporary file in the
// system's temporary folder; close() hands the whole file to `upload` as a
// body, and upload errors are raised from close(). Destroying the stream
// unclosed uploads nothing. The temporary file is removed in every case.
std::unique_ptr<Stream> make_spooled_upload(std::function<void(const Body&)> upload);

class Client : public std::enable_shared_from_this<Client> {
public:
    static std::shared_ptr<Client> create(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Changes the authentication schemes of later requests.
    void set_http_auth(unsigned long bits);
    // The schemes the server's last challenge seen by `perform` offered
    // (CURLAUTH_* bits; 0 before any).
    unsigned long offered_auth() const noexcept;

    // Runs one request. Throws for failures below HTTP (connection refused,
    // TLS verification, time-out) with libcurl's message; any HTTP status is
    // returned, never thrown.
    Response perform(const Request& request);

    // Starts a download whose body is then pulled with read(). The answer's
    // status line and headers have arrived when this returns; a status of 300
    // or more is handed, with the whole error body, to `on_error`, which must
    // throw. Reads throw when the transfer fails half-way. The stream keeps
    // the client alive.
    std::unique_ptr<Stream> open_download(Request request, const std::function<void(const Response&)>& on_error);

    // Runs the requests that `next` hands out (nullopt: no more) with up to
    // `parallel` of them in flight, all on the calling thread; `finished` gets
    // each request's position in hand-out order and its response. After each
    // round of network activity `tick` is called (for progress). The first
    // exception — from a transfer, `finished` or `tick` — stops handing out,
    // abandons the transfers in flight and is rethrown.
    void perform_parallel(int parallel, const std::function<std::optional<Request>()>& next,
                          const std::function<void(std::size_t index, Response& response)>& finished,
                          const std::function<void()>& tick);

private:
    explicit Client(ClientOptions options);
    struct Shared;
    struct Transfer;
    friend class DownloadStream;

    const ClientOptions options_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace tw::http
