/*
 * Sends the result of a sync run as an email over SMTP and as a JSON POST to a webhook, both
 * through libcurl. SyncNotifier keeps the notification settings in one immutable Config that it
 * shares with its copies. notify_result checks the master switch and the switch for the run's
 * status, then starts a detached thread that calls deliver, which tries email first and webhook
 * second; each outcome is logged and never thrown. NotificationPayload renders the subject, plain
 * text, HTML and webhook JSON that send_email and send_webhook build on. test_email and
 * test_webhook run one channel on the caller's thread and return the outcome as text.
 */
#include "services/notifier.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "credentials/credential_store.h"
#include "utils/log.h"

namespace tw {

namespace {

// The function-local static is built once, on first use, and that first use is thread-safe, so the
// detached send threads can all call this.
std::shared_ptr<spdlog::logger> logger() {
    static const auto log = log::get("services.notifier");
    return log;
}

// A failure to deliver one notice; the text is what the user and the log see.
class SendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- settings, read leniently: a hand-edited file may hold odd types -------

const ordered_json& empty_object() {
    static const ordered_json empty = ordered_json::object();
    return empty;
}

// Returns null both for a missing key and for an explicit JSON null. Every reader below therefore
// treats "key": null as absent and uses its fallback. A non-object `object` also yields null, so a
// value of the wrong type at any level falls through to the defaults.
const ordered_json* member(const ordered_json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// Always returns a reference to an object, so calls can be chained without checks:
// sub_object(settings, "email") on settings with no email section gives the shared empty object,
// and every lookup in it gives its fallback.
const ordered_json& sub_object(const ordered_json& object, std::string_view key) {
    const ordered_json* value = member(object, key);
    return (value != nullptr && value->is_object()) ? *value : empty_object();
}

// Truthiness as people write it in JSON files: false, 0, "" and empty
// containers are off.
bool flag(const ordered_json& object, std::string_view key, bool fallback) {
    // Examples: true and 1.5 are on; 0, "", [] and {} are off. Any non-empty string is on,
    // including "false" and "0". A missing key or a null gives `fallback`.
    const ordered_json* value = member(object, key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number()) {
        return value->get<double>() != 0;
    }
    if (value->is_string() || value->is_array() || value->is_object()) {
        return !value->empty() && !(value->is_string() && value->get_ref<const std::string&>().empty());
    }
    return fallback;
}

// Numbers and booleans come back in their JSON spelling, so a port written as 587 reads as "587"
// and true as "true". Arrays and objects give `fallback`.
std::string text(const ordered_json& object, std::string_view key, std::string fallback) {
    const ordered_json* value = member(object, key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    if (value->is_number() || value->is_boolean()) {
        return value->dump();
    }
    return fallback;
}

// A whole number, also when written as a number with a fraction or as text.
std::optional<long> whole_number(const ordered_json& object, std::string_view key, long fallback) {
    // A missing or null key gives `fallback`, but a value that is present and unusable gives
    // nullopt. Callers can therefore tell "not set" from "set wrongly". Examples: 25.9 → 25
    // (truncated toward zero), "587" → 587, "587x" → nullopt because stol stops after 3 of 4
    // characters, true or [] → nullopt.
    const ordered_json* value = member(object, key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_number_integer()) {
        return value->get<long>();
    }
    if (value->is_number_float()) {
        return static_cast<long>(value->get<double>());
    }
    if (value->is_string()) {
        const std::string& s = value->get_ref<const std::string&>();
        try {
            std::size_t used = 0;
            const long n = std::stol(s, &used);
            if (used == s.size()) {
                return n;
            }
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// One address per entry; a single string may hold several, comma-separated.
std::vector<std::string> addresses(const ordered_json& object, std::string_view key) {
    std::vector<std::string> out;
    // Splits on commas and trims spaces and tabs from both ends of each piece. Empty pieces are
    // dropped, so " a@x, ,b@y " gives ["a@x", "b@y"].
    auto add = [&out](std::string_view list) {
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view one = list.substr(0, comma);
            while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) {
                one.remove_prefix(1);
            }
            while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) {
                one.remove_suffix(1);
            }
            if (!one.empty()) {
                out.emplace_back(one);
            }
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
    };
    const ordered_json* value = member(object, key);
    if (value == nullptr) {
        return out;
    }
    if (value->is_string()) {
        add(value->get_ref<const std::string&>());
    } else if (value->is_array()) {
        for (const auto& entry : *value) {
            if (entry.is_string()) {
                add(entry.get_ref<const std::string&>());
            }
        }
    }
    return out;
}

// ---- texts -----------------------------------------------------------------

std::string html_escape(std::string_view text) {
    // Covers both quote characters, so the result can go into element text and into quoted
    // attribute values alike.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string status_color(std::string_view status) {
    if (status == "success") {
        return "#1D9E75";
    }
    if (status == "warning") {
        return "#E8A838";
    }
    if (status == "failure") {
        return "#E85555";
    }
    return "#888";
}

struct Line {
    std::string label;
    std::string value;
};

// Only the status line follows `korean`; the labels and the count units stay in Korean either way.
// The message line is added only when error_message is non-empty, so the list has seven or eight
// lines.
std::vector<Line> lines_of(const NotificationPayload& p, bool korean) {
    std::vector<Line> lines = {
        {"프로필", p.profile_name},
        {"상태", p.status_text(korean)},
        {"시각", p.timestamp},
        {"복사", fmt::format("{}개", p.copied)},
        {"삭제", fmt::format("{}개", p.deleted)},
        {"오류", fmt::format("{}건", p.errors)},
        {"소요", fmt::format("{:.1f}초", p.duration_sec)},
    };
    if (!p.error_message.empty()) {
        lines.push_back({"메시지", p.error_message});
    }
    return lines;
}

// ---- MIME ------------------------------------------------------------------

std::string base64(std::string_view data) {
    // Standard padded Base64. Example: "Ma" leaves rest 2, and n = 0x4D6100 splits into 19, 22 and
    // 4, which gives "TWE=". A single leftover byte gives two characters and "==".
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // (n + 2) / 3 * 4 is the exact padded output length, so the string never grows again.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (const std::size_t rest = data.size() - i; rest > 0) {
        unsigned n = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) {
            n |= static_cast<unsigned char>(data[i + 1]) << 8;
        }
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Base64 in lines of 76 characters, each ended by CRLF.
std::string base64_body(std::string_view data) {
    // Lines of 76 characters match the MIME limit for Base64 bodies. An empty input gives an empty
    // body with no line break.
    const std::string encoded = base64(data);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        out += encoded.substr(i, 76);
        out += "\r\n";
    }
    return out;
}

// Header values come from settings; a line break in one would start a header
// of the user's choosing.
std::string one_line(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

// Gives 2 × `bytes` hex characters; each call to random_device supplies one byte through the low
// eight bits.
std::string random_hex(std::size_t bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned b = device() & 0xFF;
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// RFC 5322 date in local time, spelled out by hand so that no locale can
// translate the day and month names.
std::string rfc5322_date() {
    static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_gmtoff is in seconds east of UTC. Example: -19800 s → offset_min -330 → abs 330 →
    // "-0530"; 32400 s → "+0900".
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    const long offset_min = tm.tm_gmtoff / 60;
    const long abs_min = offset_min < 0 ? -offset_min : offset_min;
    return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", DAYS[static_cast<std::size_t>(tm.tm_wday)],
                       tm.tm_mday, MONTHS[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

// Every header value that comes from settings passes through one_line. The subject is an
// encoded-word, so it holds no raw line break either.
std::string build_message(const NotificationPayload& p, bool korean, const std::string& from,
                          const std::vector<std::string>& to) {
    std::string to_header;
    for (const auto& address : to) {
        to_header += (to_header.empty() ? "" : ", ") + one_line(address);
    }
    // The boundary contains '_', which is not in the Base64 alphabet. It therefore cannot appear
    // inside the base64-encoded parts it separates.
    const std::string boundary = "==tarnwick_" + random_hex(12) + "==";
    std::string m;
    m += "Subject: " + encode_subject_header(p.subject(korean)) + "\r\n";
    m += "From: " + one_line(from) + "\r\n";
    m += "To: " + to_header + "\r\n";
    m += "Date: " + rfc5322_date() + "\r\n";
    m += "Message-ID: <" + random_hex(16) + "@tarnwick>\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: multipart/alternative;\r\n boundary=\"" + boundary + "\"\r\n";
    m += "\r\n";
    // In multipart/alternative the last part is the one a client prefers. HTML therefore comes
    // after the plain text, which remains as the fallback.
    const std::pair<const char*, std::string> parts[] = {{"text/plain", p.to_text(korean)},
                                                         {"text/html", p.to_html(korean)}};
    for (const auto& [type, content] : parts) {
        m += "--" + boundary + "\r\n";
        m += fmt::format("Content-Type: {}; charset=\"utf-8\"\r\n", type);
        m += "Content-Transfer-Encoding: base64\r\n\r\n";
        m += base64_body(content);
    }
    m += "--" + boundary + "--\r\n";
    return m;
}

// ---- libcurl ---------------------------------------------------------------

void curl_global_once() {
    static std::once_flag once;
    // curl_global_init must run once before any handle is made and is not itself thread-safe. The
    // once_flag serialises the first concurrent callers.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

class Easy {
public:
    // Each Easy owns one handle and its error buffer; the handle is cleaned up when the Easy is
    // destroyed. CURLOPT_NOSIGNAL keeps libcurl from using signals for timeouts, which matters
    // because sends run on other threads. Peer and host verification stay on for every transfer.
    Easy() {
        curl_global_once();
        handle_.reset(curl_easy_init());
        if (!handle_) {
            throw SendError("libcurl을 초기화할 수 없습니다");
        }
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, error_);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl reads its compiled-in CA paths only; OpenSSL's own variables
        // replace the system's trust store for every other program, so they
        // do here too (a company mail server's private CA, the tests' CA).
        if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
            set(CURLOPT_CAINFO, file);
        }
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
            set(CURLOPT_CAPATH, dir);
        }
    }

    // The result of curl_easy_setopt is ignored, so an option the libcurl build does not know is
    // passed over silently.
    template <typename T>
    void set(CURLoption option, T value) {
        curl_easy_setopt(handle_.get(), option, value);
    }
    CURL* get() const noexcept { return handle_.get(); }

    // Throws libcurl's words for a failure; with `with_reply_code`, followed
    // by the server's last reply code ("Login denied (535)"), which libcurl's
    // own text for SMTP leaves out.
    void perform(bool with_reply_code = false) {
        // The error buffer is filled by libcurl only on some failures. When it is empty, the
        // generic text for the code is used instead.
        const CURLcode code = curl_easy_perform(handle_.get());
        if (code != CURLE_OK) {
            std::string message = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(code));
            long reply = 0;
            // The reply code is appended only when it is 400 or above; lower or unavailable codes
            // leave the message unchanged.
            if (with_reply_code && curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK &&
                reply >= 400) {
                message += fmt::format(" ({})", reply);
            }
            throw SendError(message);
        }
    }

private:
    CurlHandle handle_;
    char error_[CURL_ERROR_SIZE] = {};
};

// `data` must view the whole message for as long as the transfer runs. Each call hands out at most
// size × count bytes and drops them from the front. When the view is empty it returns 0, which
// tells libcurl the upload has ended.
struct Upload {
    std::string_view data;
    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Upload*>(user);
        const std::size_t n = std::min(size * count, self->data.size());
        std::copy_n(self->data.data(), n, buffer);
        self->data.remove_prefix(n);
        return n;
    }
};

std::size_t discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }

struct Answer {
    std::string reason;
    std::string body;
    // The reason is cleared at every status line, so when several responses arrive only the last
    // one's words remain. Returning anything other than size × count would make libcurl abort the
    // transfer.
    static std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Answer*>(user);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 500 Internal Server Error\r\n": the words after the code.
            const auto first = line.find(' ');
            const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            self->reason.clear();
            if (second != std::string_view::npos) {
                std::string_view reason = line.substr(second + 1);
                while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
                    reason.remove_suffix(1);
                }
                self->reason = reason;
            }
        }
        return size * count;
    }
    // Keeps only the first 200 bytes of the body for the error message but still reports every
    // byte as taken, so a long body does not abort the transfer.
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Answer*>(user);
        if (self->body.size() < 200) {
            self->body.append(data, std::min<std::size_t>(size * count, 200 - self->body.size()));
        }
        return size * count;
    }
};

// ---- the two paths -----------------------------------------------------------

void send_email(const ordered_json& settings, const NotificationPayload& payload, bool korean) {
    // The checks run in a fixed order: host and recipients, then port, then host characters, then
    // password. Each one throws before any connection is made.
    const ordered_json& email = sub_object(settings, "email");
    const std::string host = text(email, "smtp_host", "");
    const std::vector<std::string> to = addresses(email, "to_addrs");
    if (host.empty() || to.empty()) {
        throw SendError("SMTP 호스트 또는 수신 주소가 설정되지 않았습니다.");
    }
    const std::optional<long> port = whole_number(email, "smtp_port", 587);
    if (!port || *port < 1 || *port > 65535) {
        // member() cannot be null here: a missing or null port takes the fallback 587, which
        // passes the check. So this branch is reached only for a value that is present in the
        // settings.
        throw SendError(fmt::format("SMTP 포트가 올바르지 않습니다: {}", member(email, "smtp_port")->dump()));
    }
    if (host.find_first_of("/@?# \t\r\n") != std::string::npos) {
        throw SendError(fmt::format("SMTP 호스트 이름이 올바르지 않습니다: {}", one_line(host)));
    }
    const bool use_tls = flag(email, "use_tls", true);
    const std::string username = text(email, "username", "");
    // An empty sender falls back to the login name, and then possibly to an empty string.
    std::string from = text(email, "from_addr", "");
    if (from.empty()) {
        from = username;
    }
    std::string password;
    if (!username.empty()) {
        const std::string stored = text(email, "password", "");
        password = CredentialStore::decrypt(stored);
        // The store has logged why; logging in with an empty password would
        // only trade that reason for the server's refusal.
        if (password.empty() && CredentialStore::is_encrypted(stored)) {
            throw SendError("저장된 SMTP 비밀번호를 복호화할 수 없습니다. 설정에서 비밀번호를 다시 입력하세요.");
        }
    }

    const std::string message = build_message(payload, korean, from, to);
    Upload upload{message};
    CurlList recipients;
    for (const auto& address : to) {
        // curl_slist_append returns the list's head, or null while leaving the old list intact.
        // release() comes before reset(), so that a head equal to the old pointer is not freed by
        // the reset itself.
        curl_slist* grown = curl_slist_append(recipients.get(), ("<" + one_line(address) + ">").c_str());
        if (grown == nullptr) {
            throw SendError("메모리가 부족합니다");
        }
        (void)recipients.release();
        recipients.reset(grown);
    }
    // An IPv6 address goes between brackets in a URL.
    const std::string url_host = host.find(':') != std::string::npos && !host.starts_with("[") ? "[" + host + "]" : host;
    const std::string url = fmt::format("smtp://{}:{}", url_host, *port);
    const std::string mail_from = "<" + one_line(from) + ">";

    Easy curl;
    curl.set(CURLOPT_URL, url.c_str());
    curl.set(CURLOPT_PROTOCOLS_STR, "smtp");
    curl.set(CURLOPT_USE_SSL, static_cast<long>(use_tls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
    curl.set(CURLOPT_CONNECTTIMEOUT, 15L);
    curl.set(CURLOPT_SERVER_RESPONSE_TIMEOUT, 15L);
    // With these two options the transfer is aborted when it moves less than 1 byte per second for
    // 15 seconds.
    curl.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.set(CURLOPT_LOW_SPEED_TIME, 15L);
    if (!username.empty()) {
        curl.set(CURLOPT_USERNAME, username.c_str());
        curl.set(CURLOPT_PASSWORD, password.c_str());
    }
    curl.set(CURLOPT_MAIL_FROM, mail_from.c_str());
    curl.set(CURLOPT_MAIL_RCPT, recipients.get());
    curl.set(CURLOPT_READFUNCTION, &Upload::read);
    curl.set(CURLOPT_READDATA, &upload);
    curl.set(CURLOPT_UPLOAD, 1L);
    // The SMTP reply code is requested because libcurl's SMTP error text leaves it out.
    curl.perform(true);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (a != prefix[i]) {
            return false;
        }
    }
    return true;
}

void send_webhook(const ordered_json& settings, const NotificationPayload& payload, bool korean) {
    const ordered_json& webhook = sub_object(settings, "webhook");
    // The address carries the hook's token, so it may be kept in the
    // credential store's encrypted form like the SMTP password; a plain one
    // passes through unchanged.
    const std::string stored = text(webhook, "url", "");
    // Decryption runs before any other check, so the scheme test below sees the plain URL.
    const std::string url = CredentialStore::decrypt(stored);
    if (url.empty() && CredentialStore::is_encrypted(stored)) {
        throw SendError("저장된 웹훅 URL을 복호화할 수 없습니다. 설정에서 URL을 다시 입력하세요.");
    }
    if (url.empty()) {
        throw SendError("웹훅 URL이 설정되지 않았습니다.");
    }
    // The URL itself stays out of the message: it carries the hook's token.
    if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://")) {
        throw SendError("웹훅 URL은 http:// 또는 https://로 시작해야 합니다.");
    }
    const std::string type = text(webhook, "type", "custom");
    // With error_handler_t::replace, invalid UTF-8 in names or messages becomes replacement
    // characters instead of making dump throw.
    const std::string body =
        webhook_body(payload, type, korean).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);

    CurlList headers;
    // An empty "Expect:" removes the Expect: 100-continue header, so libcurl sends the body
    // without first waiting for the server's go-ahead.
    for (const char* header : {"Content-Type: application/json", "Expect:"}) {
        curl_slist* grown = curl_slist_append(headers.get(), header);
        if (grown == nullptr) {
            throw SendError("메모리가 부족합니다");
        }
        (void)headers.release();
        headers.reset(grown);
    }
    Answer answer;
    Easy curl;
    curl.set(CURLOPT_URL, url.c_str());
    curl.set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed. A 3xx answer therefore ends in the status check below as an
    // error.
    curl.set(CURLOPT_FOLLOWLOCATION, 0L);
    curl.set(CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS does not copy the data, so `body` must outlive perform(); it does, since
    // both live until the function returns.
    curl.set(CURLOPT_POSTFIELDS, body.c_str());
    curl.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.set(CURLOPT_HTTPHEADER, headers.get());
    curl.set(CURLOPT_TIMEOUT, 10L);
    curl.set(CURLOPT_HEADERFUNCTION, &Answer::header);
    curl.set(CURLOPT_HEADERDATA, &answer);
    curl.set(CURLOPT_WRITEFUNCTION, &Answer::write);
    curl.set(CURLOPT_WRITEDATA, &answer);
    curl.perform();
    // status stays 0 if the code cannot be read, and 0 then fails the 200/204 test below.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Statuses of 400 and above report the reason and a one-line excerpt of at most 200 bytes. Any
    // other status except 200 and 204, such as 201 or 302, is also an error, but reported only as
    // the bare number.
    if (status >= 400) {
        std::string message = fmt::format("HTTP {} {}", status, answer.reason);
        if (!answer.body.empty()) {
            message += ": " + one_line(answer.body);
        }
        throw SendError(message);
    }
    if (status != 200 && status != 204) {
        throw SendError(fmt::format("웹훅 응답 오류: {}", status));
    }
}

// Turns any caught exception into display text. Exceptions not derived from std::exception get a
// fixed Korean text.
std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "알 수 없는 오류";
    }
}

// Only the name and status are set; the counts and timestamp keep their defaults.
NotificationPayload test_payload() {
    NotificationPayload payload;
    payload.profile_name = "테스트";
    payload.status = "success";
    return payload;
}

// Already satisfied, so a caller waiting on it returns at once.
std::shared_future<void> ready_future() {
    std::promise<void> done;
    done.set_value();
    return done.get_future().share();
}

}  // namespace

// ---- payload -------------------------------------------------------------------

std::string local_timestamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buffer[32];
    // The pattern always yields 19 characters, well inside the 32-byte buffer.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buffer, n);
}

// A status outside the three known ones is shown exactly as given.
std::string NotificationPayload::status_text(bool korean) const {
    if (status == "success") {
        return korean ? "완료" : "Completed";
    }
    if (status == "warning") {
        return korean ? "완료(경고)" : "Completed (with errors)";
    }
    if (status == "failure") {
        return korean ? "실패" : "Failed";
    }
    return status;
}

std::string NotificationPayload::subject(bool korean) const {
    const char* icon = status == "success"   ? "✅"
                       : status == "warning" ? "⚠️"
                       : status == "failure" ? "❌"
                                             : "ℹ️";
    // Example: status "failure", profile "home", English → "❌ Tarnwick — [home] Sync Failed".
    return fmt::format("{} Tarnwick — [{}] {} {}", icon, profile_name, korean ? "동기화" : "Sync", status_text(korean));
}

std::string NotificationPayload::to_text(bool korean) const {
    std::string out;
    bool first = true;
    for (const auto& line : lines_of(*this, korean)) {
        if (!first) {
            out += '\n';
        }
        // The labels are one character shorter than "메시지" except the first.
        const char* gap = (first || line.label == "메시지") ? ": " : ":   ";
        out += line.label + gap + line.value;
        first = false;
    }
    return out;
}

// Values and the subject are escaped; the labels are fixed texts and go in unescaped. Only the
// status cell is coloured, with the same colour as the heading.
std::string NotificationPayload::to_html(bool korean) const {
    const std::string color = status_color(status);
    std::string out = "<div style=\"font-family:sans-serif;max-width:480px\">\n";
    out += fmt::format("  <h3 style=\"color:{};margin:0 0 12px\">{}</h3>\n", color, html_escape(subject(korean)));
    out += "  <table>\n";
    for (const auto& line : lines_of(*this, korean)) {
        std::string value = html_escape(line.value);
        if (line.label == "상태") {
            value = fmt::format("<span style=\"color:{};font-weight:bold\">{}</span>", color, value);
        }
        out += fmt::format(
            "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">{}</td><td style=\"padding:4px 0\">{}</td></tr>\n",
            line.label, value);
    }
    out += "  </table>\n";
    out += "  <p style=\"font-size:11px;color:#aaa;margin-top:16px\">Tarnwick 자동 알림</p>\n";
    out += "</div>";
    return out;
}

// "slack" and "discord" get their chat formats. Any other type, including a misspelt one, gets the
// flat custom object with every payload field. The plain text is fenced in triple backticks so
// both chats show it in monospace.
ordered_json webhook_body(const NotificationPayload& payload, std::string_view type, bool korean) {
    const std::string subject = payload.subject(korean);
    const std::string fenced = "```" + payload.to_text(korean) + "```";
    const std::string& status = payload.status;
    if (type == "slack") {
        const char* icon = status == "success"   ? ":white_check_mark:"
                           : status == "warning" ? ":warning:"
                           : status == "failure" ? ":x:"
                                                 : ":bell:";
        ordered_json text_object = {{"type", "mrkdwn"}, {"text", fenced}};
        ordered_json block = {{"type", "section"}, {"text", std::move(text_object)}};
        return ordered_json{{"text", fmt::format("{} *{}*", icon, subject)},
                            {"blocks", ordered_json::array({std::move(block)})}};
    }
    if (type == "discord") {
        const std::int64_t color = status == "success"   ? 1751212
                                   : status == "warning" ? 15253544
                                   : status == "failure" ? 15224874
                                                         : 8421504;
        ordered_json embed = {{"title", subject}, {"description", fenced}, {"color", color}};
        return ordered_json{{"embeds", ordered_json::array({std::move(embed)})}};
    }
    return ordered_json{{"title", subject},
                        {"status", status},
                        {"profile", payload.profile_name},
                        {"timestamp", payload.timestamp},
                        {"copied", payload.copied},
                        {"deleted", payload.deleted},
                        {"errors", payload.errors},
                        {"duration_sec", payload.duration_sec},
                        {"message", payload.error_message}};
}

// Each piece becomes one encoded-word, and the pieces are joined by CRLF plus a blank, which is
// header folding. An empty text gives an empty header value.
std::string encode_subject_header(std::string_view text) {
    // 39 bytes make 52 Base64 characters: a 64-character encoded-word, which
    // fits after "Subject: " on the first line (73) and after the folding
    // blank on the others.
    constexpr std::size_t MAX_BYTES = 39;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(pos + MAX_BYTES, text.size());
        // Never split a character: an encoded-word must decode on its own.
        while (end < text.size() && end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        if (!out.empty()) {
            out += "\r\n ";
        }
        out += "=?UTF-8?B?" + base64(text.substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

// ---- notifier --------------------------------------------------------------------

struct SyncNotifier::Config {
    // Immutable once built and shared through shared_ptr<const>. The notifier's copies and its
    // send threads all read the same settings without locking.
    ordered_json settings;
    bool korean = true;
};

namespace {

// The two channels are independent: a failed email still lets the webhook run. Outcomes are only
// logged; nothing escapes to the caller.
void deliver(const ordered_json& settings, bool korean, const NotificationPayload& payload) {
    const std::string subject = payload.subject(korean);
    if (flag(sub_object(settings, "email"), "enabled", false)) {
        try {
            send_email(settings, payload, korean);
            logger()->info("이메일 알림 발송: {}", subject);
        } catch (...) {
            logger()->error("이메일 알림 실패: {}", error_text(std::current_exception()));
        }
    }
    if (flag(sub_object(settings, "webhook"), "enabled", false)) {
        try {
            send_webhook(settings, payload, korean);
            logger()->info("웹훅 알림 발송: {}", subject);
        } catch (...) {
            logger()->error("웹훅 알림 실패: {}", error_text(std::current_exception()));
        }
    }
}

}  // namespace

// Settings that are not an object are replaced by an empty one, so every switch reads as its
// default, and enabled() is false.
SyncNotifier::SyncNotifier(ordered_json notifications, bool korean)
    : config_(std::make_shared<const Config>(
          Config{notifications.is_object() ? std::move(notifications) : ordered_json::object(), korean})) {}

// A missing language counts as "ko"; any other value selects English.
SyncNotifier SyncNotifier::from_settings(const ordered_json& settings) {
    const std::string language = text(settings, "language", "ko");
    return SyncNotifier(sub_object(settings, "notifications"), language == "ko");
}

// The master switch. notify_result sends nothing while it is off, but test_email and test_webhook
// ignore it.
bool SyncNotifier::enabled() const noexcept { return flag(config_->settings, "enabled", false); }

const ordered_json& SyncNotifier::settings() const noexcept { return config_->settings; }

std::shared_future<void> SyncNotifier::notify_result(NotificationPayload payload) const noexcept {
    try {
        const ordered_json& s = config_->settings;
        // Defaults: success is off, warning and failure are on, and any other status is never
        // sent.
        const bool wanted = payload.status == "success"   ? flag(s, "on_success", false)
                            : payload.status == "warning" ? flag(s, "on_warning", true)
                            : payload.status == "failure" ? flag(s, "on_failure", true)
                                                          : false;
        if (!enabled() || !wanted) {
            return ready_future();
        }
        // The returned future completes once the thread has tried both channels, whatever the
        // outcome, so callers can wait for delivery to finish.
        auto done = std::make_shared<std::promise<void>>();
        std::shared_future<void> finished = done->get_future().share();
        // The thread shares the configuration, so replacing this notifier
        // while it sends changes nothing for it. Detached: a slow server must
        // not hold up whoever drops the notifier.
        std::thread([config = config_, payload = std::move(payload), done] {
            try {
                deliver(config->settings, config->korean, payload);
            } catch (...) {
                // Only a failing log sink gets here; nobody is left to tell.
            }
            // Reached on every path through the thread, so a waiter on the future is never left
            // blocked.
            done->set_value();
        }).detach();
        return finished;
    } catch (...) {
        // Thread creation or allocation failed. The run is reported as done without sending.
        try {
            logger()->debug("알림 발송 스레드를 시작하지 못했습니다: {}", error_text(std::current_exception()));
            return ready_future();
        } catch (...) {
            // Reached only when logging itself throws. The default-constructed future is not
            // valid(), so callers must check valid() before waiting on it.
            return {};
        }
    }
}

// Sends a fixed test payload synchronously on the caller's thread, ignoring every switch. Returns
// success or the error text.
std::pair<bool, std::string> SyncNotifier::test_email() const noexcept {
    try {
        send_email(config_->settings, test_payload(), config_->korean);
        return {true, "이메일 전송 성공"};
    } catch (...) {
        return {false, error_text(std::current_exception())};
    }
}

// Like test_email: synchronous, ignores the switches, and reports the failure text instead of
// throwing.
std::pair<bool, std::string> SyncNotifier::test_webhook() const noexcept {
    try {
        send_webhook(config_->settings, test_payload(), config_->korean);
        return {true, "웹훅 전송 성공"};
    } catch (...) {
        return {false, error_text(std::current_exception())};
    }
}

}  // namespace tw
