/*
 * Tests the update checker against a local HTTPS server run as a child Python process. UpdateSite
 * starts that server, waits for it to write its port, points SSL_CERT_FILE at the server's own CA,
 * and lets each test publish files, drop control files that shape the server's answers, and read
 * back the requests it logged. FakeLauncher records installer starts instead of running anything,
 * and AutoUpdaterTest wires the site, a fresh data folder, that launcher and a log capture into
 * every AutoUpdater it makes. The free tests cover version comparison, installer naming, check
 * URLs, file hashing and real process start; the fixture tests follow check, download,
 * verification, install and cleanup through the server.
 */
#include "services/auto_updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/json_io.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

// Upper bound for anything the tests wait for; only a guard against hangs.
constexpr auto kHangGuard = 60s;
// The manifest and installer paths on the site; the installer name is what the manifests below
// publish as file_name.
constexpr const char* kManifestPath = "/download/version.json";
constexpr const char* kInstallerPath = "/files/Tarnwick_Setup_1.0.15.exe";
constexpr const char* kInstallerName = "Tarnwick_Setup_1.0.15.exe";

// Exact whole-line match, used against captured log lines.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An installer of a few 64 KiB blocks and a bit, so block-wise writing and
// progress both show.
std::string installer_bytes() {
    // Appends numbered lines until at least 200000 bytes; the result is 200,007 bytes, which the
    // progress, percentage and log checks below depend on. 200007 bytes are three full 64 KiB
    // blocks (196608) plus 3399.
    std::string bytes;
    for (int i = 0; bytes.size() < 200000; ++i) {
        bytes += "installer block " + std::to_string(i) + "\n";
    }
    return bytes;
}

// tests/services/update_server.py on 127.0.0.1 with its own CA, which
// SSL_CERT_FILE points at while the site lives.
class UpdateSite {
public:
    // Forks the server: the child asks for SIGKILL when its parent dies, sends its output to
    // server.log and execs python3 with the script and this site's folder, exiting 127 if exec
    // fails. The parent polls every 20 ms for the port file, throwing with the log text if the
    // child has ended or kHangGuard has passed.
    UpdateSite() {
        const std::string script = (fs::path(__FILE__).parent_path() / "update_server.py").string();
        const std::string log = dir_ / "server.log";
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), dir_.str().c_str(), nullptr);
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!fs::exists(dir_.path() / "port")) {
            int status = 0;
            // WNOHANG makes this a check for an ended child without blocking; pid_ is cleared
            // because that child has already been reaped.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("update server ended:\n" + test::read_text(log));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("update server did not start:\n" + test::read_text(log));
            }
            std::this_thread::sleep_for(20ms);
        }
        port_ = std::stoi(test::read_text(dir_.path() / "port"));
        // The old value is kept so the destructor can put it back.
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            saved_ca_ = old;
        }
        ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    }
    // Restores SSL_CERT_FILE first, then kills and reaps the server.
    ~UpdateSite() {
        if (saved_ca_) {
            ::setenv("SSL_CERT_FILE", saved_ca_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    UpdateSite(const UpdateSite&) = delete;
    UpdateSite& operator=(const UpdateSite&) = delete;

    // The host can be swapped to reach the same server under another name, as the redirect test
    // does.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
    }
    // Files under docs mirror URL paths; the leading slash is dropped because joining an absolute
    // path would replace docs instead of extending it.
    void put(std::string_view path, std::string_view content) const {
        test::write_text(dir_.path() / "docs" / std::string(path.substr(1)), content);
    }
    // A manifest announcing 1.0.15 with the installer's right digest, with
    // `changes` laid over it.
    void put_manifest(const ordered_json& changes = ordered_json::object()) const {
        ordered_json manifest = {{"latest_version", "1.0.15"},
                                 {"download_url", url(kInstallerPath)},
                                 {"file_name", kInstallerName},
                                 {"file_size_mb", 0.2},
                                 {"sha256", digest_hex("sha256", installer_bytes())},
                                 {"release_date", "2026-12-01"},
                                 {"update_required", false},
                                 {"message", "새 기능"}};
        manifest.update(changes);
        put(kManifestPath, dump_json(manifest));
    }
    void put_installer() const { put(kInstallerPath, installer_bytes()); }
    // Control files go in the site folder itself, outside docs, so they are never served as
    // content.
    void control(std::string_view name, std::string_view content) const {
        test::write_text(dir_.path() / std::string(name), content);
    }
    // The requests seen so far, each as {path, user_agent, cache_control}.
    std::vector<ordered_json> requests() const {
        std::vector<ordered_json> out;
        std::ifstream in(dir_.path() / "requests.log");
        for (std::string line; std::getline(in, line);) {
            out.push_back(parse_json(line));
        }
        return out;
    }
    int requests_for(std::string_view path) const {
        int n = 0;
        for (const ordered_json& r : requests()) {
            n += r["path"] == path ? 1 : 0;
        }
        return n;
    }

private:
    test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::optional<std::string> saved_ca_;
};

// Records the installers the updater asks to start; never starts one.
class FakeLauncher {
public:
    // One recorded start: the installer path and its argument list.
    struct Call {
        std::string path;
        std::vector<std::string> args;
    };
    // The returned function captures this, so the FakeLauncher must outlive every updater given
    // it. After fail() it throws an exec-format message instead of recording, which the install
    // test checks by prefix.
    InstallerLauncher launcher() {
        return [this](const std::string& path, const std::vector<std::string>& args) {
            std::lock_guard lock(mutex_);
            if (fail_) {
                throw std::runtime_error("[Errno 8] Exec format error: '" + path + "'");
            }
            calls_.push_back({path, args});
        };
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void fail() {
        std::lock_guard lock(mutex_);
        fail_ = true;
    }

private:
    // mutable so calls(), a const method, can lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool fail_ = false;
};

class AutoUpdaterTest : public ::testing::Test {
protected:
    // Version 1.0.14 by default, one step below the 1.0.15 that put_manifest announces.
    std::unique_ptr<AutoUpdater> make(std::string version = "1.0.14") {
        return std::make_unique<AutoUpdater>(
            std::move(version), AutoUpdaterOptions{site_.url(kManifestPath), data_.str(), launcher_.launcher()});
    }
    fs::path updates() const { return data_.path() / "updates"; }
    // Every file in the updates folder (partial downloads included).
    std::vector<std::string> update_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(updates(), ec)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Built first so SSL_CERT_FILE points at the site's CA before any updater exists.
    UpdateSite site_;
    test::TempDir data_;
    FakeLauncher launcher_;
    test::LogCapture logs_{"services.auto_updater"};
};

TEST(AutoUpdaterRules, CompareVersions) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Missing trailing parts count as zero, text after the digits and non-numeric parts are
    // ignored, leading zeros do not matter, an empty version equals "0.0", and parts longer than
    // any integer type still compare by value.
    const Case cases[] = {
        {"1.0.14", "1.0.14", 0},      {"1.0.14", "1.0.14.0", 0},   {"1.0.14-beta", "1.0.14", 0},
        {"1.0.9", "1.0.14", -1},      {"1.0.15", "1.0.14", 1},     {"2", "1.99.99", 1},
        {"1.x.3", "1.0.3", 0},        {"1.0.007", "1.0.7", 0},     {"", "0.0", 0},
        {"1.0.14", "", 1},            {"1.0.99999999999999999999999", "1.0.99999999999999999999998", 1},
        {"1.0.14.1", "1.0.14", 1},
    };
    for (const Case& c : cases) {
        const int got = compare_versions(c.a, c.b);
        // Only the sign is checked: (got > 0) - (got < 0) maps any result to -1, 0 or 1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(AutoUpdaterRules, InstallerFileNameStaysAPlainName) {
    // A plain file_name wins; without one the last segment of the URL path is used, with query and
    // fragment stripped.
    EXPECT_EQ(installer_file_name("Setup.exe", "https://h/x/Other.exe"), "Setup.exe");
    EXPECT_EQ(installer_file_name("", "https://h/x/Setup_1.exe?token=a/b#frag"), "Setup_1.exe");
    // Any separator of either kind, a drive prefix, "." or ".." gives no name at all.
    for (const char* bad : {"../Setup.exe", "sub/Setup.exe", "..\\Setup.exe", "C:\\x\\Setup.exe", "..", ".",
                            "/etc/Setup.exe"}) {
        EXPECT_EQ(installer_file_name(bad, "https://h/Setup.exe"), std::nullopt) << bad;
    }
    EXPECT_EQ(installer_file_name("", "https://h/download/"), std::nullopt);
    EXPECT_EQ(installer_file_name("", "https://h/download/.."), std::nullopt);
}

TEST(AutoUpdaterRules, CheckUrlComesFromSettings) {
    // A trailing slash on the base is not doubled; a missing, empty or non-string base falls back
    // to the default URL.
    EXPECT_EQ(update_check_url(ordered_json{{"update_base_url", "https://127.0.0.1:8443/"}}),
              "https://127.0.0.1:8443/download/version.json");
    EXPECT_EQ(update_check_url(ordered_json{{"update_base_url", "https://example.test/tw"}}),
              "https://example.test/tw/download/version.json");
    for (const ordered_json& settings : {ordered_json::object(), ordered_json{{"update_base_url", ""}},
                                         ordered_json{{"update_base_url", 5}}}) {
        EXPECT_EQ(update_check_url(settings), DEFAULT_UPDATE_CHECK_URL) << settings.dump();
    }
    AutoUpdater updater("1.0.14");
    EXPECT_EQ(updater.check_url(), DEFAULT_UPDATE_CHECK_URL);
    // The notes URL is the check URL with version.json replaced by release_notes.json in the same
    // folder.
    EXPECT_EQ(AutoUpdater("1.0.14", "https://h:1/download/version.json").release_notes_url(),
              "https://h:1/download/release_notes.json");
}

TEST(AutoUpdaterRules, Sha256OfAFileReadInBlocks) {
    test::TempDir dir;
    test::write_text(dir.path() / "abc", "abc");
    // The known digest of "abc"; the second file, 3 MiB plus 17 bytes, spans several read blocks
    // and a partial last one.
    EXPECT_EQ(AutoUpdater::sha256_file(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string big(3 * 1048576 + 17, 'x');
    test::write_text(dir.path() / "big", big);
    EXPECT_EQ(AutoUpdater::sha256_file(dir / "big"), digest_hex("sha256", big));
    EXPECT_THROW(AutoUpdater::sha256_file(dir / "missing"), NotFoundError);
}

TEST_F(AutoUpdaterTest, CheckTellsAvailableRequiredOrCurrent) {
    site_.put("/download/release_notes.json", dump_json(ordered_json{
        {"releases", {{{"version", "1.0.16"}, {"title", "다음"}}, {{"version", "1.0.15"}, {"title", "보안 수정"}}}}}));
    struct Case {
        ordered_json manifest;
        bool available;
        bool required;
    };
    const Case cases[] = {
        {{{"latest_version", "1.0.14"}}, false, false},
        {{{"latest_version", "1.0.14.0"}, {"min_version", "1.0.15"}}, false, false},
        {{{"latest_version", "1.0.13"}}, false, false},
        {{{"latest_version", "1.0.15"}}, true, false},
        {{{"latest_version", "1.0.15"}, {"min_version", "1.0.15"}}, true, true},
        {{{"latest_version", "1.0.15"}, {"min_version", ""}, {"min_supported_version", "1.0.15"}}, true, true},
        {{{"latest_version", "1.0.15"}, {"min_version", "1.0.10"}}, true, false},
        {{{"latest_version", "1.0.15"}, {"update_required", true}}, true, true},
    };
    auto updater = make();
    // One updater checks every case in turn; each check replaces last_result.
    for (const Case& c : cases) {
        site_.put_manifest(c.manifest);
        const UpdateInfo info = updater->check();
        EXPECT_EQ(info.error, "") << c.manifest.dump();
        EXPECT_EQ(info.available, c.available) << c.manifest.dump();
        EXPECT_EQ(info.update_required, c.required) << c.manifest.dump();
        EXPECT_EQ(info.current_version, "1.0.14");
        EXPECT_EQ(info.latest_version, c.manifest["latest_version"]);
        EXPECT_EQ(updater->last_result().latest_version, info.latest_version);
    }
    const UpdateInfo info = updater->last_result();
    EXPECT_EQ(info.file_name, kInstallerName);
    EXPECT_EQ(info.download_url, site_.url(kInstallerPath));
    EXPECT_DOUBLE_EQ(info.file_size_mb, 0.2);
    EXPECT_EQ(info.release_date, "2026-12-01");
    EXPECT_EQ(info.message, "새 기능");
    // The notes entry chosen is the one matching latest_version, not the first in the list.
    EXPECT_EQ(info.release_notes["title"], "보안 수정");

    EXPECT_TRUE(contains(logs_.at(level_enum::info), "업데이트 발견: 1.0.14 → 1.0.15"));
    EXPECT_TRUE(contains(logs_.at(level_enum::warn),
                         "현재 버전(1.0.14)이 최소 지원 버전(1.0.15) 미만 — 강제 업데이트로 전환"));
    EXPECT_TRUE(contains(logs_.at(level_enum::debug), "최신 버전 사용 중: 1.0.14"));
    // Every request names the program version; the manifest request also asks for no-cache.
    for (const ordered_json& request : site_.requests()) {
        EXPECT_EQ(request["user_agent"], "Tarnwick/1.0.14");
        if (request["path"] == kManifestPath) {
            EXPECT_EQ(request["cache_control"], "no-cache");
        }
    }
    // Release notes are fetched on every check, including those finding no update: once per case,
    // eight in all.
    EXPECT_EQ(site_.requests_for("/download/release_notes.json"), std::size(cases));
}

TEST_F(AutoUpdaterTest, BrokenManifestOrMissingNotesEndInTheResult) {
    auto updater = make();
    // Notes that are missing leave the notes empty and the check good.
    site_.put_manifest();
    // A site without a release-notes file still gives a good check, with null notes.
    UpdateInfo info = updater->check();
    EXPECT_EQ(info.error, "");
    EXPECT_TRUE(info.available);
    EXPECT_TRUE(info.release_notes.is_null());

    struct Case {
        std::string body;  // empty: no manifest at all (404)
        std::string error_part;
    };
    const Case cases[] = {
        {"<html>maintenance</html>", "parse error"},
        {"[\"1.0.15\"]", "expected object, got array"},
        {R"({"latest_version": 15})", "latest_version: expected string, got number"},
        {R"({"latest_version": "1.0.15", "file_size_mb": "12"})", "file_size_mb: expected number, got string"},
        {R"({"latest_version": "1.0.15", "update_required": "yes"})", "update_required: expected boolean"},
        {R"({"latest_version": "1.0.15", "sha256": ["a"]})", "sha256: expected string, got array"},
        {"", "HTTP 404"},
    };
    // The empty-body case uses a second updater whose manifest URL does not exist, giving a 404,
    // and no launcher.
    for (const Case& c : cases) {
        if (c.body.empty()) {
            AutoUpdater missing("1.0.14", AutoUpdaterOptions{site_.url("/nowhere/version.json"), data_.str(), {}});
            info = missing.check();
        } else {
            site_.put(kManifestPath, c.body);
            info = updater->check();
        }
        // Every broken answer ends in the result: an error naming the cause, no update and an
        // empty latest version, logged at debug level with the error text.
        EXPECT_NE(info.error.find(c.error_part), std::string::npos) << c.body << " → " << info.error;
        EXPECT_FALSE(info.available) << c.body;
        EXPECT_EQ(info.latest_version, "") << c.body;
        EXPECT_EQ(info.current_version, "1.0.14");
        EXPECT_TRUE(contains(logs_.at(level_enum::debug), "업데이트 확인 실패: " + info.error)) << c.body;
    }
    // The last check above failed, so there is nothing to download.
    EXPECT_EQ(updater->download(), std::nullopt);  // the failed check left nothing to download
}

TEST_F(AutoUpdaterTest, VerifiedDownloadIsKeptAndReused) {
    site_.put_installer();
    // Published digests are compared without regard to case.
    std::string upper = digest_hex("sha256", installer_bytes());
    // The published digest is upper-cased; verification must still pass.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    site_.put_manifest({{"sha256", upper}});
    auto updater = make();
    ASSERT_TRUE(updater->check().available);

    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    const auto progress = [&reports](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
    // The file lands in the updates folder under the published name, alone and executable by its
    // owner.
    const std::optional<std::string> path = updater->download(std::nullopt, progress);
    const std::string expected_path = (updates() / kInstallerName).string();
    ASSERT_EQ(path, expected_path);
    EXPECT_EQ(test::read_text(*path), installer_bytes());
    EXPECT_EQ(update_files(), std::vector<std::string>{kInstallerName});
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);

    const auto size = static_cast<std::int64_t>(installer_bytes().size());
    // One progress report per 64 KiB block: (200007 + 65535) / 65536 = 4, at 65536, 131072, 196608
    // and 200007, each with the total 200007.
    ASSERT_EQ(reports.size(), static_cast<std::size_t>((size + 65535) / 65536));
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, size);
        EXPECT_EQ(reports[i].first, std::min<std::int64_t>(size, static_cast<std::int64_t>(i + 1) * 65536));
    }
    const std::string digest = digest_hex("sha256", installer_bytes());
    // The log shows the first 16 hex digits of the digest and the size with thousands separators.
    EXPECT_TRUE(contains(logs_.at(level_enum::info), "SHA256 검증 성공: " + digest.substr(0, 16) + "..."));
    EXPECT_TRUE(contains(logs_.at(level_enum::info), "다운로드 완료: " + expected_path + " (200,007 bytes)"))
        << size;
    EXPECT_EQ(site_.requests_for(kInstallerPath), 1);

    // Again: the file on disk is used without asking the site.
    reports.clear();
    // A second download finds a matching file on disk: no request to the site and a single (size,
    // size) progress report.
    EXPECT_EQ(updater->download(std::nullopt, progress), expected_path);
    EXPECT_EQ(site_.requests_for(kInstallerPath), 1);
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{size, size}}));
    EXPECT_TRUE(contains(logs_.at(level_enum::info), "이전 다운로드 파일 재사용: " + expected_path));

    // A file that no longer matches is fetched again.
    test::write_text(expected_path, "damaged");
    EXPECT_EQ(updater->download(), expected_path);
    EXPECT_EQ(site_.requests_for(kInstallerPath), 2);
    EXPECT_EQ(test::read_text(expected_path), installer_bytes());
    EXPECT_TRUE(contains(logs_.at(level_enum::info), "이전 다운로드 파일 해시 불일치, 재다운로드"));
}

TEST_F(AutoUpdaterTest, InstallerWithoutPublishedDigestIsDeletedAndNeverStarted) {
    site_.put_installer();
    // A placeholder digest and an empty one are both treated as no published digest.
    for (const char* digest : {"UPDATE_THIS_AFTER_BUILD", ""}) {
        site_.put_manifest({{"sha256", digest}});
        auto updater = make();
        ASSERT_TRUE(updater->check().available);
        // The installer is fetched but dropped: no path returned and no file left.
        EXPECT_EQ(updater->download(), std::nullopt) << digest;
        EXPECT_EQ(update_files(), std::vector<std::string>{}) << digest;

        std::promise<std::pair<bool, std::string>> done;
        // update_and_install reports through its callback; the promise and wait_for let the test
        // wait for it with a bound.
        updater->update_and_install({}, [&done](bool ok, const std::string& message) {
            done.set_value({ok, message});
        });
        auto outcome = done.get_future();
        ASSERT_EQ(outcome.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(outcome.get(), std::make_pair(false, std::string("Download failed or SHA256 mismatch")));
        EXPECT_EQ(update_files(), std::vector<std::string>{}) << digest;
    }
    EXPECT_TRUE(launcher_.calls().empty());
    // The installer was fetched each time, and dropped for want of a digest.
    EXPECT_EQ(site_.requests_for(kInstallerPath), 4);
    EXPECT_EQ(logs_.at(level_enum::err),
              std::vector<std::string>(4, "업데이트 무결성 해시(SHA256)가 없어 설치를 중단합니다. 서버 version.json에 "
                                          "올바른 sha256을 게시해야 합니다."));
}

TEST_F(AutoUpdaterTest, WrongDigestOrBrokenTransferLeavesNoFile) {
    site_.put_installer();
    const std::string wrong(64, 'a');
    // 64 'a' characters are a well-formed digest that cannot match the installer.
    site_.put_manifest({{"sha256", wrong}});
    auto updater = make();
    ASSERT_TRUE(updater->check().available);
    EXPECT_EQ(updater->download(), std::nullopt);
    EXPECT_EQ(update_files(), std::vector<std::string>{});
    EXPECT_TRUE(contains(logs_.at(level_enum::err), "SHA256 불일치! 예상: " + wrong + ", 실제: " +
                                                        digest_hex("sha256", installer_bytes())));

    // The site stops sending half-way through.
    site_.put_manifest();
    ASSERT_TRUE(updater->check().available);
    // cut.json makes the server stop sending the installer after 100000 bytes; the broken transfer
    // must leave no partial file.
    site_.control("cut.json", R"({")" + std::string(kInstallerPath) + R"(": 100000})");
    EXPECT_EQ(updater->download(), std::nullopt);
    EXPECT_EQ(update_files(), std::vector<std::string>{});
    const auto errors = logs_.at(level_enum::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.back().starts_with("다운로드 실패: ")) << errors.back();

    // An error answer is no installer either.
    site_.put_manifest({{"download_url", site_.url("/files/missing.exe")}});
    ASSERT_TRUE(updater->check().available);
    EXPECT_EQ(updater->download(), std::nullopt);
    EXPECT_EQ(logs_.at(level_enum::err).back(), "다운로드 실패: HTTP 404 Not Found");
    EXPECT_EQ(update_files(), std::vector<std::string>{});
}

TEST_F(AutoUpdaterTest, FileNameThatLeavesTheUpdatesFolderIsRefused) {
    site_.put_installer();
    site_.put("/files/evil.exe", installer_bytes());
    // Names that would leave the updates folder, with either separator, or name its parent.
    for (const char* name : {"../evil.exe", "../../evil.exe", "sub/evil.exe", "..\\evil.exe", ".."}) {
        site_.put_manifest({{"file_name", name}});
        auto updater = make();
        ASSERT_TRUE(updater->check().available) << name;
        EXPECT_EQ(updater->download(), std::nullopt) << name;
    }
    // Nothing was fetched, and nothing landed anywhere near the data folder.
    EXPECT_EQ(site_.requests_for(kInstallerPath), 0);
    for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
        EXPECT_NE(entry.path().filename(), "evil.exe") << entry.path();
    }
    // Also checks the folder holding the data folder, where "../evil.exe" would have landed.
    EXPECT_FALSE(fs::exists(data_.path().parent_path() / "evil.exe"));
    EXPECT_EQ(update_files(), std::vector<std::string>{});
    EXPECT_TRUE(launcher_.calls().empty());

    // Without a file_name the address's last segment names the file.
    site_.put_manifest({{"file_name", ""}, {"download_url", site_.url("/files/evil.exe?x=1")}});
    auto updater = make();
    ASSERT_TRUE(updater->check().available);
    EXPECT_EQ(updater->download(), (updates() / "evil.exe").string());
}

TEST_F(AutoUpdaterTest, ManifestOlderThanTheProgramIsNeverDownloaded) {
    site_.put_installer();
    site_.put_manifest({{"latest_version", "1.0.13"}});
    auto updater = make();
    UpdateInfo info = updater->check();
    EXPECT_FALSE(info.available);
    // Passing the check result back to download is refused too, with a warning naming both
    // versions.
    EXPECT_EQ(updater->download(info), std::nullopt);
    EXPECT_EQ(site_.requests_for(kInstallerPath), 0);
    EXPECT_TRUE(contains(logs_.at(level_enum::warn), "다운그레이드 시도 차단: 서버 1.0.13 < 현재 1.0.14"));

    // Even when the old manifest claims to be required.
    info.available = true;
    info.update_required = true;
    EXPECT_EQ(updater->download(info), std::nullopt);
    EXPECT_EQ(site_.requests_for(kInstallerPath), 0);
    EXPECT_EQ(update_files(), std::vector<std::string>{});

    // The same version may be fetched again (a repair install).
    site_.put_manifest({{"latest_version", "1.0.14"}});
    info = updater->check();
    EXPECT_FALSE(info.available);
    EXPECT_EQ(updater->download(info), (updates() / kInstallerName).string());
}

TEST_F(AutoUpdaterTest, SecondAsyncCheckWhileOneRunsDoesNothing) {
    site_.put_manifest();
    // "hold" makes the server keep the manifest request waiting until "release" appears.
    site_.control("hold", kManifestPath);
    auto updater = make();
    std::promise<UpdateInfo> first;
    int second_calls = 0;
    updater->check_async([&first](const UpdateInfo& info) { first.set_value(info); });
    // checking() is already true once check_async returns.
    EXPECT_TRUE(updater->checking());
    // The first check is held by the site until released.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    // Waits until the server has logged the held request, so the next call surely overlaps the
    // running check.
    while (site_.requests_for(kManifestPath) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(site_.requests_for(kManifestPath), 1);
    // Ignored while the first check runs: its callback must never be called.
    updater->check_async([&second_calls](const UpdateInfo&) { ++second_calls; });
    site_.control("release", "");
    auto result = first.get_future();
    ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(result.get().available);

    // Once the first check ended a new one runs, here from inside a callback.
    std::promise<UpdateInfo> third;
    std::promise<bool> relaunched;
    // Inside the finishing check's callback checking() is already false, so the nested check_async
    // starts a new check.
    updater->check_async([&](const UpdateInfo&) {
        relaunched.set_value(!updater->checking());
        updater->check_async([&third](const UpdateInfo& info) { third.set_value(info); });
    });
    auto after = third.get_future();
    ASSERT_EQ(after.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(relaunched.get_future().get());
    EXPECT_EQ(after.get().latest_version, "1.0.15");
    // Destroying the updater waits for its workers, so second_calls is read only after every
    // callback could have run.
    updater.reset();  // waits for its workers
    EXPECT_EQ(second_calls, 0);
    // Three manifest requests: the first check, the one whose callback relaunched, and the nested
    // one; the ignored call made none.
    EXPECT_EQ(site_.requests_for(kManifestPath), 3);
}

TEST_F(AutoUpdaterTest, RedirectsStayOnTheSameHost) {
    site_.put_installer();
    site_.put_manifest();
    site_.put("/download/release_notes.json", R"({"releases": []})");
    // Within the site: followed.
    site_.control("redirects.json", R"({"/old/version.json": "/download/version.json"})");
    auto moved = std::make_unique<AutoUpdater>(
        "1.0.14", AutoUpdaterOptions{site_.url("/old/version.json"), data_.str(), launcher_.launcher()});
    EXPECT_TRUE(moved->check().available);
    // The followed request is logged under its final path, once.
    EXPECT_EQ(site_.requests_for(kManifestPath), 1);

    // To another host name (the same server under "localhost"): refused,
    // for the manifest and for the installer alike.
    site_.control("redirects.json", dump_json(ordered_json{
        {"/old/version.json", site_.url(kManifestPath, "localhost")},
        {"/files/moved.exe", site_.url(kInstallerPath, "localhost")}}));
    // The same server reached as "localhost" is a different host name, so the redirect is refused,
    // with the refusal in the error text and no request for the manifest.
    const UpdateInfo info = moved->check();
    EXPECT_FALSE(info.available);
    EXPECT_NE(info.error.find("리디렉션 거부"), std::string::npos) << info.error;
    EXPECT_EQ(site_.requests_for(kManifestPath), 1);

    site_.put_manifest({{"download_url", site_.url("/files/moved.exe")}, {"file_name", ""}});
    auto updater = make();
    ASSERT_TRUE(updater->check().available);
    // The installer redirect is refused likewise: no installer request, no file.
    EXPECT_EQ(updater->download(), std::nullopt);
    EXPECT_EQ(site_.requests_for(kInstallerPath), 0);
    EXPECT_EQ(update_files(), std::vector<std::string>{});
}

TEST_F(AutoUpdaterTest, UpdateAndInstallStartsTheVerifiedInstallerOnly) {
    site_.put_installer();
    site_.put_manifest();
    auto updater = make();
    // Runs one install, collecting status lines when asked, and waits with a bound for the outcome
    // callback.
    const auto run = [&updater](std::vector<std::string>* statuses) {
        std::promise<std::pair<bool, std::string>> done;
        updater->update_and_install(
            [statuses](const std::string& status, std::int64_t, std::int64_t) {
                if (statuses != nullptr) {
                    statuses->push_back(status);
                }
            },
            [&done](bool ok, const std::string& message) { done.set_value({ok, message}); });
        auto outcome = done.get_future();
        if (outcome.wait_for(kHangGuard) != std::future_status::ready) {
            throw std::runtime_error("update_and_install did not complete");
        }
        return outcome.get();
    };
    // Before any check there is nothing to install.
    EXPECT_EQ(run(nullptr), std::make_pair(false, std::string("No update available")));

    ASSERT_TRUE(updater->check().available);
    // An older installer is cleaned away once the new one started.
    test::write_text(updates() / "Tarnwick_Setup_1.0.13.exe", "old");
    fs::last_write_time(updates() / "Tarnwick_Setup_1.0.13.exe", fs::file_time_type::clock::now() - 48h);
    std::vector<std::string> statuses;
    EXPECT_EQ(run(&statuses), std::make_pair(true, std::string("Installer launched. App will restart.")));
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), "Downloading...");
    // 65536 × 100 / 200007 is 32.77, shown as 32%.
    EXPECT_EQ(statuses[1], "Downloading... 32%");  // 65536 of 200007 bytes
    EXPECT_EQ(statuses[statuses.size() - 2], "Downloading... 100%");
    EXPECT_EQ(statuses.back(), "Verified. Launching installer...");
    const auto calls = launcher_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, (updates() / kInstallerName).string());
    // Without the silent flag the installer gets these two arguments.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/NORESTART", "/SUPPRESSMSGBOXES"}));
    EXPECT_EQ(update_files(), std::vector<std::string>{kInstallerName});

    // From here the launcher throws; the failure is reported through the callback and logged with
    // the thrown text.
    launcher_.fail();
    EXPECT_EQ(run(nullptr), std::make_pair(false, std::string("Failed to launch installer")));
    EXPECT_TRUE(logs_.at(level_enum::err).back().starts_with("인스톨러 실행 실패: [Errno 8]"));
}

TEST_F(AutoUpdaterTest, LaunchRefusesMissingOrUnverifiedFiles) {
    auto updater = make();
    const std::string missing = (updates() / "none.exe").string();
    // A missing file is refused and logged with its path.
    EXPECT_FALSE(updater->launch_installer(missing));
    EXPECT_EQ(logs_.at(level_enum::err).back(), "인스톨러 없음: " + missing);

    // Put there by someone else, never verified: no execute bit, not started.
    const std::string planted = (updates() / "planted.exe").string();
    test::write_text(planted, "#!/bin/sh\n");
    ::chmod(planted.c_str(), 0600);
    EXPECT_FALSE(updater->launch_installer(planted));
    EXPECT_TRUE(logs_.at(level_enum::err).back().starts_with("인스톨러 실행 실패: [Errno 13]"))
        << logs_.at(level_enum::err).back();
    EXPECT_TRUE(launcher_.calls().empty());

    ::chmod(planted.c_str(), 0700);
    // With the execute bit set and silent requested, the argument list starts with /SILENT.
    EXPECT_TRUE(updater->launch_installer(planted, true));
    ASSERT_EQ(launcher_.calls().size(), 1u);
    EXPECT_EQ(launcher_.calls()[0].args, (std::vector<std::string>{"/SILENT", "/NORESTART", "/SUPPRESSMSGBOXES"}));
}

TEST(AutoUpdaterLauncher, StartsTheProgramWithSeparateArguments) {
    test::TempDir dir;
    const std::string program = dir / "fake installer.sh";
    const std::string marker = dir / "args";
    // The script writes its arguments, each followed by "|", to a temporary file and then renames
    // it, so the marker only appears once complete.
    test::write_text(program, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + marker + ".tmp\"\nmv \"" + marker +
                                  ".tmp\" \"" + marker + "\"\n");
    ::chmod(program.c_str(), 0700);
    // The program path contains a space and one argument has two words; both must arrive unsplit.
    start_installer_process(program, {"/NORESTART", "two words"});
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(test::read_text(marker), "/NORESTART|two words|");
    // A program that does not exist throws NotFoundError.
    EXPECT_THROW(start_installer_process(dir / "missing", {}), NotFoundError);
}

TEST_F(AutoUpdaterTest, CleanupKeepsTheNewestInstallers) {
    auto updater = make();
    const auto now = fs::file_time_type::clock::now();
    // Only .exe files are considered, in either letter case; notes.txt, though the oldest, is
    // never touched.
    const std::pair<const char*, int> files[] = {
        {"a_1.0.10.exe", 40}, {"b_1.0.11.EXE", 30}, {"c_1.0.12.exe", 20}, {"d_1.0.13.exe", 10}, {"notes.txt", 50}};
    for (const auto& [name, hours_old] : files) {
        test::write_text(updates() / name, name);
        fs::last_write_time(updates() / name, now - std::chrono::hours(hours_old));
    }
    // By default the two newest installers by modification time stay: c (20 h) and d (10 h).
    updater->cleanup_old_updates();
    EXPECT_EQ(update_files(), (std::vector<std::string>{"c_1.0.12.exe", "d_1.0.13.exe", "notes.txt"}));
    EXPECT_TRUE(contains(logs_.at(level_enum::debug), "이전 업데이트 삭제: a_1.0.10.exe"));
    EXPECT_TRUE(contains(logs_.at(level_enum::debug), "이전 업데이트 삭제: b_1.0.11.EXE"));
    // With zero kept every installer goes and the other file remains.
    updater->cleanup_old_updates(0);
    EXPECT_EQ(update_files(), std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace tw
