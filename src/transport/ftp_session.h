#pragma once

// One FTP control connection driven through libcurl. Kept apart from the
// transport so that the curl handle's life, its callbacks and the reading of
// server replies live in one place.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct FtpSessionConfig {
    std::string host;
    int port = 21;
    std::string username;  // empty: the anonymous user
    std::string password;
    bool tls = false;  // explicit TLS (AUTH TLS) on the control and data channels
    // TLS 1.3 as well as 1.2; for servers that refuse TLS 1.2 (see open()).
    bool allow_tls13 = false;
    long timeout_sec = 30;
};

// One final server reply: "550 No such file or directory."
struct FtpReply {
    int code = 0;
    std::string text;  // the whole reply line, code included
    bool ok() const noexcept { return code >= 100 && code < 400; }
    bool permanent() const noexcept { return code >= 500; }
};

// Receives one piece of a download; return false to abandon the transfer.
using FtpSink = std::function<bool(std::string_view piece)>;
// Fills `buffer` with the next piece of an upload and returns its length,
// 0 at the end.
using FtpSource = std::function<std::size_t(char* buffer, std::size_t size)>;

// The control connection. Everything goes over the one connection opened by
// open(): libcurl's cache keeps it between requests, and the session refuses
// to let libcurl open another, so a connection the server dropped stays
// dropped and every later call fails with ConnectionError until a new session
// is opened. The exceptions are connections closed on our side: one libcurl
// closed because we abandoned a transfer, and one the session closes itself
// after the server refused a transfer (see download()); those are re-opened
// on the next request.
//
// Failures of the network, of TLS or of the connection are thrown as tw
// errors (ConnectionError, TimeoutError) with libcurl's message; negative
// server replies are returned, so that callers can tell permanent refusals
// (5xx) from the rest. An exception thrown by a sink or source is rethrown
// unchanged once libcurl has let go.
//
// Not thread-safe: one caller at a time (the transport serialises).
class FtpSession {
public:
    explicit FtpSession(FtpSessionConfig config);
    ~FtpSession();  // sends QUIT when the connection is alive
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    // Connects and logs in (with TLS: AUTH TLS first, the certificate checked
    // against the trusted roots, which $SSL_CERT_FILE / $SSL_CERT_DIR replace
    // as they do for OpenSSL, and the host name; then PBSZ 0 / PROT P).
    // Throws ConnectionError or TimeoutError.
    void open();
    // Whether a failed open() was the server refusing the TLS version, so
    // that a session with allow_tls13 may succeed.
    static bool is_tls_version_refusal(std::string_view message) noexcept;
    // The login folder the server reported (PWD) when the session opened.
    const std::string& entry_path() const noexcept { return entry_path_; }

    // Each command in turn, each answered even when an earlier one was
    // refused; one reply per command.
    std::vector<FtpReply> commands(const std::vector<std::string>& lines);
    FtpReply command(const std::string& line) { return commands({line}).front(); }
    // Every line the server sent during the last request, multi-line
    // replies' inner lines included (FEAT lists its features that way).
    const std::vector<std::string>& last_reply_lines() const noexcept;

    // RETR of `server_path` in binary mode. Returns the server's refusal, or
    // a reply with code 226 on success. A refusal (here, and of an upload or
    // a listing) ends the control connection: some servers answer the close
    // of the data connection opened for it with a reply nobody asked for,
    // which would put every later reply out of step. `total` (may be null) receives the
    // size the server announced before the data, -1 when it did not.
    FtpReply download(const std::string& server_path, const FtpSink& sink, std::int64_t* total = nullptr);
    // STOR to `server_path` in binary mode of `size` bytes (-1: unknown).
    // `after` (may be empty) are sent on the same request once the server
    // has confirmed the transfer, each answered even when an earlier one was
    // refused; their replies, one per command, go to `after_replies`. A
    // transfer that fails sends none of them.
    FtpReply upload(const std::string& server_path, std::int64_t size, const FtpSource& source,
                    const std::vector<std::string>& after = {}, std::vector<FtpReply>* after_replies = nullptr);
    // A listing command ("MLSD" or "LIST") for the directory `server_dir`;
    // the listing's text goes to `out`.
    FtpReply listing(const std::string& server_dir, std::string_view verb, std::string& out);

    const FtpSessionConfig& config() const noexcept { return config_; }
    // The number of the control connection the next request runs on: 1
    // after open(), more once a transfer we abandoned made libcurl start
    // afresh (and the server forgot the transfer mode).
    std::uint64_t connection_number() const noexcept;

private:
    struct Impl;
    const FtpSessionConfig config_;
    std::string entry_path_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw
