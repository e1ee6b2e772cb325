#include "transport/ftp_session.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "utils/errors.h"
#include "utils/log.h"

namespace tw {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("transport.ftp");
    return instance;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Pieces of one transfer: large enough that TLS records and system calls stay
// few, small enough that memory stays flat whatever the file size. libcurl
// allocates its buffers afresh for every request, and the C library hands
// blocks this large back to the system when they are freed: set only for the
// transfers that fill them (an upload's buffer is no larger than its file),
// or a run of small files spends a tenth of its time growing and shrinking
// the heap.
constexpr long TRANSFER_BUFFER = 256 * 1024;
constexpr long UPLOAD_BUFFER_MIN = 16 * 1024;  // libcurl's least

constexpr int POLL_BOUND_MS = 5;

bool is_final_reply(std::string_view line) noexcept {
    return line.size() >= 4 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
           line[2] >= '0' && line[2] <= '9' && line[3] == ' ';
}

FtpReply to_reply(std::string_view line) {
    return {(line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'), std::string(line)};
}

// Unreserved characters stay, everything else is %-encoded; "/" separates
// the URL's path segments and stays too.
std::string url_encode_path(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() * 3);
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

int port_of(const sockaddr* address) noexcept {
    if (address->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    }
    if (address->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    return -1;
}

}  // namespace

struct FtpSession::Impl {
    explicit Impl(const FtpSessionConfig& config) : config(config) {
        global_init();
        curl = curl_easy_init();
        multi = curl_multi_init();
        if (curl == nullptr || multi == nullptr) {
            curl_easy_cleanup(curl);
            curl_multi_cleanup(multi);
            throw ConnectionError(fmt::format("FTP 연결 실패 ({}): curl_easy_init failed", config.host));
        }
        std::string host = config.host;
        if (host.find(':') != std::string::npos && host.front() != '[') {
            host = "[" + host + "]";  // an IPv6 literal
        }
        base_url = fmt::format("ftp://{}:{}/", host, config.port);
    }
    ~Impl() {
        // libcurl sends QUIT while it takes the connection down; the
        // connection lives in the multi handle's cache.
        closing = true;
        curl_easy_cleanup(curl);
        curl_multi_cleanup(multi);
    }

    const FtpSessionConfig& config;
    CURL* curl = nullptr;
    CURLM* multi = nullptr;
    std::string base_url;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // The control connection, as the socket callbacks see it.
    curl_socket_t control_fd = CURL_SOCKET_BAD;
    bool connecting = false;         // open() runs: the first connection may be made
    // We closed the connection ourselves (or made libcurl close it by
    // abandoning a transfer): the next request may open another.
    bool reconnect_allowed = false;
    const char* reconnect_reason = "";
    bool lost = false;               // the connection went away under us: no more requests
    bool closed_during_request = false;
    bool closing = false;
    std::string lost_reason;
    std::uint64_t connections = 0;

    // Per request.
    std::vector<std::string> reply_lines;
    std::exception_ptr callback_error;
    bool aborted_by_us = false;
    const FtpSink* sink = nullptr;
    const FtpSource* source = nullptr;
    std::string* text_out = nullptr;
    std::int64_t* total_out = nullptr;

    std::string url_for(const std::string& server_path, bool directory) const {
        std::string url = base_url;
        std::string_view rest = server_path;
        if (!rest.empty() && rest.front() == '/') {
            // URL paths are relative to the login folder; %2F makes them absolute.
            url += "%2F";
            rest.remove_prefix(1);
        }
        url += url_encode_path(rest);
        if (directory && (url.back() != '/')) {
            url += '/';
        }
        return url;
    }

    void set_common_options() {
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never through a proxy from the environment
        if (!config.username.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, config.username.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password.c_str());
        } else if (!config.password.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, "anonymous");
            curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password.c_str());
        }
        if (config.tls) {
            curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
            // TLS 1.2 unless the server will not speak it: over TLS 1.3,
            // libcurl 7.88 loses FTPS downloads that follow an upload on the
            // same session ("transfer closed with 300000 bytes remaining to
            // read" against vsftpd 3.0.3, about every other time, with curl's
            // own tool as well). TLS 1.2 reuses the control connection's
            // session by its id and shows none of it.
            if (!config.allow_tls13) {
                curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                                 static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                     static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
            }
            // OpenSSL lets these two variables replace its default trust
            // store; libcurl uses its own compiled-in paths unless told.
            if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
                curl_easy_setopt(curl, CURLOPT_CAINFO, file);
            }
            if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
                curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
            }
        }
        // Paths go whole into each command, so the server's current folder
        // never matters (and is never changed behind our back).
        curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, config.timeout_sec);
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, config.timeout_sec);
        // A data transfer that stalls for the time-out fails; a long one does not.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, config.timeout_sec);
        // libcurl keeps each passive data address ("127.0.0.1:{port}", a new
        // port per transfer) in its name cache for a minute and walks the
        // whole cache on every lookup: a run of thousands of small files
        // spent a third of its time there. Data connections go to the
        // control connection's own address, and the control connection is
        // made once, so nothing is lost by caching nothing.
        curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        // Kept idle between requests as long as the server allows.
        curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(INT_MAX));
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::on_reply_line);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    }

    std::string lost_message() const {
        return fmt::format(
            "FTP 제어 연결이 끊어졌습니다 ({}:{}): 서버가 연결을 닫았으며 이번 실행에서는 다시 연결하지 않습니다 — {}",
            config.host, config.port, lost_reason);
    }

    // Runs the request set up on the handle. Throws only when the request
    // could not start at all.
    CURLcode perform() {
        if (lost) {
            throw ConnectionError(lost_message());
        }
        reply_lines.clear();
        error_buffer[0] = '\0';
        callback_error = nullptr;
        aborted_by_us = false;
        closed_during_request = false;
        const CURLcode code = drive();
        if (closed_during_request && !connecting) {
            if (aborted_by_us) {
                reconnect_allowed = true;
                reconnect_reason = "중단한 전송 뒤 libcurl이 연결을 닫음";
            } else if (code != CURLE_OK) {
                lost = true;
                if (lost_reason.empty()) {
                    lost_reason = curl_message(code);
                }
            }
        }
        if (code != CURLE_OK && control_fd == CURL_SOCKET_BAD && !connecting && !aborted_by_us) {
            lost = true;
            if (lost_reason.empty()) {
                lost_reason = curl_message(code);
            }
        }
        return code;
    }

    // The request through the multi interface rather than curl_easy_perform:
    // libcurl 7.88 can miss a control reply that arrives while a passive data
    // connection is being set up and then sleeps for its one-second default
    // wait (measured: a 1 s stall on every other transfer). Bounding each
    // wait makes it look again soon; while data flows, the poll returns at
    // once and the bound costs nothing.
    CURLcode drive() {
        CURLMcode added = curl_multi_add_handle(multi, curl);
        if (added != CURLM_OK) {
            throw ConnectionError(fmt::format("FTP: {}", curl_multi_strerror(added)));
        }
        CURLcode result = CURLE_OK;
        for (bool waited = true;; waited = !waited) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                        result = message->data.result;
                    }
                }
                break;
            }
            // One more turn before each wait: that is where the step libcurl
            // would otherwise leave for the end of the wait gets taken.
            if (waited) {
                continue;
            }
            curl_multi_poll(multi, nullptr, 0, POLL_BOUND_MS, nullptr);
        }
        curl_multi_remove_handle(multi, curl);
        return result;
    }

    std::string curl_message(CURLcode code) const {
        std::string text = curl_easy_strerror(code);
        if (error_buffer[0] != '\0' && text != error_buffer) {
            text += fmt::format(" ({})", error_buffer);
        }
        return text;
    }

    std::vector<FtpReply> final_replies() const {
        std::vector<FtpReply> out;
        for (const std::string& line : reply_lines) {
            if (is_final_reply(line)) {
                out.push_back(to_reply(line));
            }
        }
        return out;
    }

    long response_code() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // After a failed request: the server's refusal when the connection is
    // still good, else a thrown error.
    FtpReply failure(CURLcode code, std::string_view what) {
        if (callback_error) {
            std::rethrow_exception(std::exchange(callback_error, nullptr));
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            throw TimeoutError(fmt::format("FTP {}: {}", what, curl_message(code)));
        }
        if (lost) {
            throw ConnectionError(fmt::format("{} ({})", lost_message(), what));
        }
        const long server_code = response_code();
        if (server_code >= 400) {
            for (auto it = reply_lines.rbegin(); it != reply_lines.rend(); ++it) {
                if (is_final_reply(*it) && to_reply(*it).code == server_code) {
                    return to_reply(*it);
                }
            }
            return {static_cast<int>(server_code), fmt::format("{} {}", server_code, curl_message(code))};
        }
        throw ConnectionError(fmt::format("FTP {}: {}", what, curl_message(code)));
    }

    // The server refused a transfer command after libcurl had opened the
    // data connection for it. Some servers (pyftpdlib) answer the close of
    // that unused connection with a "226 Transfer complete." of their own,
    // sooner or later as scheduling has it; read as the answer to our next
    // command it would put every later reply one command late (a missing
    // file would "exist"). Refusals are rare, so rather than guess whether
    // such a reply is on its way, the control connection is closed and the
    // next request logs in afresh.
    void start_afresh() {
        closing = true;
        curl_multi_cleanup(multi);
        closing = false;
        multi = curl_multi_init();
        if (multi == nullptr) {
            lost = true;
            lost_reason = "curl_multi_init failed";
            return;
        }
        control_fd = CURL_SOCKET_BAD;
        reconnect_allowed = true;
        reconnect_reason = "거부된 전송 뒤 새 연결";
    }

    // failure() for a request that had a data connection.
    FtpReply transfer_failure(CURLcode code, std::string_view what) {
        FtpReply refusal = failure(code, what);
        start_afresh();
        return refusal;
    }

    FtpReply success() const {
        const auto replies = final_replies();
        return replies.empty() ? FtpReply{226, "226"} : replies.back();
    }

    static curl_socket_t on_open_socket(void* self_ptr, curlsocktype purpose, curl_sockaddr* address) {
        auto* self = static_cast<Impl*>(self_ptr);
        const bool control = purpose == CURLSOCKTYPE_IPCXN && port_of(&address->addr) == self->config.port;
        if (control) {
            if (!self->connecting && !self->reconnect_allowed) {
                if (self->lost_reason.empty()) {
                    self->lost_reason = "the server closed the control connection (Socket is closed)";
                }
                self->lost = true;
                return CURL_SOCKET_BAD;
            }
            if (self->reconnect_allowed) {
                logger()->info("FTP 다시 연결: {}:{} ({})", self->config.host, self->config.port,
                               self->reconnect_reason);
            }
            self->reconnect_allowed = false;
        }
        const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (control && fd != CURL_SOCKET_BAD) {
            self->control_fd = fd;
            ++self->connections;
        }
        return fd;
    }

    static int on_close_socket(void* self_ptr, curl_socket_t fd) {
        auto* self = static_cast<Impl*>(self_ptr);
        if (fd == self->control_fd) {
            self->control_fd = CURL_SOCKET_BAD;
            if (!self->closing) {
                self->closed_during_request = true;
            }
        } else if (self->source != nullptr) {
            finish_upload_connection(fd, self->config.timeout_sec);
        }
        return ::close(fd);
    }

    // Over TLS 1.3 the server sends its session tickets on the data
    // connection after the handshake, and an uploading client never reads
    // them. Closing a socket with unread data makes the kernel answer with a
    // reset instead of an orderly end, and the reset throws away whatever the
    // server had not read yet: the file arrives cut short (measured: 112 KiB
    // of 300 KB, stored as complete by pyftpdlib, "426 Failure reading network
    // stream" from vsftpd). So the upload's end is announced with a half-close,
    // and the socket is only closed once the server has read everything and
    // closed its side.
    static void finish_upload_connection(curl_socket_t fd, long timeout_sec) {
        ::shutdown(fd, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
        char sink[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return;
            }
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return;
            }
        }
    }

    static std::size_t on_reply_line(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (logger()->should_log(spdlog::level::trace)) {
            logger()->trace("FTP < {}", line);
        }
        self->reply_lines.emplace_back(line);
        return size * count;
    }

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        const std::size_t n = size * count;
        try {
            if (self->text_out != nullptr) {
                self->text_out->append(data, n);
                return n;
            }
            if (self->total_out != nullptr && *self->total_out < 0) {
                curl_off_t length = -1;
                curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                *self->total_out = length;
            }
            if ((*self->sink)(std::string_view(data, n))) {
                return n;
            }
        } catch (...) {
            self->callback_error = std::current_exception();
        }
        self->aborted_by_us = true;
        return 0;  // anything short of n ends the transfer
    }

    static std::size_t on_upload_data(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        try {
            return (*self->source)(buffer, size * count);
        } catch (...) {
            self->callback_error = std::current_exception();
            self->aborted_by_us = true;
            return CURL_READFUNC_ABORT;
        }
    }
};

FtpSession::FtpSession(FtpSessionConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>(config_)) {}

FtpSession::~FtpSession() = default;

void FtpSession::open() {
    Impl& s = *impl_;
    s.set_common_options();
    curl_easy_setopt(s.curl, CURLOPT_URL, s.base_url.c_str());
    curl_easy_setopt(s.curl, CURLOPT_NOBODY, 1L);
    s.connecting = true;
    CURLcode code = CURLE_OK;
    try {
        code = s.perform();
    } catch (...) {
        s.connecting = false;
        throw;
    }
    s.connecting = false;
    if (code != CURLE_OK) {
        const long server_code = s.response_code();
        std::string reason = s.curl_message(code);
        if (server_code >= 400) {
            const auto replies = s.final_replies();
            if (!replies.empty()) {
                reason = fmt::format("{} ({})", replies.back().text, reason);
            }
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            throw TimeoutError(reason);
        }
        throw ConnectionError(reason);
    }
    char* entry = nullptr;
    curl_easy_getinfo(s.curl, CURLINFO_FTP_ENTRY_PATH, &entry);
    entry_path_ = entry != nullptr ? entry : "";
}

const std::vector<std::string>& FtpSession::last_reply_lines() const noexcept { return impl_->reply_lines; }

std::uint64_t FtpSession::connection_number() const noexcept {
    // A connection libcurl closed after an abandoned transfer is replaced by
    // the next request, which therefore already counts as the next one.
    const bool replacing = impl_->control_fd == CURL_SOCKET_BAD && impl_->reconnect_allowed;
    return impl_->connections + (replacing ? 1 : 0);
}

bool FtpSession::is_tls_version_refusal(std::string_view message) noexcept {
    return message.find("protocol version") != std::string_view::npos ||
           message.find("unsupported protocol") != std::string_view::npos ||
           message.find("no protocols available") != std::string_view::npos;
}

std::vector<FtpReply> FtpSession::commands(const std::vector<std::string>& lines) {
    Impl& s = *impl_;
    s.set_common_options();
    curl_easy_setopt(s.curl, CURLOPT_URL, s.base_url.c_str());
    curl_easy_setopt(s.curl, CURLOPT_NOBODY, 1L);
    // "*" keeps a refused command from failing the request, which would make
    // libcurl close the control connection; the reply tells us what happened.
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        list = curl_slist_append(list, ("*" + line).c_str());
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, &curl_slist_free_all);
    curl_easy_setopt(s.curl, CURLOPT_QUOTE, list);
    const CURLcode code = s.perform();
    const std::string what = lines.empty() ? std::string("NOOP") : lines.front();
    if (code != CURLE_OK) {
        const FtpReply reply = s.failure(code, what);
        throw ConnectionError(fmt::format("FTP {}: {}", what, reply.text));
    }
    std::vector<FtpReply> replies = s.final_replies();
    if (replies.size() < lines.size()) {
        throw ConnectionError(fmt::format("FTP {}: {} replies for {} commands", what, replies.size(), lines.size()));
    }
    replies.erase(replies.begin(), replies.end() - static_cast<std::ptrdiff_t>(lines.size()));
    return replies;
}

FtpReply FtpSession::download(const std::string& server_path, const FtpSink& sink, std::int64_t* total) {
    Impl& s = *impl_;
    s.set_common_options();
    const std::string url = s.url_for(server_path, false);
    curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.curl, CURLOPT_WRITEFUNCTION, &Impl::on_data);
    curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(s.curl, CURLOPT_BUFFERSIZE, TRANSFER_BUFFER);
    s.sink = &sink;
    s.text_out = nullptr;
    s.total_out = total;
    if (total != nullptr) {
        *total = -1;
    }
    const CURLcode code = s.perform();
    s.sink = nullptr;
    s.total_out = nullptr;
    if (code != CURLE_OK) {
        return s.transfer_failure(code, "RETR " + server_path);
    }
    if (s.callback_error) {
        std::rethrow_exception(std::exchange(s.callback_error, nullptr));
    }
    return s.success();
}

FtpReply FtpSession::upload(const std::string& server_path, std::int64_t size, const FtpSource& source,
                            const std::vector<std::string>& after, std::vector<FtpReply>* after_replies) {
    Impl& s = *impl_;
    s.set_common_options();
    const std::string url = s.url_for(server_path, false);
    curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(s.curl, CURLOPT_READFUNCTION, &Impl::on_upload_data);
    curl_easy_setopt(s.curl, CURLOPT_READDATA, &s);
    if (size >= 0) {
        curl_easy_setopt(s.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    }
    curl_easy_setopt(s.curl, CURLOPT_UPLOAD_BUFFERSIZE,
                     size < 0 ? TRANSFER_BUFFER : std::clamp<long>(static_cast<long>(size), UPLOAD_BUFFER_MIN, TRANSFER_BUFFER));
    // As in commands(): "*" keeps a refusal from failing the request.
    curl_slist* list = nullptr;
    for (const std::string& line : after) {
        list = curl_slist_append(list, ("*" + line).c_str());
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, &curl_slist_free_all);
    if (list != nullptr) {
        curl_easy_setopt(s.curl, CURLOPT_POSTQUOTE, list);
    }
    s.source = &source;
    const CURLcode code = s.perform();
    s.source = nullptr;
    if (code != CURLE_OK) {
        return s.transfer_failure(code, "STOR " + server_path);
    }
    if (after.empty()) {
        return s.success();
    }
    std::vector<FtpReply> replies = s.final_replies();
    if (replies.size() < after.size() + 1) {
        throw ConnectionError(
            fmt::format("FTP STOR {}: {} replies for the transfer and {} commands", server_path, replies.size(),
                        after.size()));
    }
    const auto first_after = replies.end() - static_cast<std::ptrdiff_t>(after.size());
    const FtpReply stored = *(first_after - 1);
    if (after_replies != nullptr) {
        after_replies->assign(first_after, replies.end());
    }
    return stored;
}

FtpReply FtpSession::listing(const std::string& server_dir, std::string_view verb, std::string& out) {
    Impl& s = *impl_;
    s.set_common_options();
    const std::string url = s.url_for(server_dir, true);
    const std::string request(verb);
    curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.curl, CURLOPT_CUSTOMREQUEST, request.c_str());
    curl_easy_setopt(s.curl, CURLOPT_WRITEFUNCTION, &Impl::on_data);
    curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &s);
    s.text_out = &out;
    const CURLcode code = s.perform();
    s.text_out = nullptr;
    if (code != CURLE_OK) {
        return s.transfer_failure(code, request + " " + server_dir);
    }
    return s.success();
}

}  // namespace tw
