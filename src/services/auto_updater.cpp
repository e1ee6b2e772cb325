/*
 * Checks a published manifest for a newer version, downloads the installer it names, verifies its
 * SHA-256 and starts it as a separate process. check() fetches the manifest and optional release
 * notes through http_get and stores the result in last_result_, which download() and the install
 * worker read later, so a check must come before an install. download() streams the body into a
 * PartialFile while hashing it, and renames the file into place with its execute bit only after
 * the digest matches. launch_installer() accepts only files carrying that bit. Background checks
 * and installs each run on one jthread, guarded by mutex_ and the checking_ and installing_ flags.
 */
#include "services/auto_updater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/log.h"

// Handed to posix_spawn so the installer inherits this process's environment.
extern char** environ;

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PLACEHOLDER_DIGEST = "UPDATE_THIS_AFTER_BUILD";
// Stall bounds in seconds for http_get: short for the manifest and notes, long for the installer
// body.
constexpr long CHECK_TIMEOUT_SEC = 10;
constexpr long DOWNLOAD_TIMEOUT_SEC = 300;
// Piece size for the libcurl receive buffer and for each write and hash step of a download.
constexpr std::size_t DOWNLOAD_BLOCK = 65536;
constexpr std::size_t HASH_BLOCK = 1048576;
// A manifest or a notes document is a few kilobytes; anything far beyond is
// not one, and is not worth keeping in memory.
constexpr std::size_t MAX_DOCUMENT_BYTES = 4 * 1024 * 1024;
// Largest number of same-origin redirects followed before a GET is refused.
constexpr int MAX_REDIRECTS = 5;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("services.auto_updater");
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// "1234567" → "1,234,567".
std::string with_thousands(std::int64_t value) {
    // The sign is taken off before grouping and put back in front of the result.
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    const std::size_t lead = digits.size() % 3;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (i - lead) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(digits[i]);
    }
    return value < 0 ? "-" + out : out;
}

// One part of a version as a comparable number: its digits without leading
// zeros, "0" for a part that is not a whole number. Kept as text so that no
// part is too long to compare.
std::string version_number(std::string_view part) {
    // A part such as "rc1" counts as 0, so "1.2-rc1" compares equal to "1.2.0".
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return "0";
    }
    const auto first = part.find_first_not_of('0');
    // An all-zero part like "000" also becomes "0", so that equal numbers give equal text.
    return first == std::string_view::npos ? "0" : std::string(part.substr(first));
}

std::vector<std::string> version_parts(std::string_view version) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        // Splits on both '.' and '-'; an empty version gives the single part "0", and "1..2" gives
        // "1", "0", "2".
        const auto end = version.find_first_of(".-", start);
        parts.push_back(version_number(version.substr(start, end - start)));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool digest_published(std::string_view sha256) {
    // The placeholder value counts as unpublished, just like an empty digest.
    return !sha256.empty() && sha256 != PLACEHOLDER_DIGEST;
}

// ---- HTTP ------------------------------------------------------------------

void curl_global() {
    static std::once_flag once;
    // libcurl's global set-up must run once before any easy handle is made; call_once keeps
    // concurrent first calls from racing.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// Scheme, host and port of an absolute address, lower-cased; nullopt when it
// does not parse.
std::optional<std::string> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string out;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            return std::nullopt;
        }
        out += lower(value);
        out += '|';
        // Pieces are joined with '|' only so that the three parts cannot run into one another in
        // the comparison.
        curl_free(value);
    }
    return out;
}

// What one GET delivers to its caller.
struct Sink {
    // The length the server announced (-1 when it announced none); called
    // once, before the first body piece of the final answer.
    std::function<void(std::int64_t)> on_start;
    // The body of the final (2xx) answer, piece by piece; may throw to stop.
    std::function<void(std::string_view)> on_data;
};

// Per-hop state shared by the two libcurl callbacks; a fresh one is made for each redirect hop, so
// started begins false on every hop.
struct Transfer {
    CURL* easy = nullptr;
    const Sink* sink = nullptr;
    bool started = false;
    std::string status_line;
    // An exception cannot pass through libcurl's C callbacks, so on_body parks it here and
    // http_get rethrows it after the perform call.
    std::exception_ptr error;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Each hop's status line replaces the last one, so reason_of sees the final answer's phrase.
    if (line.starts_with("HTTP/")) {
        t->status_line = std::string(line);
        while (!t->status_line.empty() && (t->status_line.back() == '\r' || t->status_line.back() == '\n')) {
            t->status_line.pop_back();
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Checking the status per piece keeps the bodies of 3xx and error answers out of the sink, so
    // the sink only ever sees the final 2xx body.
    if (status < 200 || status >= 300) {
        return size * count;  // a redirect's or an error's body: not the document
    }
    try {
        if (!t->started) {
            t->started = true;
            curl_off_t length = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (t->sink->on_start) {
                t->sink->on_start(static_cast<std::int64_t>(length));
            }
        }
        t->sink->on_data(std::string_view(data, size * count));
    } catch (...) {
        t->error = std::current_exception();
        // Makes curl_easy_perform stop at once; the parked exception then takes precedence over
        // curl's own write error.
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

// The reason phrase of "HTTP/1.1 404 Not Found" ("" when there is none).
std::string reason_of(const std::string& status_line) {
    const auto first = status_line.find(' ');
    if (first == std::string::npos) {
        return {};
    }
    const auto second = status_line.find(' ', first + 1);
    // With only one space, as in "HTTP/2 200", there is no phrase and the result is empty.
    return second == std::string::npos ? std::string() : status_line.substr(second + 1);
}

// GETs `url` into `sink`. `stall_sec` bounds the connection set-up and any
// stretch in which no byte arrives (a slow link may take longer as a whole).
// Redirects are followed only to the same scheme, host and port. Throws for a
// transfer that fails and for a final status that is not 2xx.
void http_get(std::string url, const std::string& user_agent, const std::vector<std::string>& headers,
              long stall_sec, const Sink& sink) {
    curl_global();
    const std::optional<std::string> origin = origin_of(url);
    if (!origin) {
        // An address that does not parse is refused before any connection, and its origin is the
        // one every redirect must match.
        throw InvalidArgumentError(fmt::format("잘못된 주소: {}", url));
    }
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const std::string& h : headers) {
        curl_slist* grown = curl_slist_append(header_list.get(), h.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        (void)header_list.release();
        header_list.reset(grown);
    }
    // Redirects are followed by hand, with libcurl following none, so each Location can be checked
    // against the first origin before it is fetched.
    for (int hop = 0;; ++hop) {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) {
            throw IoError("curl_easy_init failed");
        }
        Transfer transfer;
        transfer.easy = easy.get();
        transfer.sink = &sink;
        char errbuf[CURL_ERROR_SIZE] = {0};
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which matters since transfers run on
        // worker threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, stall_sec);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Together with the limit above, aborts once stall_sec seconds pass at under one byte per
        // second, which libcurl reports as CURLE_OPERATION_TIMEDOUT.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall_sec);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_BLOCK));
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
        if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
            curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
        }
        const CURLcode rc = curl_easy_perform(e);
        // Checked before rc so that an error thrown by the sink, such as the size limit, reaches
        // the caller instead of a generic write error.
        if (transfer.error) {
            std::rethrow_exception(transfer.error);
        }
        if (rc != CURLE_OK) {
            const std::string message = *errbuf != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
            if (rc == CURLE_OPERATION_TIMEDOUT) {
                throw TimeoutError(message);
            }
            throw ConnectionError(message);
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
            if (location != nullptr) {
                const std::string next(location);
                if (origin_of(next) != origin) {
                    throw ConnectionError(fmt::format("다른 호스트로의 리디렉션 거부: {}", next));
                }
                // hop counts redirects already followed: hops 0 to 4 each follow one, and a sixth
                // redirect seen at hop 5 is refused.
                if (hop >= MAX_REDIRECTS) {
                    throw ConnectionError(fmt::format("리디렉션이 너무 많습니다: {}", next));
                }
                url = next;
                continue;
            }
        }
        // A 3xx without a Location also ends up here and is reported as an HTTP error.
        if (status < 200 || status >= 300) {
            const std::string reason = reason_of(transfer.status_line);
            throw IoError(reason.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, reason));
        }
        if (!transfer.started && sink.on_start) {
            // on_body never ran for the final answer, so on_start still gets its one call.
            sink.on_start(0);  // an empty body
        }
        return;
    }
}

std::string get_document(const std::string& url, const std::string& user_agent,
                         const std::vector<std::string>& headers) {
    std::string body;
    Sink sink;
    sink.on_data = [&body, &url](std::string_view piece) {
        // The check is made before appending, so the body never grows beyond MAX_DOCUMENT_BYTES;
        // throwing here aborts the transfer through on_body.
        if (body.size() + piece.size() > MAX_DOCUMENT_BYTES) {
            throw IoError(fmt::format("응답이 너무 큽니다: {}", url));
        }
        body.append(piece);
    };
    http_get(url, user_agent, headers, CHECK_TIMEOUT_SEC, sink);
    return body;
}

// ---- Manifest ----------------------------------------------------------------

[[noreturn]] void wrong_type(std::string_view key, std::string_view expected, const ordered_json& got) {
    // The message names the key and the JSON type actually found, for example "got array".
    throw InvalidArgumentError(fmt::format("version.json: {}: expected {}, got {}", key, expected, got.type_name()));
}

// A text field; absent or null reads as empty.
std::string text_field(const ordered_json& manifest, const char* key) {
    const auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        wrong_type(key, "string", *it);
    }
    return it->get<std::string>();
}

double number_field(const ordered_json& manifest, const char* key) {
    const auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) {
        return 0;
    }
    if (!it->is_number()) {
        wrong_type(key, "number", *it);
    }
    return it->get<double>();
}

bool bool_field(const ordered_json& manifest, const char* key) {
    const auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        wrong_type(key, "boolean", *it);
    }
    return it->get<bool>();
}

std::string notes_url_for(const std::string& check_url) {
    const auto end = check_url.find_first_of("?#");
    const std::string path = check_url.substr(0, end);
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? path + "/" : path.substr(0, slash + 1)) + "release_notes.json";
}

// ---- Files ---------------------------------------------------------------------

// A file being downloaded, under a name no other download uses; removed
// unless it was renamed into place.
class PartialFile {
public:
    explicit PartialFile(std::string final_path) : final_(std::move(final_path)) {
        static std::atomic<unsigned> counter{0};
        // The process id keeps names apart across processes and the counter keeps them apart
        // within one, for example "Setup.exe.4121-0.part".
        path_ = fmt::format("{}.{}-{}.part", final_, ::getpid(), counter++);
        // No execute bit: only a verified installer gets one.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            throw_errno(errno, path_);
        }
    }
    ~PartialFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // An uncommitted file, whether abandoned, unverified or left by a failed rename, is
        // deleted here.
        if (!committed_) {
            ::unlink(path_.c_str());
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void write(std::string_view data) {
        if (const int err = platform::write_all(fd_, data); err != 0) {
            throw_errno(err, path_);
        }
    }

    // Forces the content to disk, marks the file executable and renames it to
    // its final name.
    void commit() {
        // The content is flushed before the rename, so the final name never refers to data not yet
        // on disk.
        if (::fsync(fd_) != 0 || ::fchmod(fd_, 0700) != 0) {
            throw_errno(errno, path_);
        }
        const int fd = fd_;
        // fd_ is cleared before close, so the destructor never closes the descriptor a second
        // time, even when close fails.
        fd_ = -1;
        if (::close(fd) != 0) {
            throw_errno(errno, path_);
        }
        if (const int err = platform::replace_file(path_, final_); err != 0) {
            throw_platform_error(err, path_, final_);
        }
        // Set only after the rename succeeds; a failed rename leaves the partial file to the
        // destructor.
        committed_ = true;
        platform::sync_directory(fs::path(final_).parent_path().string());
    }

private:
    std::string final_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

std::string update_check_url(const ordered_json& settings) {
    if (settings.is_object()) {
        const auto it = settings.find(std::string(UPDATE_BASE_URL_KEY));
        if (it != settings.end() && it->is_string()) {
            std::string base = it->get<std::string>();
            while (!base.empty() && base.back() == '/') {
                base.pop_back();
            }
            if (!base.empty()) {
                return base + "/download/version.json";
            }
        }
    }
    return std::string(DEFAULT_UPDATE_CHECK_URL);
}

int compare_versions(std::string_view a, std::string_view b) {
    std::vector<std::string> left = version_parts(a);
    std::vector<std::string> right = version_parts(b);
    const std::size_t n = std::max(left.size(), right.size());
    left.resize(n, "0");
    right.resize(n, "0");
    for (std::size_t i = 0; i < n; ++i) {
        // Parts have no leading zeros, so a longer part is the larger number: "1.10" beats "1.9"
        // because "10" is longer than "9". Missing parts count as "0", so "1.2" equals "1.2.0".
        if (left[i].size() != right[i].size()) {
            return left[i].size() < right[i].size() ? -1 : 1;
        }
        if (const int c = left[i].compare(right[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<std::string> installer_file_name(std::string_view file_name, std::string_view download_url) {
    std::string name(file_name);
    if (name.empty()) {
        std::string_view path = download_url.substr(0, download_url.find_first_of("?#"));
        name = std::string(path.substr(path.rfind('/') + 1));
    }
    // Names containing a separator, NUL, "." or ".." are refused so that the joined path stays
    // inside the updates folder.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

void start_installer_process(const std::string& path, const std::vector<std::string>& args) {
    // The strings are kept in storage so the char pointers in argv stay valid until posix_spawn
    // returns; argv[0] is the installer path.
    std::vector<std::string> storage = {path};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the installer must outlive the program it replaces.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw_errno(rc, path);
    }
    // Reaped in the background should this program live on.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

AutoUpdater::AutoUpdater(std::string current_version, std::optional<std::string> check_url)
    : AutoUpdater(std::move(current_version), AutoUpdaterOptions{check_url.value_or(std::string()), {}, {}}) {}

// An empty check address falls back to the default, the notes address is derived from the check
// address, and the download folder is "updates" under the given or platform data directory.
AutoUpdater::AutoUpdater(std::string current_version, AutoUpdaterOptions options)
    : current_version_(std::move(current_version)),
      check_url_(options.check_url.empty() ? std::string(DEFAULT_UPDATE_CHECK_URL) : options.check_url),
      notes_url_(notes_url_for(check_url_)),
      download_dir_((fs::path(options.data_dir.empty() ? platform::app_data_dir() : options.data_dir) / "updates")
                        .string()),
      launcher_(options.launcher ? std::move(options.launcher) : InstallerLauncher(start_installer_process)) {}

// Workers are moved out under the lock and joined after it is released, because a running worker
// takes mutex_ itself and would otherwise deadlock the join.
AutoUpdater::~AutoUpdater() {
    std::jthread check_worker;
    std::jthread install_worker;
    {
        std::lock_guard lock(mutex_);
        check_worker = std::move(check_worker_);
        install_worker = std::move(install_worker_);
    }
    for (std::jthread* worker : {&check_worker, &install_worker}) {
        if (worker->joinable()) {
            if (worker->get_id() == std::this_thread::get_id()) {
                // Joining the calling thread would throw, so a worker whose callback destroys this
                // object is detached instead.
                worker->detach();  // destroyed from its own callback
            } else {
                worker->join();
            }
        }
    }
}

// Every failure is folded into info.error instead of thrown; a failed check resets every field
// except current_version, so available is false.
UpdateInfo AutoUpdater::check() {
    UpdateInfo info;
    info.current_version = current_version_;
    const std::string user_agent = "Tarnwick/" + current_version_;
    try {
        // The notes are fetched only after the manifest parsed, since they are looked up by the
        // manifest's latest_version.
        detail::read_manifest(get_document(check_url_, user_agent, {"Cache-Control: no-cache"}), info);
        try {
            info.release_notes =
                detail::release_notes_for(get_document(notes_url_, user_agent, {}), info.latest_version);
        } catch (const std::exception&) {
            info.release_notes = nullptr;  // the notes are optional
        }
    } catch (const std::exception& e) {
        info = UpdateInfo{};
        info.current_version = current_version_;
        info.error = e.what();
        logger()->debug("업데이트 확인 실패: {}", info.error);
    }
    std::lock_guard lock(mutex_);
    // Stored for last_result(), from which download() and the install worker take the address and
    // digest.
    last_result_ = info;
    return info;
}

void detail::read_manifest(std::string_view body, UpdateInfo& info) {
    const ordered_json manifest = parse_json(body);
    if (!manifest.is_object()) {
        throw InvalidArgumentError(fmt::format("version.json: expected object, got {}", manifest.type_name()));
    }
    info.latest_version = text_field(manifest, "latest_version");
    info.download_url = text_field(manifest, "download_url");
    info.file_name = text_field(manifest, "file_name");
    info.file_size_mb = number_field(manifest, "file_size_mb");
    info.sha256 = text_field(manifest, "sha256");
    info.release_date = text_field(manifest, "release_date");
    info.update_required = bool_field(manifest, "update_required");
    info.message = text_field(manifest, "message");
    // min_version takes precedence, and min_supported_version is read only when the former is
    // absent, null or empty.
    std::string minimum = text_field(manifest, "min_version");
    if (minimum.empty()) {
        minimum = text_field(manifest, "min_supported_version");
    }

    // available is set only for a strictly newer version; update_required from the manifest is
    // kept even when nothing is newer.
    if (!info.latest_version.empty() && compare_versions(info.latest_version, info.current_version) > 0) {
        info.available = true;
        logger()->info("업데이트 발견: {} → {}", info.current_version, info.latest_version);
        // Example: current "1.2.0", latest "1.3.0" and minimum "1.2.5" yield available and
        // required.
        if (!minimum.empty() && compare_versions(info.current_version, minimum) < 0) {
            info.update_required = true;
            logger()->warn("현재 버전({})이 최소 지원 버전({}) 미만 — 강제 업데이트로 전환", info.current_version,
                           minimum);
        }
    } else {
        logger()->debug("최신 버전 사용 중: {}", info.current_version);
    }
}

ordered_json detail::release_notes_for(std::string_view body, std::string_view version_wanted) {
    const ordered_json notes = parse_json(body);
    const auto releases = notes.is_object() ? notes.find("releases") : notes.end();
    if (releases != notes.end() && releases->is_array()) {
        for (const ordered_json& release : *releases) {
            const auto version = release.is_object() ? release.find("version") : release.end();
            // Versions match as exact strings, so "1.3" does not find an entry listed as "1.3.0";
            // the first match wins.
            if (version != release.end() && version->is_string() && version->get<std::string>() == version_wanted) {
                return release;
            }
        }
    }
    return nullptr;
}

UpdateInfo AutoUpdater::last_result() const {
    std::lock_guard lock(mutex_);
    return last_result_;
}

void AutoUpdater::check_async(std::function<void(const UpdateInfo&)> callback) {
    std::jthread previous;
    {
        std::lock_guard lock(mutex_);
        // Only one check runs at a time; a call made during a check returns at once and its
        // callback is never invoked.
        if (checking_) {
            return;
        }
        checking_ = true;
        previous = std::move(check_worker_);
        check_worker_ = std::jthread([this, callback = std::move(callback)] {
            const UpdateInfo info = check();
            {
                std::lock_guard inner(mutex_);
                // Cleared before the callback runs, so the callback may start the next check
                // itself.
                checking_ = false;
            }
            if (callback) {
                try {
                    callback(info);
                } catch (const std::exception& e) {
                    logger()->error("업데이트 확인 콜백 오류: {}", e.what());
                }
            }
        });
    }
    // The previous check has ended; at most its callback is still returning.
    if (previous.joinable()) {
        // A new check started from the previous check's callback lands here, where joining its own
        // thread would throw.
        if (previous.get_id() == std::this_thread::get_id()) {
            previous.detach();  // called from that very callback
        } else {
            previous.join();
        }
    }
}

bool AutoUpdater::checking() const {
    std::lock_guard lock(mutex_);
    return checking_;
}

std::optional<std::string> AutoUpdater::download(const std::optional<UpdateInfo>& requested,
                                                 const std::function<void(std::int64_t, std::int64_t)>& progress) {
    // Without a request, the last stored check result supplies the address, version and digest.
    const UpdateInfo info = requested ? *requested : last_result();
    if (info.download_url.empty()) {
        return std::nullopt;
    }
    // Only an older version is refused; the same version can still be downloaded.
    if (compare_versions(info.latest_version, current_version_) < 0) {
        logger()->warn("다운그레이드 시도 차단: 서버 {} < 현재 {}", info.latest_version, current_version_);
        return std::nullopt;
    }
    const std::optional<std::string> name = installer_file_name(info.file_name, info.download_url);
    if (!name) {
        const std::string shown = info.file_name.empty() ? info.download_url : info.file_name;
        logger()->error("업데이트 파일 이름 거부 (업데이트 폴더 밖을 가리킴): {}", shown);
        return std::nullopt;
    }
    const std::string filepath = (fs::path(download_dir_) / *name).string();
    const bool published = digest_published(info.sha256);
    const std::string expected = lower(info.sha256);
    const auto report = [&progress](std::int64_t done, std::int64_t total) {
        if (progress) {
            progress(done, total);
        }
    };

    std::error_code ec;
    // A file left from an earlier download is reused only when a digest is published and the
    // file's hash matches it.
    if (published && fs::exists(filepath, ec)) {
        try {
            // Compared against the lower-cased published digest, so an upper-case hex value in the
            // manifest still matches.
            if (sha256_file(filepath) == expected) {
                logger()->info("이전 다운로드 파일 재사용: {}", filepath);
                // A download cut short before its mode was set lacks the
                // execute bit; its content is the published one.
                ::chmod(filepath.c_str(), 0700);
                const auto size = static_cast<std::int64_t>(fs::file_size(filepath, ec));
                report(size, size);
                return filepath;
            }
            logger()->info("이전 다운로드 파일 해시 불일치, 재다운로드");
        } catch (const std::exception&) {
            // unreadable: fetched again below
        }
        // A mismatching or unreadable file is removed so that the fresh download can take its
        // name.
        fs::remove(filepath, ec);
    }

    try {
        fs::create_directories(download_dir_);
        PartialFile partial(filepath);
        Digest digest("sha256");
        std::string block;
        std::int64_t downloaded = 0;
        std::int64_t total = 0;
        // The same bytes go to the file and the digest in the same order, and progress is reported
        // after each write.
        const auto flush = [&](std::size_t size) {
            const std::string_view piece(block.data(), size);
            partial.write(piece);
            digest.update(piece);
            downloaded += static_cast<std::int64_t>(size);
            block.erase(0, size);
            report(downloaded, total);
        };
        Sink sink;
        // An unknown or zero length leaves total at 0, which the install worker shows as 0%.
        sink.on_start = [&total](std::int64_t length) { total = length > 0 ? length : 0; };
        sink.on_data = [&](std::string_view piece) {
            block.append(piece);
            // Bodies are written in DOWNLOAD_BLOCK pieces: a 150000-byte body is flushed as 65536
            // and 65536 while arriving, and the remaining 18928 after the transfer.
            while (block.size() >= DOWNLOAD_BLOCK) {
                flush(DOWNLOAD_BLOCK);
            }
        };
        http_get(info.download_url, "Tarnwick/" + current_version_, {}, DOWNLOAD_TIMEOUT_SEC, sink);
        if (!block.empty()) {
            flush(block.size());
        }

        // The whole file is fetched before this check, but without a published digest it is never
        // committed and the partial file is deleted.
        if (!published) {
            logger()->error(
                "업데이트 무결성 해시(SHA256)가 없어 설치를 중단합니다. 서버 version.json에 올바른 sha256을 게시해야 "
                "합니다.");
            return std::nullopt;  // the partial file goes with `partial`
        }
        const std::string actual = digest.hex();
        if (actual != expected) {
            logger()->error("SHA256 불일치! 예상: {}, 실제: {}", info.sha256, actual);
            return std::nullopt;
        }
        // Only a file whose digest matched is renamed to its final name and made executable.
        partial.commit();
        logger()->info("SHA256 검증 성공: {}...", actual.substr(0, 16));
        logger()->info("다운로드 완료: {} ({} bytes)", filepath, with_thousands(downloaded));
        return filepath;
    } catch (const std::exception& e) {
        logger()->error("다운로드 실패: {}", e.what());
        return std::nullopt;
    }
}

bool AutoUpdater::launch_installer(const std::string& filepath, bool silent) {
    std::error_code ec;
    if (!fs::exists(filepath, ec)) {
        logger()->error("인스톨러 없음: {}", filepath);
        return false;
    }
    std::vector<std::string> args;
    // These switches are passed as they stand to the installer; silent adds one more in front.
    if (silent) {
        args.emplace_back("/SILENT");
    }
    args.emplace_back("/NORESTART");
    args.emplace_back("/SUPPRESSMSGBOXES");
    try {
        // Only download() marks a file executable, and only once its digest
        // matched: anything else in the folder is refused here.
        if (::access(filepath.c_str(), X_OK) != 0) {
            throw_errno(errno, filepath);
        }
        launcher_(filepath, args);
        return true;
    } catch (const std::exception& e) {
        logger()->error("인스톨러 실행 실패: {}", e.what());
        return false;
    }
}

void AutoUpdater::update_and_install(
    std::function<void(const std::string&, std::int64_t, std::int64_t)> progress,
    std::function<void(bool, const std::string&)> on_complete) {
    std::jthread previous;
    {
        std::lock_guard lock(mutex_);
        if (installing_) {
            return;
        }
        installing_ = true;
        previous = std::move(install_worker_);
        install_worker_ = std::jthread([this, progress = std::move(progress), on_complete = std::move(on_complete)] {
            _install_worker(progress, on_complete);
        });
    }
    if (previous.joinable()) {
        if (previous.get_id() == std::this_thread::get_id()) {
            previous.detach();
        } else {
            previous.join();
        }
    }
}

// Works from last_result(), so a check that found an update must have run before; any failure
// becomes the message handed to on_complete.
void AutoUpdater::_install_worker(const std::function<void(const std::string&, std::int64_t, std::int64_t)>& progress,
                                  const std::function<void(bool, const std::string&)>& on_complete) {
    const auto report = [&progress](const std::string& status, std::int64_t done, std::int64_t total) {
        if (progress) {
            progress(status, done, total);
        }
    };
    bool success = false;
    std::string message;
    try {
        const UpdateInfo info = last_result();
        if (!info.available) {
            message = "No update available";
        } else {
            report("Downloading...", 0, 0);
            const std::optional<std::string> path =
                download(info, [&report](std::int64_t done, std::int64_t total) {
                    // Example: 32768 of 65536 bytes gives 50.
                    const std::int64_t percent = total > 0 ? done * 100 / total : 0;
                    report(fmt::format("Downloading... {}%", percent), done, total);
                });
            if (!path) {
                message = "Download failed or SHA256 mismatch";
            } else {
                report("Verified. Launching installer...", 0, 0);
                if (launch_installer(*path, false)) {
                    // After a successful launch only the newest installer is kept in the folder.
                    cleanup_old_updates(1);
                    success = true;
                    message = "Installer launched. App will restart.";
                } else {
                    message = "Failed to launch installer";
                }
            }
        }
    } catch (const std::exception& e) {
        logger()->error("업데이트 설치 오류: {}", e.what());
        message = e.what();
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared before on_complete runs, so the callback may start another install.
        installing_ = false;
    }
    if (on_complete) {
        try {
            on_complete(success, message);
        } catch (const std::exception& e) {
            logger()->error("업데이트 완료 콜백 오류: {}", e.what());
        }
    }
}

std::string AutoUpdater::sha256_file(const std::string& filepath) {
    const int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_errno(errno, filepath);
    }
    Digest digest("sha256");
    // Reads in 1 MiB blocks so that large installers are hashed without being loaded whole into
    // memory.
    std::string buffer(HASH_BLOCK, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // An interrupted read is retried; any other read error closes the descriptor before
            // throwing.
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            throw_errno(err, filepath);
        }
        if (n == 0) {
            break;
        }
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return digest.hex();
}

void AutoUpdater::cleanup_old_updates(int keep_latest) {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> installers;
    // A directory that cannot be read, or an iteration error, ends the scan without throwing, and
    // whatever was already collected is still pruned.
    for (fs::directory_iterator it(download_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names ending in ".exe" in any case are considered, so ".part" files are never
        // touched; an entry whose time cannot be read is skipped and therefore kept.
        if (name.size() >= 4 && lower(name.substr(name.size() - 4)) == ".exe") {
            std::error_code time_ec;
            const auto time = it->last_write_time(time_ec);
            if (!time_ec) {
                installers.emplace_back(time, it->path());
            }
        }
    }
    // Newest first, so the first keep_latest entries survive; a negative keep_latest counts as 0
    // and removes every installer.
    std::sort(installers.begin(), installers.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = static_cast<std::size_t>(std::max(keep_latest, 0)); i < installers.size(); ++i) {
        std::error_code remove_ec;
        if (fs::remove(installers[i].second, remove_ec)) {
            logger()->debug("이전 업데이트 삭제: {}", installers[i].second.filename().string());
        }
    }
}

}  // namespace tw
