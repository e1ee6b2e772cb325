#pragma once

// Tells the user about finished runs: an e-mail (SMTP through libcurl, STARTTLS
// with certificate and host name checks, login when a user name is set) and a
// JSON post to a webhook (Slack, Discord or a plain receiver).
//
// Trust: servers are verified against the system's authorities. As with
// OpenSSL's own tools, SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (a hashed
// folder) replace the default locations when they are set, which is also how
// a private mail server's CA is trusted.
//
// Webhooks: only http:// and https:// URLs are used; anything else is refused
// before a connection is made. Redirects are never followed (a webhook URL
// carries its token, and a 3xx answer is reported like any unexpected status).
// Only 200 and 204 count as delivered.
//
// Neither the password nor the webhook URL ever appears in a log line.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "utils/json_io.h"

namespace tw {

// The local time now as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp_now();

// One finished run, as the container reports it.
struct NotificationPayload {
    std::string profile_name;
    std::string status;  // "success", "warning" or "failure"
    std::int64_t copied = 0;
    std::int64_t deleted = 0;
    std::int64_t errors = 0;
    double duration_sec = 0;
    std::string error_message{};
    std::string timestamp = local_timestamp_now();

    // "완료"/"완료(경고)"/"실패" in Korean, "Completed"/"Completed (with
    // errors)"/"Failed" otherwise; an unknown status prints as itself.
    std::string status_text(bool korean) const;
    // "✅ Tarnwick — [name] 동기화 완료" and the like.
    std::string subject(bool korean) const;
    // Lines with Korean labels, joined by "\n"; the status value follows the
    // language.
    std::string to_text(bool korean) const;
    // The same lines as a small HTML table; every value is escaped.
    std::string to_html(bool korean) const;
};

// The webhook body for `type` ("slack", "discord", anything else: the plain
// receiver's object), keys in their documented order.
ordered_json webhook_body(const NotificationPayload& payload, std::string_view type, bool korean);

// A Subject header value for any UTF-8 text: RFC 2047 encoded-words (UTF-8,
// "B" encoding), each at most 75 characters and holding whole characters,
// folded so that no line of the "Subject: " header exceeds 76 characters.
std::string encode_subject_header(std::string_view text);

// Immutable after construction; any thread may call any member. A changed
// configuration means a new notifier: a send already under way keeps the
// configuration it started with.
class SyncNotifier {
public:
    // `notifications` is the settings object of that name; `korean` picks the
    // language of the status texts.
    explicit SyncNotifier(ordered_json notifications = ordered_json::object(), bool korean = true);

    // From the whole settings object: its `notifications` object (empty when
    // absent) and its `language` ("ko" when absent).
    static SyncNotifier from_settings(const ordered_json& settings);

    bool enabled() const noexcept;
    const ordered_json& settings() const noexcept;

    // Returns at once. When the notifier is enabled and the status is wanted
    // (`on_success`, default false; `on_warning` and `on_failure`, default
    // true), a new thread sends the e-mail and then the webhook, each when
    // enabled, and logs the outcome of each. The future is ready once that
    // thread is done (at once when nothing is sent); callers may drop it.
    // Never throws.
    std::shared_future<void> notify_result(NotificationPayload payload) const noexcept;

    // A "테스트" success notice through one path, enabled or not, on the
    // calling thread: (true, "이메일 전송 성공" / "웹훅 전송 성공") or
    // (false, the error text). Never throws.
    std::pair<bool, std::string> test_email() const noexcept;
    std::pair<bool, std::string> test_webhook() const noexcept;

private:
    struct Config;
    std::shared_ptr<const Config> config_;
};

}  // namespace tw
