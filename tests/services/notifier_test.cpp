/*
 * Tests NotificationPayload's texts (subject, plain text, HTML) and SyncNotifier's delivery
 * against real local servers. The servers are Python scripts that record each HTTP request or SMTP
 * message as a numbered JSON file in their folder. ScriptServer starts each script in its own
 * process group and reads its port from a file the script writes. Suite fixtures start the servers
 * once; each test counts the recorded files before and after a call and reads the newest one. Log
 * lines captured from the notifier's logger are also checked, so that URLs, tokens and passwords
 * never appear in them.
 */
#include "services/notifier.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "loopback_ports.h"
#include "python_runner.h"
#include "temp_dir.h"
#include "credentials/credential_store.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path script_dir() {
    // Scripts are found under TARNWICK_SOURCE_DIR when it is set and non-empty, otherwise next to
    // this source file via __FILE__.
    if (const char* root = std::getenv("TARNWICK_SOURCE_DIR"); root != nullptr && *root != '\0') {
        return fs::path(root) / "tests" / "services";
    }
    return fs::path(__FILE__).parent_path();
}

// Waits for `path` to appear; a start-up limit, not a measurement.
bool wait_for_file(const fs::path& path, double limit_sec = 30.0) {
    // Polls every 20 ms until the deadline. A false result means the server never wrote its port
    // file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_sec);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A Python server script in its own process group, output to a log file;
// killed with its children when the object goes away (or the test dies).
// The script writes OUT_DIR/port once it listens.
class ScriptServer {
public:
    // argv points into the strings held by args, which stay alive until execv copies them into the
    // new process image.
    ScriptServer(const std::string& script, const fs::path& out_dir, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"/usr/bin/python3", (script_dir() / script).string(), out_dir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string log = (out_dir / "server.log").string();
        pid_ = ::fork();
        // Child side: setpgid makes the child its own process-group leader, so kill(-pid) can
        // later reach the script and anything it spawns. PR_SET_PDEATHSIG kills it if the test
        // process dies. Stdout and stderr go to server.log, and _exit(127) ends the child if exec
        // fails.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The server log is included in the exception, so a start-up failure shows the script's
        // own output.
        if (!wait_for_file(out_dir / "port")) {
            stop();
            throw std::runtime_error(script + " did not start: " + test::read_text(log));
        }
        // The port file holds the listening port as text.
        port_ = std::stoi(test::read_text(out_dir / "port"));
    }
    ~ScriptServer() { stop(); }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const noexcept { return port_; }

private:
    void stop() noexcept {
        // Kills the whole group and then the pid itself, and reaps the child. Resetting pid_ to -1
        // makes a second stop, such as the destructor after a failed start, do nothing.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// A throwaway CA and a certificate it signed for localhost and 127.0.0.1.
void make_certificates(const fs::path& dir) {
    // Runs openssl from an inline Python script: a self-signed CA, then a localhost key and CSR,
    // then a server certificate signed by that CA with subjectAltName for localhost and 127.0.0.1.
    // Any failure throws with the script's output.
    const auto outcome = test::run_python(R"(
import subprocess, sys
d = sys.argv[1]
def run(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)
run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tarnwick notifier test CA",
    "-keyout", d + "/ca.key", "-out", d + "/ca.pem")
run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", d + "/server.key",
    "-out", d + "/server.csr")
open(d + "/san.ext", "w").write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
run("x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
    "-days", "2", "-extfile", d + "/san.ext", "-out", d + "/server.pem")
)",
                                          {dir.string()});
    if (outcome.exit_code != 0) {
        throw std::runtime_error("making the test certificates failed: " + outcome.out);
    }
}

// Sets (or with nullopt removes) an environment variable for the scope.
class ScopedEnv {
public:
    // The previous value, if any, is saved so the destructor can restore it.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
            saved_ = old;
        }
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        // Restores the saved value, or unsets the variable if it had none before.
        if (saved_) {
            ::setenv(name_.c_str(), saved_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Counts only the folder's direct entries whose names have both the prefix and the suffix.
std::size_t count_files(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix)) {
            ++n;
        }
    }
    return n;
}

std::size_t count_lines(const fs::path& file) {
    // A file that was never created counts as zero lines rather than an error.
    if (!fs::exists(file)) {
        return 0;
    }
    const std::string text = test::read_text(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool any_contains(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& line : lines) {
        if (line.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Contains every HTML-special character (&, <, >, ", ') in the profile name, plus markup in the
// message, for the escaping checks. 12.34 seconds is shown as 12.3.
NotificationPayload sample_payload() {
    NotificationPayload p;
    p.profile_name = "A&B <문서> \"q\" 'x'";
    p.status = "warning";
    p.copied = 3;
    p.deleted = 1;
    p.errors = 2;
    p.duration_sec = 12.34;
    p.error_message = "<b>실패</b> & 재시도";
    p.timestamp = "2026-12-16 10:00:00";
    return p;
}

// ---- texts -------------------------------------------------------------------

TEST(NotificationPayloadTest, SubjectAndStatusTextFollowStatusAndLanguage) {
    // Emoji and wording follow the status and the language, with the profile in brackets. An
    // unrecognised status like "cancelled" is inserted as it stands into the Korean "sync …"
    // phrase.
    struct Case {
        std::string status;
        bool korean;
        std::string subject;
    };
    const std::vector<Case> cases = {
        {"success", true, "✅ Tarnwick — [문서] 동기화 완료"},
        {"warning", true, "⚠️ Tarnwick — [문서] 동기화 완료(경고)"},
        {"failure", true, "❌ Tarnwick — [문서] 동기화 실패"},
        {"cancelled", true, "ℹ️ Tarnwick — [문서] 동기화 cancelled"},
        {"success", false, "✅ Tarnwick — [문서] Sync Completed"},
        {"warning", false, "⚠️ Tarnwick — [문서] Sync Completed (with errors)"},
        {"failure", false, "❌ Tarnwick — [문서] Sync Failed"},
    };
    for (const auto& c : cases) {
        NotificationPayload p;
        p.profile_name = "문서";
        p.status = c.status;
        EXPECT_EQ(p.subject(c.korean), c.subject) << c.status << " korean=" << c.korean;
    }
}

TEST(NotificationPayloadTest, PlainTextHasKoreanLabelsAndTheMessageOnlyWhenThereIsOne) {
    NotificationPayload p = sample_payload();
    // The field labels are Korean whatever the flag; only the status text follows it (false gives
    // "Completed (with errors)"). Counts carry unit suffixes, and the duration has one decimal.
    EXPECT_EQ(p.to_text(false),
              "프로필: A&B <문서> \"q\" 'x'\n"
              "상태:   Completed (with errors)\n"
              "시각:   2026-12-16 10:00:00\n"
              "복사:   3개\n"
              "삭제:   1개\n"
              "오류:   2건\n"
              "소요:   12.3초\n"
              "메시지: <b>실패</b> & 재시도");
    // With an empty message the 메시지 line disappears, and a zero duration still prints as "0.0초".
    p.error_message.clear();
    p.duration_sec = 0;
    EXPECT_EQ(p.to_text(true),
              "프로필: A&B <문서> \"q\" 'x'\n"
              "상태:   완료(경고)\n"
              "시각:   2026-12-16 10:00:00\n"
              "복사:   3개\n"
              "삭제:   1개\n"
              "오류:   2건\n"
              "소요:   0.0초");
}

TEST(NotificationPayloadTest, HtmlEscapesEveryValue) {
    // Both the heading and every cell escape &, <, >, " and ' as &amp;, &lt;, &gt;, &quot; and
    // &#x27;. The warning status colours the heading and the status cell #E8A838.
    EXPECT_EQ(sample_payload().to_html(true),
              "<div style=\"font-family:sans-serif;max-width:480px\">\n"
              "  <h3 style=\"color:#E8A838;margin:0 0 12px\">⚠️ Tarnwick — [A&amp;B &lt;문서&gt; &quot;q&quot; "
              "&#x27;x&#x27;] 동기화 완료(경고)</h3>\n"
              "  <table>\n"
              "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">프로필</td><td style=\"padding:4px 0\">"
              "A&amp;B &lt;문서&gt; &quot;q&quot; &#x27;x&#x27;</td></tr>\n"
              "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">상태</td><td style=\"padding:4px 0\">"
              "<span style=\"color:#E8A838;font-weight:bold\">완료(경고)</span></td></tr>\n"
              "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">시각</td><td style=\"padding:4px 0\">"
              "2026-12-16 10:00:00</td></tr>\n"
              "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">복사</td><td style=\"padding:4px 0\">3개</td></tr>\n"
              "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">삭제</td><td style=\"padding:4px 0\">1개</td></tr>\n"
              "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">오류</td><td style=\"padding:4px 0\">2건</td></tr>\n"
              "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">소요</td><td style=\"padding:4px 0\">12.3초</td></tr>\n"
              "    <tr><td style=\"padding:4px 12px 4px 0;color:#888\">메시지</td><td style=\"padding:4px 0\">"
              "&lt;b&gt;실패&lt;/b&gt; &amp; 재시도</td></tr>\n"
              "  </table>\n"
              "  <p style=\"font-size:11px;color:#aaa;margin-top:16px\">Tarnwick 자동 알림</p>\n"
              "</div>");
    // A status with no known colour falls back to grey #888 in the heading.
    NotificationPayload other;
    other.status = "paused";
    EXPECT_THAT(other.to_html(true), HasSubstr("<h3 style=\"color:#888;margin:0 0 12px\">"));
}

// ---- webhooks against a real receiver ------------------------------------------

class WebhookTest : public ::testing::Test {
protected:
    // A single receiver serves the whole suite. Request files accumulate across tests, so every
    // check is relative to the count taken just before.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        server_ = new ScriptServer("http_receiver.py", dir_->path(), {});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }
    // The status file sets the receiver's reply code; removing it keeps one test's code from
    // carrying into the next.
    void TearDown() override { fs::remove(dir_->path() / "status"); }

    static std::string url(const std::string& path = "/hook") {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    static void answer_with(int status) { test::write_text(dir_->path() / "status", std::to_string(status)); }
    static std::size_t requests() { return count_files(dir_->path(), "request-", ".json"); }
    // Request files are numbered from 1, so the one just made is number before + 1.
    static ordered_json request(std::size_t n) {
        return parse_json(test::read_text(dir_->path() / ("request-" + std::to_string(n) + ".json")));
    }
    // Top-level enabled plus on_success true, so that even a success payload passes the notice
    // rules.
    static ordered_json settings_for(ordered_json webhook) {
        return ordered_json{{"enabled", true}, {"on_success", true}, {"webhook", std::move(webhook)}};
    }

    static test::TempDir* dir_;
    static ScriptServer* server_;
};
test::TempDir* WebhookTest::dir_ = nullptr;
ScriptServer* WebhookTest::server_ = nullptr;

TEST_F(WebhookTest, PostsEachBodyAsCompactAsciiJson) {
    NotificationPayload p;
    p.profile_name = "문서 & <백업>";
    p.status = "failure";
    p.copied = 5;
    p.errors = 1;
    p.duration_sec = 2.5;
    p.error_message = "디스크 가득 참 🚀";
    p.timestamp = "2026-12-16 10:00:00";
    const std::string subject =
        R"(\u274c Tarnwick \u2014 [\ubb38\uc11c & <\ubc31\uc5c5>] \ub3d9\uae30\ud654 \uc2e4\ud328)";
    const std::string fenced =
        R"(```\ud504\ub85c\ud544: \ubb38\uc11c & <\ubc31\uc5c5>\n\uc0c1\ud0dc:   \uc2e4\ud328\n)"
        R"(\uc2dc\uac01:   2026-12-16 10:00:00\n\ubcf5\uc0ac:   5\uac1c\n\uc0ad\uc81c:   0\uac1c\n)"
        R"(\uc624\ub958:   1\uac74\n\uc18c\uc694:   2.5\ucd08\n)"
        R"(\uba54\uc2dc\uc9c0: \ub514\uc2a4\ud06c \uac00\ub4dd \ucc38 \ud83d\ude80```)";
    const std::string custom = R"({"title":")" + subject +
                               R"(","status":"failure","profile":"\ubb38\uc11c & <\ubc31\uc5c5>",)"
                               R"("timestamp":"2026-12-16 10:00:00","copied":5,"deleted":0,"errors":1,)"
                               R"("duration_sec":2.5,"message":"\ub514\uc2a4\ud06c \uac00\ub4dd \ucc38 \ud83d\ude80"})";
    struct Case {
        std::optional<std::string> type;  // nullopt: the key is absent
        std::string body;
    };
    const std::vector<Case> cases = {
        {"slack", R"({"text":":x: *)" + subject + R"(*","blocks":[{"type":"section","text":{"type":"mrkdwn","text":")" +
                      fenced + R"("}}]})"},
        {"discord", R"({"embeds":[{"title":")" + subject + R"(","description":")" + fenced +
                        R"(","color":15224874}]})"},
        {"custom", custom},
        {"teams", custom},
        {std::nullopt, custom},
    };
    for (const auto& c : cases) {
        ordered_json webhook = {{"enabled", true}, {"url", url()}};
        if (c.type) {
            webhook["type"] = *c.type;
        }
        test::LogCapture logs("services.notifier");
        const std::size_t before = requests();
        // wait() blocks until the send has finished, so the request file already exists when
        // counted.
        SyncNotifier(settings_for(webhook)).notify_result(p).wait();
        ASSERT_EQ(requests(), before + 1) << c.type.value_or("(absent)");
        const ordered_json got = request(before + 1);
        EXPECT_EQ(got["method"], "POST");
        EXPECT_EQ(got["path"], "/hook");
        EXPECT_EQ(got["headers"]["content-type"], "application/json");
        EXPECT_EQ(got["body"], c.body) << c.type.value_or("(absent)");
        // A successful send logs one info line naming the unescaped subject.
        EXPECT_EQ(logs.at(spdlog::level::info),
                  std::vector<std::string>{"웹훅 알림 발송: ❌ Tarnwick — [문서 & <백업>] 동기화 실패"});
    }
}

// The address carries the hook's token: kept encrypted like the SMTP
// password, it is decrypted to post; one that cannot be decrypted posts
// nothing and says so, without the stored text.
TEST_F(WebhookTest, AnEncryptedAddressIsDecryptedToPost) {
    const std::size_t before = requests();
    // The stored URL is encrypted. Only the decrypted address can explain a request arriving at
    // path /secret-token.
    const auto [ok, message] =
        SyncNotifier(settings_for({{"enabled", true}, {"url", CredentialStore::encrypt(url("/secret-token"))}}))
            .test_webhook();
    EXPECT_TRUE(ok) << message;
    ASSERT_EQ(requests(), before + 1);
    EXPECT_EQ(request(before + 1)["path"], "/secret-token");

    // This string passes is_encrypted's check (asserted next) yet cannot be decrypted here, so no
    // request may be made.
    const std::string foreign = "gAAAAABnotARealTokenButItLooksLikeOne_0123456789abcdefghijklmnopqrstuvwxyz==";
    ASSERT_TRUE(CredentialStore::is_encrypted(foreign));
    test::LogCapture logs("services.notifier");
    const auto [sent, error] = SyncNotifier(settings_for({{"enabled", true}, {"url", foreign}})).test_webhook();
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, "저장된 웹훅 URL을 복호화할 수 없습니다. 설정에서 URL을 다시 입력하세요.");
    // Neither the error nor any log line may contain the stored encrypted text.
    EXPECT_FALSE(any_contains(logs.all(), foreign));
    EXPECT_EQ(requests(), before + 1);
}

TEST_F(WebhookTest, OnlyTwoHundredAndTwoHundredFourCountAsDelivered) {
    struct Case {
        int status;
        bool ok;
        std::string message;
    };
    // Only 200 and 204 count as delivered. Other 2xx codes and 302 report "웹훅 응답 오류: N". 4xx and
    // 5xx codes give the HTTP status, its reason and the receiver's body.
    const std::vector<Case> cases = {
        {200, true, "웹훅 전송 성공"},
        {204, true, "웹훅 전송 성공"},
        {202, false, "웹훅 응답 오류: 202"},
        {201, false, "웹훅 응답 오류: 201"},
        // A redirect is not followed: the token in the URL must not travel on.
        {302, false, "웹훅 응답 오류: 302"},
        {500, false, "HTTP 500 Internal Server Error: receiver says 500"},
        {404, false, "HTTP 404 Not Found: receiver says 404"},
    };
    // The webhook's enabled flag is false, yet test_webhook still posts, so that flag does not
    // gate test sends.
    const SyncNotifier notifier(settings_for({{"enabled", false}, {"url", url()}, {"type", "slack"}}));
    for (const auto& c : cases) {
        answer_with(c.status);
        const std::size_t before = requests();
        const auto [ok, message] = notifier.test_webhook();
        EXPECT_EQ(ok, c.ok) << c.status;
        EXPECT_EQ(message, c.message) << c.status;
        // Exactly one request per call shows the 302 was not followed.
        ASSERT_EQ(requests(), before + 1) << "exactly one request, no follow-up, for " << c.status;
        EXPECT_EQ(request(before + 1)["path"], "/hook");
    }
}

TEST_F(WebhookTest, RefusesUrlsThatAreNotHttpWithoutNamingThem) {
    struct Case {
        std::string url;
        std::string message;
    };
    const std::string refused = "웹훅 URL은 http:// 또는 https://로 시작해야 합니다.";
    // Each non-http(s) address, and an address with no scheme, gets a fixed message that does not
    // repeat the URL. An empty URL gets its own message.
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1:" + std::to_string(server_->port()) + "/secret-token", refused},
        {"file:///etc/secret-token", refused},
        {"127.0.0.1:" + std::to_string(server_->port()) + "/secret-token", refused},
        {"", "웹훅 URL이 설정되지 않았습니다."},
    };
    for (const auto& c : cases) {
        const std::size_t before = requests();
        const ordered_json settings = settings_for({{"enabled", true}, {"url", c.url}});
        EXPECT_EQ(SyncNotifier(settings).test_webhook(), std::make_pair(false, c.message)) << c.url;

        test::LogCapture logs("services.notifier");
        SyncNotifier(settings).notify_result(sample_payload()).wait();
        // notify_result reports the same message as one error log line prefixed "웹훅 알림 실패: ", and
        // no request reaches the receiver.
        EXPECT_EQ(logs.at(spdlog::level::err), std::vector<std::string>{"웹훅 알림 실패: " + c.message});
        EXPECT_FALSE(any_contains(logs.all(), "secret-token"));
        EXPECT_EQ(requests(), before) << c.url;
    }
}

TEST_F(WebhookTest, NoticeRulesDecideWhatIsSent) {
    struct Case {
        std::string name;
        ordered_json settings;
        std::string status;
        bool sent;
    };
    const ordered_json hook = {{"enabled", true}, {"url", url()}};
    auto with = [&hook](ordered_json extra) {
        extra["webhook"] = hook;
        return extra;
    };
    const std::vector<Case> cases = {
        {"master switch off", with({{"enabled", false}, {"on_success", true}}), "warning", false},
        {"no settings at all", ordered_json::object(), "failure", false},
        {"success by default", with({{"enabled", true}}), "success", false},
        {"warning by default", with({{"enabled", true}}), "warning", true},
        {"failure by default", with({{"enabled", true}}), "failure", true},
        {"success wanted", with({{"enabled", true}, {"on_success", true}}), "success", true},
        {"warning unwanted", with({{"enabled", true}, {"on_warning", false}}), "warning", false},
        {"failure unwanted", with({{"enabled", true}, {"on_failure", false}}), "failure", false},
        {"unknown status", with({{"enabled", true}, {"on_success", true}}), "cancelled", false},
        {"webhook off", {{"enabled", true}, {"webhook", {{"enabled", false}, {"url", url()}}}}, "failure", false},
    };
    for (const auto& c : cases) {
        NotificationPayload p = sample_payload();
        p.status = c.status;
        const std::size_t before = requests();
        test::LogCapture logs("services.notifier");
        SyncNotifier(c.settings).notify_result(p).wait();
        EXPECT_EQ(requests(), before + (c.sent ? 1 : 0)) << c.name;
        // A send produces exactly one log line (the info line) and a skipped notice produces none,
        // so skipping is silent.
        EXPECT_EQ(logs.all().size(), c.sent ? 1u : 0u) << c.name;
    }
}

TEST_F(WebhookTest, FromSettingsReadsTheNotificationsObjectAndTheLanguage) {
    // from_settings reads the "notifications" object and the top-level language. "en" switches the
    // subject to English, and a discord warning embed uses colour 15253544.
    const ordered_json settings = {
        {"language", "en"},
        {"notifications", settings_for({{"enabled", true}, {"url", url()}, {"type", "discord"}})}};
    const SyncNotifier notifier = SyncNotifier::from_settings(settings);
    EXPECT_TRUE(notifier.enabled());
    EXPECT_EQ(notifier.settings(), settings["notifications"]);
    const std::size_t before = requests();
    NotificationPayload p = sample_payload();
    p.profile_name = "docs";
    notifier.notify_result(p).wait();
    ASSERT_EQ(requests(), before + 1);
    const ordered_json body = parse_json(request(before + 1)["body"].get<std::string>());
    EXPECT_EQ(body["embeds"][0]["title"], "⚠️ Tarnwick — [docs] Sync Completed (with errors)");
    EXPECT_EQ(body["embeds"][0]["color"], 15253544);

    // Settings without a notifications object give a disabled notifier whose settings() is an
    // empty object.
    EXPECT_FALSE(SyncNotifier::from_settings(ordered_json::object()).enabled());
    EXPECT_EQ(SyncNotifier::from_settings(ordered_json::object()).settings(), ordered_json::object());
}

// ---- e-mail against a real SMTP server ------------------------------------------

constexpr const char* kUser = "notify-user";
// The user name and password the TLS server is started with; other credentials get refused with
// 535, as a later test shows.
constexpr const char* kPassword = "s3cret-Pa55word";

class EmailTest : public ::testing::Test {
protected:
    // The suite starts a TLS SMTP server using the throwaway certificate and these credentials, a
    // plain SMTP server, and an HTTP receiver for the mixed-channel test. Teardown stops each
    // server before deleting its folder.
    static void SetUpTestSuite() {
        certs_ = new test::TempDir();
        make_certificates(certs_->path());
        tls_dir_ = new test::TempDir();
        tls_server_ = new ScriptServer("smtp_server.py", tls_dir_->path(),
                                       {"tls", (certs_->path() / "server.pem").string(),
                                        (certs_->path() / "server.key").string(), kUser, kPassword});
        plain_dir_ = new test::TempDir();
        plain_server_ = new ScriptServer("smtp_server.py", plain_dir_->path(), {"plain"});
        hook_dir_ = new test::TempDir();
        hook_server_ = new ScriptServer("http_receiver.py", hook_dir_->path(), {});
    }
    static void TearDownTestSuite() {
        delete hook_server_;
        delete hook_dir_;
        delete plain_server_;
        delete plain_dir_;
        delete tls_server_;
        delete tls_dir_;
        delete certs_;
    }

    // The test CA is what the system trusts while a test runs.
    ScopedEnv trust_{"SSL_CERT_FILE", (certs_->path() / "ca.pem").string()};

    // A port of 0 selects the TLS server. Two recipients let the tests check both the envelope and
    // the To header.
    static ordered_json email_settings(const std::string& password, int port = 0) {
        return ordered_json{{"enabled", true},
                            {"smtp_host", "127.0.0.1"},
                            {"smtp_port", port == 0 ? tls_server_->port() : port},
                            {"use_tls", true},
                            {"username", kUser},
                            {"password", password},
                            {"from_addr", "tarnwick@example.test"},
                            {"to_addrs", {"ops@example.test", "backup@example.test"}}};
    }
    static std::size_t messages(const test::TempDir& dir) { return count_files(dir.path(), "message-", ".json"); }
    // The server appends one line per connection, so this count shows whether any connection was
    // attempted at all.
    static std::size_t connections(const test::TempDir& dir) { return count_lines(dir.path() / "connections"); }
    static ordered_json message(const test::TempDir& dir, std::size_t n) {
        return parse_json(test::read_text(dir.path() / ("message-" + std::to_string(n) + ".json")));
    }

    static test::TempDir* certs_;
    static test::TempDir* tls_dir_;
    static ScriptServer* tls_server_;
    static test::TempDir* plain_dir_;
    static ScriptServer* plain_server_;
    static test::TempDir* hook_dir_;
    static ScriptServer* hook_server_;
};
test::TempDir* EmailTest::certs_ = nullptr;
test::TempDir* EmailTest::tls_dir_ = nullptr;
ScriptServer* EmailTest::tls_server_ = nullptr;
test::TempDir* EmailTest::plain_dir_ = nullptr;
ScriptServer* EmailTest::plain_server_ = nullptr;
test::TempDir* EmailTest::hook_dir_ = nullptr;
ScriptServer* EmailTest::hook_server_ = nullptr;

TEST_F(EmailTest, SendsMultipartMailOverStartTlsWithLoginAndTheStoredPassword) {
    // Sends a notice and checks that the mail was received over an upgraded TLS connection, after
    // login with the decrypted password, and split into a plain and an HTML part.
    NotificationPayload p = sample_payload();
    // Long enough for several encoded-words, with Hangul and emoji to split.
    p.profile_name = "주간 백업 🚀 <사진> & \"문서\" 보관함 — 외장 디스크 📦 2026년 12월";
    // The password is stored encrypted; the server accepts the login only if the notifier decrypts
    // it.
    const ordered_json settings = {{"enabled", true}, {"email", email_settings(CredentialStore::encrypt(kPassword))}};
    ASSERT_TRUE(CredentialStore::is_encrypted(settings["email"]["password"].get<std::string>()));

    test::LogCapture logs("services.notifier");
    const std::size_t before = messages(*tls_dir_);
    SyncNotifier(settings).notify_result(p).wait();
    EXPECT_EQ(logs.all(), std::vector<std::string>{"이메일 알림 발송: " + p.subject(true)});
    ASSERT_EQ(messages(*tls_dir_), before + 1);

    const ordered_json m = message(*tls_dir_, before + 1);
    EXPECT_TRUE(m["tls"]);
    EXPECT_TRUE(m["authenticated"]);
    EXPECT_EQ(m["mail_from"], "tarnwick@example.test");
    EXPECT_EQ(m["rcpt_tos"], (ordered_json{"ops@example.test", "backup@example.test"}));
    EXPECT_EQ(m["from"], "tarnwick@example.test");
    EXPECT_EQ(m["to"], "ops@example.test, backup@example.test");
    EXPECT_TRUE(m["has_date"]);
    EXPECT_EQ(m["subject"], p.subject(true));
    // The long subject must be split into more than two MIME encoded-words. Each is at most 75
    // characters, each decodes on its own without splitting a character, and no header line
    // exceeds 76 characters.
    EXPECT_GT(m["encoded_words"].size(), 2u) << m["raw_subject"];
    for (const auto& length : m["encoded_words"]) {
        EXPECT_LE(length.get<int>(), 75);
    }
    EXPECT_TRUE(m["encoded_words_decode_alone"]) << "an encoded-word splits a character";
    EXPECT_LE(m["longest_header_line"].get<int>(), 76);
    EXPECT_EQ(m["content_type"], "multipart/alternative");
    ASSERT_EQ(m["parts"].size(), 2u);
    EXPECT_EQ(m["parts"][0]["content_type"], "text/plain");
    EXPECT_EQ(m["parts"][0]["charset"], "utf-8");
    EXPECT_EQ(m["parts"][0]["content"], p.to_text(true));
    EXPECT_EQ(m["parts"][1]["content_type"], "text/html");
    EXPECT_EQ(m["parts"][1]["charset"], "utf-8");
    EXPECT_EQ(m["parts"][1]["content"], p.to_html(true));
    const std::string html = m["parts"][1]["content"];
    // The HTML part carries the escaped profile and message; the plain part keeps the raw
    // characters.
    EXPECT_THAT(html, HasSubstr("&lt;사진&gt; &amp; &quot;문서&quot;"));
    EXPECT_THAT(html, HasSubstr("&lt;b&gt;실패&lt;/b&gt; &amp; 재시도"));
    EXPECT_THAT(html, Not(HasSubstr("<사진>")));
    EXPECT_THAT(m["parts"][0]["content"].get<std::string>(), HasSubstr("<사진> & \"문서\""));
}

TEST_F(EmailTest, TestEmailSendsEvenWhenNotificationsAreOff) {
    ordered_json email = email_settings(kPassword);  // a plain password from an older file still works
    email["enabled"] = false;
    email.erase("from_addr");  // the user name stands in
    // Both the top-level and the email enabled flags are off, yet test_email sends anyway.
    const SyncNotifier notifier(ordered_json{{"enabled", false}, {"email", email}});
    const std::size_t before = messages(*tls_dir_);
    EXPECT_EQ(notifier.test_email(), std::make_pair(true, std::string("이메일 전송 성공")));
    ASSERT_EQ(messages(*tls_dir_), before + 1);
    const ordered_json m = message(*tls_dir_, before + 1);
    // The test message uses the profile 테스트, a success status and zero counts.
    EXPECT_EQ(m["subject"], "✅ Tarnwick — [테스트] 동기화 완료");
    // With from_addr removed, the envelope sender is the SMTP user name.
    EXPECT_EQ(m["mail_from"], kUser);
    EXPECT_THAT(m["parts"][0]["content"].get<std::string>(), HasSubstr("복사:   0개\n삭제:   0개\n오류:   0건"));

    // and notify_result does not, the switch being off
    notifier.notify_result(sample_payload()).wait();
    EXPECT_EQ(messages(*tls_dir_), before + 1);
}

// A wrong password makes the server refuse the login. test_email returns its code as "Login denied
// (535)", and neither that text nor any log line may contain either password.
TEST_F(EmailTest, WrongPasswordFailsWithoutTheSecretInAnyMessage) {
    const std::string wrong = "Wr0ng-Secret-Value";
    const ordered_json settings = {{"enabled", true}, {"email", email_settings(CredentialStore::encrypt(wrong))}};
    const std::size_t before = messages(*tls_dir_);

    const auto [ok, error] = SyncNotifier(settings).test_email();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Login denied (535)");
    EXPECT_THAT(error, Not(HasSubstr(wrong)));

    test::LogCapture logs("services.notifier");
    SyncNotifier(settings).notify_result(sample_payload()).wait();
    const auto errors = logs.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("이메일 알림 실패: ")) << errors[0];
    EXPECT_FALSE(any_contains(logs.all(), wrong));
    EXPECT_FALSE(any_contains(logs.all(), kPassword));
    EXPECT_EQ(messages(*tls_dir_), before);
}

TEST_F(EmailTest, PasswordThatCannotBeDecryptedSendsNothing) {
    // Looks like a token of this store but was made under some other key.
    const std::string foreign = "gAAAAABnotARealTokenButItLooksLikeOne_0123456789abcdefghijklmnopqrstuvwxyz==";
    ASSERT_TRUE(CredentialStore::is_encrypted(foreign));
    const ordered_json settings = {{"enabled", true}, {"email", email_settings(foreign)}};
    // Connections are counted rather than messages, to show that no connection is even opened.
    const std::size_t before = connections(*tls_dir_);

    test::LogCapture logs("services.notifier");
    test::LogCapture store_logs("transport.ssh.credential_store");
    const auto [ok, error] = SyncNotifier(settings).test_email();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "저장된 SMTP 비밀번호를 복호화할 수 없습니다. 설정에서 비밀번호를 다시 입력하세요.");
    SyncNotifier(settings).notify_result(sample_payload()).wait();
    EXPECT_EQ(logs.at(spdlog::level::err), std::vector<std::string>{"이메일 알림 실패: " + error});
    EXPECT_FALSE(any_contains(logs.all(), foreign));
    // The credential store's own logger must not leak the token either.
    EXPECT_FALSE(any_contains(store_logs.all(), foreign));
    EXPECT_EQ(connections(*tls_dir_), before) << "no connection for a password that cannot be used";
}

TEST_F(EmailTest, ServerCertificateFromAnUntrustedAuthorityFailsTheSend) {
    // Unsetting SSL_CERT_FILE for this scope drops the test CA, so the server's certificate cannot
    // be verified. This guard is destroyed before the fixture's and restores the CA path first.
    ScopedEnv system_only("SSL_CERT_FILE", std::nullopt);
    const std::size_t before = messages(*tls_dir_);
    const auto [ok, error] =
        SyncNotifier(ordered_json{{"email", email_settings(kPassword)}}).test_email();
    EXPECT_FALSE(ok);
    EXPECT_THAT(error, HasSubstr("certificate"));
    EXPECT_EQ(messages(*tls_dir_), before);
}

TEST_F(EmailTest, PlainExchangeOnlyWithoutTls) {
    // Without use_tls and with an empty user name, the exchange stays in the clear with no login.
    ordered_json email = email_settings("", plain_server_->port());
    email["use_tls"] = false;
    email["username"] = "";
    const std::size_t before = messages(*plain_dir_);
    EXPECT_EQ(SyncNotifier(ordered_json{{"email", email}}).test_email().first, true);
    ASSERT_EQ(messages(*plain_dir_), before + 1);
    EXPECT_FALSE(message(*plain_dir_, before + 1)["tls"]);
    EXPECT_FALSE(message(*plain_dir_, before + 1)["authenticated"]);

    // With use_tls a server that cannot upgrade is refused, not used in the clear.
    email["use_tls"] = true;
    // With use_tls set, a server that cannot upgrade makes the send fail, and no message is
    // stored.
    EXPECT_EQ(SyncNotifier(ordered_json{{"email", email}}).test_email().first, false);
    EXPECT_EQ(messages(*plain_dir_), before + 1);
}

TEST_F(EmailTest, MissingHostOrRecipientsIsReported) {
    const std::string missing = "SMTP 호스트 또는 수신 주소가 설정되지 않았습니다.";
    ordered_json no_host = email_settings(kPassword);
    no_host.erase("smtp_host");
    ordered_json no_recipients = email_settings(kPassword);
    no_recipients["to_addrs"] = ordered_json::array();
    // A missing host, an empty recipient list and an empty email object all give the same message.
    for (const auto& email : {no_host, no_recipients, ordered_json::object()}) {
        EXPECT_EQ(SyncNotifier(ordered_json{{"email", email}}).test_email(), std::make_pair(false, missing));
    }
}

TEST_F(EmailTest, FailedMailDoesNotStopTheWebhook) {
    // The email goes to refusing.port(), where the send fails. This test is the only one using the
    // hook receiver, so its request count is absolute.
    const test::RefusingPort refusing;
    const ordered_json settings = {
        {"enabled", true},
        {"email", email_settings(kPassword, refusing.port())},
        {"webhook",
         {{"enabled", true}, {"url", "http://127.0.0.1:" + std::to_string(hook_server_->port()) + "/h"}}}};
    test::LogCapture logs("services.notifier");
    const NotificationPayload p = sample_payload();
    SyncNotifier(settings).notify_result(p).wait();
    const auto errors = logs.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // The one error line is the email's, while the webhook still logs its info line and delivers
    // its request.
    EXPECT_TRUE(errors[0].starts_with("이메일 알림 실패: ")) << errors[0];
    EXPECT_EQ(logs.at(spdlog::level::info), std::vector<std::string>{"웹훅 알림 발송: " + p.subject(true)});
    EXPECT_EQ(count_files(hook_dir_->path(), "request-", ".json"), 1u);
}

}  // namespace
}  // namespace tw
