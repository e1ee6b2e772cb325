/*
 * HTTP(S) requests through libcurl, plus the helpers around them: percent-encoding, parsing of
 * HTTP and ISO 8601 timestamps, a file-backed upload stream and a read-only local file body. A
 * Client owns a curl share handle, so every Transfer it creates reuses connections, DNS results
 * and TLS sessions. Each Transfer wraps one easy handle and turns libcurl's header, write, read
 * and seek callbacks into a Response. perform() runs one transfer to completion,
 * perform_parallel() drives several through a multi handle, and DownloadStream drives a multi
 * handle from its read() calls so a body is pulled only as fast as the caller consumes it.
 * Exceptions thrown inside callbacks are parked on the Transfer and rethrown once libcurl returns.
 */
#include "transport/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <list>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/platform.h"
#include "utils/errors.h"

namespace tw::http {

namespace {

constexpr const char* USER_AGENT = "Tarnwick/1.0.14";

// The RFC 3986 unreserved set; percent_encode leaves these bytes as they are.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// Accepts both cases, so "%2f" and "%2F" decode alike; -1 marks a non-hex character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Byte-wise ASCII lowering; used for header names so lookups ignore case.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Strips spaces and tabs at the front, but also CR and LF at the back, which removes the CRLF that
// ends each raw header line.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Digits only: no sign, no spaces, and an empty text fails, so "07" gives 7 but "+7" or " 7" is
// rejected.
bool parse_int(std::string_view text, int& out) {
    if (text.empty()) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// Rejects out-of-range fields, then timegm reads the broken-down time as UTC, not local time.
// Second 60 passes the check and timegm folds it into the next minute. The fraction is added to
// the whole seconds, so a fraction of 0.25 yields an epoch ending in .25.
std::optional<double> to_epoch(int year, int month, int day, int hour, int minute, int second, double fraction) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<double>(timegm(&tm)) + fraction;
}

// Libcurl's one-time set-up; thread-safe in the libcurl versions we build with.
void global_init() {
    // Runs curl_global_init at most once per process, however many clients are created.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An added trust root: SSL_CERT_FILE names a bundle trusted besides the
// system's own roots (libcurl otherwise loads only its compiled-in bundle).
CURLcode add_extra_trust(CURL* /*easy*/, void* ssl_ctx, void* /*user*/) {
    // Loaded into the context libcurl has already set up, so it adds to the configured roots
    // rather than replacing them.
    const char* extra = std::getenv("SSL_CERT_FILE");
    if (extra != nullptr && *extra != '\0') {
        if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), extra, nullptr) != 1) {
            ERR_clear_error();  // an unreadable extra bundle leaves the system roots in force
        }
    }
    // Always OK, so a bad extra bundle never fails the handshake by itself.
    return CURLE_OK;
}

[[noreturn]] void throw_curl(CURLcode code, const char* errbuf) {
    // libcurl's error buffer is more specific, since it names the host or certificate problem, so
    // it wins; the generic strerror text is only the fallback.
    const std::string message = (errbuf != nullptr && *errbuf != '\0') ? std::string(errbuf) : curl_easy_strerror(code);
    // Timeouts, including a stall under CURLOPT_LOW_SPEED_LIMIT, become TimeoutError. Resolution,
    // connection, TLS and transport failures become ConnectionError. Anything else, such as a
    // write aborted by a callback, is IoError.
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        throw TimeoutError(message);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        throw ConnectionError(message);
    default:
        throw IoError(message);
    }
}

}  // namespace

// Bytes outside the unreserved set become %XX with upper-case hex, taken from the high and low
// nibbles. With keep_slash, "a b/c" gives "a%20b/c"; without it, "a%20b%2Fc". The byte 0xC3 gives
// "%C3".
std::string percent_encode(std::string_view text, bool keep_slash) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Reserves room for some escapes up front; each escaped byte takes three characters.
    out.reserve(text.size() + text.size() / 2);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' not followed by two hex digits is copied literally, so "%zz" stays "%zz".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // hi and lo are nibble values, so "%2F" gives 2*16+15 = 47, which is '/'.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<double> parse_http_date(std::string_view text) {
    // "Wed, 16 Dec 2026 10:31:12 GMT"
    static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Everything up to the first comma (the weekday) is dropped, so the weekday is neither
    // required nor checked.
    text = trim(text);
    const auto comma = text.find(',');
    if (comma != std::string_view::npos) {
        text = trim(text.substr(comma + 1));
    }
    // day month year hh:mm:ss zone
    std::array<std::string_view, 5> fields;
    // Splits on spaces into day, month, year, clock and zone; a missing field ends up empty and
    // fails the checks below.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        text = trim(text);
        const auto space = text.find(' ');
        fields[i] = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    }
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Month names must match case exactly; the index found plus one is the month, so "Dec" at
    // index 11 gives 12.
    const auto month = std::find(MONTHS.begin(), MONTHS.end(), fields[1]);
    const std::string_view clock = fields[3];
    // The clock must be eight characters, with hours, minutes and seconds at offsets 0, 3 and 6.
    // Only GMT or UTC is accepted as the zone.
    if (!parse_int(fields[0], day) || month == MONTHS.end() || !parse_int(fields[2], year) || clock.size() != 8 ||
        !parse_int(clock.substr(0, 2), hour) || !parse_int(clock.substr(3, 2), minute) ||
        !parse_int(clock.substr(6, 2), second) || (fields[4] != "GMT" && fields[4] != "UTC")) {
        return std::nullopt;
    }
    return to_epoch(year, static_cast<int>(month - MONTHS.begin()) + 1, day, hour, minute, second, 0.0);
}

std::optional<double> parse_iso8601(std::string_view text) {
    // "2026-12-16T10:32:01.000Z"
    text = trim(text);
    // Fixed layout: separators at offsets 4, 7, 10, 13 and 16, a trailing 'Z', and at least the 20
    // characters of "YYYY-MM-DDTHH:MM:SSZ". Numeric offsets such as "+02:00" are rejected.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.back() != 'Z') {
        return std::nullopt;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!parse_int(text.substr(0, 4), year) || !parse_int(text.substr(5, 2), month) ||
        !parse_int(text.substr(8, 2), day) || !parse_int(text.substr(11, 2), hour) ||
        !parse_int(text.substr(14, 2), minute) || !parse_int(text.substr(17, 2), second)) {
        return std::nullopt;
    }
    double fraction = 0.0;
    // Holds what lies between the seconds and the 'Z'; it is empty for whole seconds.
    std::string_view rest = text.substr(19, text.size() - 20);
    if (!rest.empty()) {
        // A fraction must be '.' plus at least one digit.
        if (rest.front() != '.' || rest.size() < 2) {
            return std::nullopt;
        }
        double scale = 0.1;
        // Each digit weighs a tenth of the one before, so ".250" gives 0.2 + 0.05 + 0.0 = 0.25.
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            fraction += (c - '0') * scale;
            scale /= 10;
        }
    }
    return to_epoch(year, month, day, hour, minute, second, fraction);
}

// Header names are stored lower-cased by the header callback, so lowering the wanted name makes
// the lookup case-insensitive. When a header repeats, the first match wins.
const std::string* Response::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) {
            return &value;
        }
    }
    return nullptr;
}

namespace {

// Collects the content in a temporary file; close() uploads it.
class SpooledUpload : public Stream {
public:
    // Creates the spool file at construction, so a failure to create it is thrown before any data
    // is written.
    explicit SpooledUpload(std::function<void(const Body&)> upload) : upload_(std::move(upload)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-upload-XXXXXX").string();
        // mkostemp replaces the XXXXXX in place, which is why the path is read back from pattern
        // afterwards. O_CLOEXEC keeps the descriptor out of child processes.
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) {
            throw_errno(errno, pattern);
        }
        path_ = pattern;
    }
    // A stream dropped without close() deletes the spool file and uploads nothing.
    ~SpooledUpload() override { discard(); }

    std::size_t read(std::span<char> /*buffer*/) override {
        throw InvalidArgumentError("stream is open for writing");
    }

    void write(std::string_view data) override {
        if (fd_ < 0) {
            throw IoError("write on a closed stream");
        }
        if (const int err = platform::write_all(fd_, data); err != 0) {
            throw_errno(err, path_);
        }
        // Counted so that close() can hand the upload the exact byte count.
        size_ += static_cast<std::int64_t>(data.size());
    }

    // A second close() returns at once, because discard() set fd_ to -1.
    void close() override {
        if (fd_ < 0) {
            return;
        }
        try {
            // The body reads the spool file from offset 0 through its descriptor, so the file must
            // stay open until upload_ returns.
            upload_(Body::of_file(fd_, 0, size_));
        } catch (...) {
            // Cleans up on failure as well, then lets the caller see the upload's own exception.
            discard();
            throw;
        }
        discard();
    }

private:
    // Unlinks after closing; resetting fd_ makes discard() and close() idempotent.
    void discard() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
            fd_ = -1;
        }
    }

    std::function<void(const Body&)> upload_;
    std::string path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
};

}  // namespace

// Opened non-blocking: a FIFO without a writer that took the file's place
// would otherwise block the open for ever. Reads of a regular file ignore the
// flag.
LocalFileBody::LocalFileBody(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (!fd_) {
        throw_errno(errno, path);
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        throw_errno(errno, path);
    }
    // A directory is reported as EISDIR. Any other non-regular file (FIFO, device, socket) becomes
    // an InvalidArgumentError carrying EINVAL.
    if (S_ISDIR(st.st_mode)) {
        throw_errno(EISDIR, path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw InvalidArgumentError(fmt::format("[Errno {}] 일반 파일이 아닙니다: '{}'", EINVAL, path));
    }
    // Taken once, from fstat at open.
    size_ = st.st_size;
}

// Returned as a plain Stream; callers only write and close it.
std::unique_ptr<Stream> make_spooled_upload(std::function<void(const Body&)> upload) {
    return std::make_unique<SpooledUpload>(std::move(upload));
}

// ---------------------------------------------------------------------------

struct Client::Shared {
    // The curl share handle that every Transfer of this client attaches to.
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by curl_lock_data, so the DNS, connection and TLS
    // session caches lock independently.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // The CURLOPT_HTTPAUTH bits that new transfers use; 0 means no HTTP authentication is set.
    std::atomic<unsigned long> http_auth{0};
    // The authentication schemes the server last offered, as reported by CURLINFO_HTTPAUTH_AVAIL.
    std::atomic<unsigned long> offered{0};

    // libcurl's lock callback. The access kind is ignored, so shared and exclusive requests both
    // take the plain mutex.
    static void lock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
        static_cast<Shared*>(self)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL* /*easy*/, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

// One request on its own curl handle. Callbacks never let an exception into
// libcurl: they park it in `error` and make the transfer fail, and finish()
// rethrows it.
struct Client::Transfer {
    // Keeps a reference to the request, so the request must outlive the Transfer. perform_parallel
    // and DownloadStream keep their Request where it does not move.
    Transfer(Client& client, const Request& request) : request(request) {
        easy = curl_easy_init();
        if (easy == nullptr) {
            throw IoError("curl_easy_init failed");
        }
        // Cleared so that an empty buffer after a failure means libcurl left no message, and
        // throw_curl falls back to the generic text.
        errbuf[0] = '\0';
        setup(client);
    }
    ~Transfer() {
        // A handle must leave its multi handle before curl_easy_cleanup.
        if (multi != nullptr) {
            curl_multi_remove_handle(multi, easy);
        }
        curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void setup(Client& client) {
        const ClientOptions& o = client.options_;
        curl_easy_setopt(easy, CURLOPT_SHARE, client.shared_->share);
        // Turns off libcurl's signal-based timeouts, which do not mix with threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, USER_AGENT);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_sec);
        // With a limit of 1 byte per second, a transfer that moves nothing for stall_timeout_sec
        // aborts with a timeout.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, o.stall_timeout_sec);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_trust);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // Authentication precedence: a request its caller signed takes nothing from the client;
        // otherwise SigV4 signing when configured; otherwise the HTTP auth bits, if any are set.
        if (request.signed_by_caller) {
            // The Authorization header is among the request's own.
        } else if (!o.aws_sigv4.empty()) {
            curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, o.aws_sigv4.c_str());
            curl_easy_setopt(easy, CURLOPT_USERNAME, o.username.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, o.password.c_str());
        } else if (const unsigned long auth = client.shared_->http_auth.load(); auth != 0) {
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, auth);
            curl_easy_setopt(easy, CURLOPT_USERNAME, o.username.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, o.password.c_str());
        }

        // HEAD gets NOBODY, so libcurl does not wait for a body the server will not send.
        if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.body) {
            // UPLOAD makes the method PUT unless CUSTOMREQUEST names another. The declared size
            // lets libcurl send Content-Length.
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, this);
            // The seek callback lets libcurl rewind the body, for example to resend it after an
            // authentication challenge or a redirect.
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
            if (request.method != "PUT") {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
            // Servers that never answer "100 Continue" would cost a second per
            // upload. Not when signing: libcurl 7.88 then signs the removal
            // header as if it were sent, and every signature comes out wrong.
            if (o.aws_sigv4.empty() || request.signed_by_caller) {
                // An empty "Expect:" header removes the one libcurl would add.
                header_list = curl_slist_append(header_list, "Expect:");
            }
        } else if (request.method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        for (const std::string& h : request.headers) {
            header_list = curl_slist_append(header_list, h.c_str());
        }
        // header_list may still be null here, which leaves libcurl's defaults. The list is freed
        // in the destructor, after the handle is cleaned up.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    }

    // Called once per raw header line, including the blank line that ends a block. Returning n
    // tells libcurl the line was consumed.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::size_t n = size * count;
        const std::string_view line = trim(std::string_view(data, n));
        if (line.starts_with("HTTP/")) {
            // Each answer (100 Continue, an auth challenge, the final one)
            // starts over.
            Response& r = self->response;
            r.headers.clear();
            r.reason.clear();
            // For "HTTP/1.1 404 Not Found", rest is "404 Not Found", giving status 404 and reason
            // "Not Found". For "HTTP/2 200", rest is "200" and the reason stays empty.
            const auto sp1 = line.find(' ');
            if (sp1 != std::string_view::npos) {
                const std::string_view rest = line.substr(sp1 + 1);
                int status = 0;
                // A malformed code leaves status at 0; check() later takes the final code from
                // libcurl anyway.
                parse_int(rest.substr(0, 3), status);
                r.status = status;
                if (rest.size() > 4) {
                    r.reason = std::string(trim(rest.substr(4)));
                }
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // Names are lowered for Response::header; values keep their case. Lines without a
            // colon, such as the blank terminator, are ignored.
            self->response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
        }
        return n;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::size_t n = size * count;
        // Set on the first body byte; DownloadStream::start() waits for it to know the headers are
        // complete.
        self->body_started = true;
        try {
            const std::string_view piece(data, n);
            // Error answers (status 300 and above) and anything before a status line are kept in
            // response.body, so the caller can read the server's message. Only successful bodies
            // go to a download buffer or the on_data callback.
            if (self->response.status >= 300 || self->response.status == 0) {
                self->response.body.append(piece);
            } else if (self->sink != nullptr) {
                self->sink->append(piece);
            } else if (self->request.on_data) {
                self->request.on_data(piece);
            } else {
                self->response.body.append(piece);
            }
        } catch (...) {
            self->error = std::current_exception();
            // Returning less than n makes libcurl abort with a write error; check() rethrows the
            // parked exception instead of that error.
            return 0;
        }
        return n;
    }

    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const Body& body = *self->request.body;
        // Each call sends at most the bytes remaining after position.
        const std::int64_t left = body.size - self->position;
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(size * count)));
        // Returning 0 tells libcurl the body is complete.
        if (n == 0) {
            return 0;
        }
        try {
            std::size_t produced = n;
            if (body.fd >= 0) {
                // pread at offset + position leaves the descriptor's own file offset untouched, so
                // a seek only needs to move position.
                const ssize_t got = ::pread(body.fd, buffer, n, body.offset + self->position);
                if (got < 0) {
                    throw_errno(errno, "upload source");
                }
                // The file holds fewer bytes than the body declared. Failing here stops a short
                // body going out under the announced Content-Length.
                if (got == 0) {
                    throw IoError("upload source ended early");
                }
                produced = static_cast<std::size_t>(got);
            } else {
                std::memcpy(buffer, body.memory.data() + self->position, n);
            }
            self->position += static_cast<std::int64_t>(produced);
            if (self->request.on_sent) {
                // Reports the cumulative count of bytes handed to libcurl; the count goes back
                // down after a rewind.
                self->request.on_sent(self->position);
            }
            return produced;
        } catch (...) {
            self->error = std::current_exception();
            // Aborts the transfer; check() then rethrows the parked exception.
            return CURL_READFUNC_ABORT;
        }
    }

    static int on_seek(void* self_ptr, curl_off_t offset, int origin) {
        auto* self = static_cast<Transfer*>(self_ptr);
        // Only absolute positions within the body are supported; anything else answers CANTSEEK to
        // libcurl.
        if (origin != SEEK_SET || offset < 0 || offset > self->request.body->size) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        self->position = offset;
        return CURL_SEEKFUNC_OK;
    }

    // Throws the failure, if the transfer ended with one.
    void check(CURLcode code) {
        // The parked exception comes first, since it caused the CURLcode libcurl reports after a
        // callback abort.
        if (error) {
            std::rethrow_exception(error);
        }
        if (code != CURLE_OK) {
            throw_curl(code, errbuf);
        }
        long status = 0;
        // The status from libcurl replaces the one parsed from the header line.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
    }

    // The response, or the failure as an exception.
    Response finish(CURLcode code) {
        check(code);
        // Moves the response out, so finish() is meant for one call per transfer.
        return std::move(response);
    }

    const Request& request;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;  // set while the handle is in a multi handle
    curl_slist* header_list = nullptr;
    // libcurl writes its message here through CURLOPT_ERRORBUFFER, so the buffer must live as long
    // as the handle.
    char errbuf[CURL_ERROR_SIZE];
    Response response;
    std::int64_t position = 0;  // of the request body
    std::string* sink = nullptr;  // a download stream's buffer
    bool body_started = false;
    std::exception_ptr error;
};

// Always hands out a shared_ptr: open_download uses shared_from_this so that each DownloadStream
// can keep its client alive.
std::shared_ptr<Client> Client::create(ClientOptions options) {
    global_init();
    return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
    shared_->share = curl_share_init();
    if (shared_->share == nullptr) {
        throw IoError("curl_share_init failed");
    }
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    // Shares the connection cache, DNS cache and TLS sessions among all transfers of this client.
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Seeds the auth bits from the options; set_http_auth can change them later for new transfers.
    shared_->http_auth = options_.http_auth;
}

Client::~Client() {
    // DownloadStream holds the client, so no stream outlives the share handle it uses.
    curl_share_cleanup(shared_->share);
}

void Client::set_http_auth(unsigned long bits) {
    shared_->http_auth = bits;
}

unsigned long Client::offered_auth() const noexcept {
    return shared_->offered.load();
}

Response Client::perform(const Request& request) {
    Transfer transfer(*this, request);
    // Blocks until the whole exchange is done. If the transfer failed, finish throws before the
    // auth offer is recorded.
    const CURLcode code = curl_easy_perform(transfer.easy);
    Response response = transfer.finish(code);
    long offered = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTPAUTH_AVAIL, &offered);
    // Only a non-zero offer is recorded, so a response without a challenge keeps the last one
    // seen.
    if (offered != 0) {
        shared_->offered = static_cast<unsigned long>(offered);
    }
    return response;
}

// ---------------------------------------------------------------------------

namespace {

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

MultiHandle new_multi() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        throw IoError("curl_multi_init failed");
    }
    return MultiHandle(multi);
}

}  // namespace

// Pulls a response body through a multi handle driven by read(): no thread,
// and at most what one round of socket reads delivers is buffered.
class DownloadStream : public Stream {
public:
    // The transfer's sink points at buffer_, so every pump() appends body bytes there instead of
    // passing them to a callback.
    DownloadStream(std::shared_ptr<Client> client, Request request)
        : client_(std::move(client)), request_(std::move(request)), multi_(new_multi()) {
        transfer_ = std::make_unique<Client::Transfer>(*client_, request_);
        transfer_->sink = &buffer_;
        curl_multi_add_handle(multi_.get(), transfer_->easy);
        // Recorded so the Transfer's destructor removes the handle from the multi handle before
        // cleanup.
        transfer_->multi = multi_.get();
    }

    // Runs until the answer's body starts or the transfer ends.
    Response start() {
        // Stops at the first body byte, so the headers are known while the rest of the body is
        // still unread.
        while (!done_ && !transfer_->body_started) {
            pump();
            if (!done_ && !transfer_->body_started) {
                wait();
            }
        }
        // The transfer ended before any body arrived, as with an empty body or a failure. check
        // throws on failure; otherwise the full response is returned.
        if (done_) {
            transfer_->check(result_);
            return transfer_->response;
        }
        long status = 0;
        curl_easy_getinfo(transfer_->easy, CURLINFO_RESPONSE_CODE, &status);
        // Copies only status, reason and headers; the body is left for read().
        Response r;
        r.status = status;
        r.reason = transfer_->response.reason;
        r.headers = transfer_->response.headers;
        return r;
    }

    // The whole error answer, after start() saw a failing status.
    Response finish_error() {
        // Drains the rest of the transfer so the whole error body lands in response.body.
        while (!done_) {
            pump();
            if (!done_) {
                wait();
            }
        }
        transfer_->check(result_);
        return transfer_->response;
    }

    std::size_t read(std::span<char> out) override {
        if (closed_) {
            throw IoError("read on a closed stream");
        }
        // Refills only after the buffer has been handed out in full. The buffer is cleared first,
        // so it holds only what one pump delivered.
        while (pos_ == buffer_.size() && !done_) {
            buffer_.clear();
            pos_ = 0;
            pump();
            // Waits only when a pump brought nothing, for up to a second per poll.
            if (buffer_.empty() && !done_) {
                wait();
            }
        }
        if (pos_ == buffer_.size()) {
            // The outcome is checked once, on the first read at the end; later reads just return
            // 0.
            if (!finished_) {
                finished_ = true;
                transfer_->check(result_);  // throws when the transfer broke off
            }
            return 0;
        }
        const std::size_t n = std::min(out.size(), buffer_.size() - pos_);
        std::memcpy(out.data(), buffer_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    void write(std::string_view /*data*/) override { throw InvalidArgumentError("stream is open for reading"); }

    void close() override {
        if (!closed_) {
            closed_ = true;
            // Destroying the transfer removes its handle from the multi handle and frees it,
            // cutting off any unread body.
            transfer_.reset();  // abandons whatever was not read
        }
    }

private:
    void pump() {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_.get(), &running);
        if (mc != CURLM_OK) {
            throw IoError(curl_multi_strerror(mc));
        }
        int queued = 0;
        // Drains every queued message; the done flag and the CURLcode are kept for check().
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                done_ = true;
                result_ = msg->data.result;
            }
        }
    }

    // Sleeps until there is socket activity or one second passes.
    void wait() { curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr); }

    // Keeps the client, and with it the share handle, alive while the stream exists.
    std::shared_ptr<Client> client_;
    Request request_;
    // Declared before transfer_, so transfer_ is destroyed first and leaves the multi handle
    // before that handle is cleaned up.
    MultiHandle multi_;
    std::unique_ptr<Client::Transfer> transfer_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool done_ = false;
    bool finished_ = false;
    bool closed_ = false;
    CURLcode result_ = CURLE_OK;
};

std::unique_ptr<Stream> Client::open_download(Request request, const std::function<void(const Response&)>& on_error) {
    auto stream = std::make_unique<DownloadStream>(shared_from_this(), std::move(request));
    const Response head = stream->start();
    // For an error status, the remaining body is drained and handed to on_error. Then an IoError
    // such as "HTTP 404 Not Found" is thrown, and the stream is destroyed with it.
    if (head.status >= 300) {
        const Response full = stream->finish_error();
        on_error(full);
        throw IoError(fmt::format("HTTP {} {}", full.status, full.reason));
    }
    return stream;
}

void Client::perform_parallel(int parallel, const std::function<std::optional<Request>()>& next,
                              const std::function<void(std::size_t, Response&)>& finished,
                              const std::function<void()>& tick) {
    // Each slot keeps its own Request because the Transfer only references it. std::list keeps
    // those addresses fixed while other slots are erased.
    struct Slot {
        Request request;
        std::unique_ptr<Transfer> transfer;
        std::size_t index = 0;
    };
    MultiHandle multi = new_multi();
    // Destroyed before `multi`: each transfer leaves the multi handle first.
    std::list<Slot> in_flight;
    // Counts requests in the order next() produced them. The index goes back to finished(), since
    // completions can arrive in any order.
    std::size_t handed_out = 0;
    bool exhausted = false;

    for (;;) {
        // A parallel value below 1 is treated as 1. New requests are pulled only while a slot is
        // free and next() has not returned nullopt.
        while (!exhausted && static_cast<int>(in_flight.size()) < std::max(parallel, 1)) {
            std::optional<Request> request = next();
            if (!request) {
                exhausted = true;
                break;
            }
            Slot& slot = in_flight.emplace_back();
            slot.request = std::move(*request);
            slot.index = handed_out++;
            slot.transfer = std::make_unique<Transfer>(*this, slot.request);
            curl_multi_add_handle(multi.get(), slot.transfer->easy);
            slot.transfer->multi = multi.get();
        }
        // Returns once next() is exhausted and every transfer has finished.
        if (in_flight.empty()) {
            return;
        }
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            throw IoError(curl_multi_strerror(mc));
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            // The message's easy handle identifies the slot; messages for unknown handles are
            // skipped.
            auto it = std::find_if(in_flight.begin(), in_flight.end(),
                                   [&](const Slot& s) { return s.transfer->easy == msg->easy_handle; });
            if (it == in_flight.end()) {
                continue;
            }
            const CURLcode code = msg->data.result;
            // finish throws on a failed transfer. The exception leaves this function, and the
            // remaining transfers are torn down with in_flight before multi.
            Response response = it->transfer->finish(code);
            const std::size_t index = it->index;
            // The slot is erased before the callback; the response was already moved out, so
            // finished() receives the only copy.
            in_flight.erase(it);
            finished(index, response);
        }
        // tick runs once per round, whether or not anything finished.
        if (tick) {
            tick();
        }
        if (!in_flight.empty()) {
            // Waits at most a second for activity before the next round.
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
    }
}

}  // namespace tw::http
