/*
 * Works on an S3 bucket over HTTP. Paths become object keys under an optional prefix, and folders
 * exist only as key prefixes or as marker keys ending in '/'. connect() stores the client and
 * credentials in session_ under a mutex, and each request takes its own shared copy: connect must
 * come first, and a disconnect does not free a client that is still in use. Listings are read page
 * by page and either cut to one level or gathered into a RemoteTree for walks. Uploads go as a
 * single PUT or in parallel parts, and copies within a bucket stay on the service. fresh_ holds
 * the size and time of keys written here for a short while, and stat, copy_object and rename
 * consult it before asking the service.
 */
#include "transport/s3.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pugixml.hpp>

#include "platform/platform.h"
#include "transport/connection_probe.h"
#include "transport/http_client.h"
#include "transport/remote_tree.h"
#include "transport/s3_parse.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"
#include "utils/text.h"

namespace tw {

namespace {

// Sent as the payload hash when a request has no body or an empty one.
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::size_t READ_CHUNK = 1 << 20;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("transport.cloud");
    return instance;
}

// An unset and an empty variable both count as absent, so AWS_PROFILE set to an empty value still
// selects "default".
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

// Bucket names that can be a host name label (no dots: the wildcard
// certificate of *.s3.amazonaws.com covers one label only).
bool virtual_host_bucket(std::string_view bucket) {
    // Only names of 3 to 63 lowercase letters, digits and hyphens, not starting or ending with a
    // hyphen, qualify. Example: "my-bucket" becomes part of the host name, while "My_Bucket" and
    // "logs.2" fall back to path-style addressing.
    if (bucket.size() < 3 || bucket.size() > 63) {
        return false;
    }
    for (char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return bucket.front() != '-' && bucket.back() != '-';
}

// Sorted and fully encoded, the form that SigV4 signs and S3 re-derives.
std::string query_string(std::vector<std::pair<std::string, std::string>> params) {
    // Names and values are encoded before the sort, so the order is that of the encoded text, by
    // name and then by value. Example: {uploadId=x, partNumber=3} becomes
    // "partNumber=3&uploadId=x".
    for (auto& [name, value] : params) {
        name = http::percent_encode(name, false);
        value = http::percent_encode(value, false);
    }
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out.append(name).append("=").append(value);
    }
    return out;
}

// Part of a file body is a window on the same descriptor, with its offset added to the whole
// body's offset; part of a memory body is copied out. The caller keeps offset + size within whole.
http::Body slice(const http::Body& whole, std::int64_t offset, std::int64_t size) {
    if (whole.fd >= 0) {
        return http::Body::of_file(whole.fd, whole.offset + offset, size);
    }
    return http::Body::of(whole.memory.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
}

std::string sha256_hex(const http::Body& body) {
    Digest digest("sha256");
    if (body.fd < 0) {
        digest.update(body.memory);
        return digest.hex();
    }
    // File bodies are hashed with pread at absolute offsets, so no file position moves, in reads
    // of at most 1 MiB. A read of 0 before size bytes means the file shrank, and that becomes an
    // IoError rather than a hash of fewer bytes.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(body.size, READ_CHUNK)));
    std::int64_t done = 0;
    while (done < body.size) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(body.size - done, READ_CHUNK));
        const ssize_t n = ::pread(body.fd, buffer.data(), want, body.offset + done);
        if (n < 0) {
            throw_errno(errno, "upload source");
        }
        if (n == 0) {
            throw IoError("upload source ended early");
        }
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        done += n;
    }
    return digest.hex();
}

// The checks run in this order, so a status and a code that disagree resolve to the first match.
// Example: 400 with NoSuchUpload is NotFound, 503 is Connection, and 400 with any other code is
// Io.
ErrorKind kind_of(long status, std::string_view code) {
    if (status == 404 || code == "NoSuchKey" || code == "NoSuchBucket" || code == "NoSuchUpload") {
        return ErrorKind::NotFound;
    }
    if (status == 403 || code == "AccessDenied") {
        return ErrorKind::PermissionDenied;
    }
    if (status == 408 || code == "RequestTimeout") {
        return ErrorKind::Timeout;
    }
    if (status >= 500) {
        return ErrorKind::Connection;
    }
    return ErrorKind::Io;
}

// The service's own code and message, in the form S3 clients print them.
[[noreturn]] void throw_s3(const http::Response& response, std::string_view operation) {
    // When the body is empty, is not XML or holds no Code, the HTTP status stands in for the code
    // and the reason phrase for the message. Example: a HEAD answered 404 has no body, so it
    // reports code "404".
    std::string code;
    std::string message;
    pugi::xml_document doc;
    if (!response.body.empty() && doc.load_buffer(response.body.data(), response.body.size())) {
        const pugi::xml_node error = doc.child("Error");
        code = error.child("Code").text().as_string();
        message = error.child("Message").text().as_string();
    }
    if (code.empty()) {
        code = std::to_string(response.status);
        message = response.reason.empty() ? "HTTP " + code : response.reason;
    }
    throw_error(kind_of(response.status, code),
                fmt::format("An error occurred ({}) when calling the {} operation: {}", code, operation, message));
}

// Applied to answers already known to be successes: unreadable XML becomes an IoError, and an
// Error document becomes the service's own error.
pugi::xml_document parse_xml(const http::Response& response, std::string_view operation) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(response.body.data(), response.body.size());
    if (!parsed) {
        throw IoError(fmt::format("{}: unreadable answer from the service: {}", operation, parsed.description()));
    }
    // S3 may answer 200 and still report the failure in the body.
    if (doc.child("Error")) {
        throw_s3(response, operation);
    }
    return doc;
}

// nullopt when the header is missing or is not an HTTP date.
std::optional<double> last_modified(const http::Response& response) {
    const std::string* value = response.header("last-modified");
    return value != nullptr ? http::parse_http_date(*value) : std::nullopt;
}

// The service's clock at the answer, which is the written object's time to
// within the second S3's own times have.
double answer_time(const http::Response& response) {
    const std::string* date = response.header("date");
    if (date != nullptr) {
        if (const auto t = http::parse_http_date(*date)) {
            return *t;
        }
    }
    // Without a usable Date header, this host's clock is used instead.
    return static_cast<double>(std::time(nullptr));
}

// A missing header, or one that stoll rejects, counts as 0 rather than failing.
std::int64_t content_length(const http::Response& response) {
    const std::string* value = response.header("content-length");
    if (value == nullptr) {
        return 0;
    }
    try {
        return std::stoll(*value);
    } catch (const std::exception&) {
        return 0;
    }
}

// Reads the INI-style shared credentials file line by line. Blank lines and lines starting with
// '#' or ';' are skipped, a [name] line decides whether the keys after it belong to the chosen
// profile, and a later key overrides an earlier one. A file that cannot be opened, or a profile
// lacking either the key id or the secret, yields nullopt.
std::optional<S3Credentials> credentials_file_entry() {
    std::string path;
    if (const char* file = env("AWS_SHARED_CREDENTIALS_FILE")) {
        path = file;
    } else if (const char* home = env("HOME")) {
        path = std::string(home) + "/.aws/credentials";
    } else {
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    const std::string profile = env("AWS_PROFILE") != nullptr ? env("AWS_PROFILE") : "default";
    S3Credentials found;
    bool in_profile = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trim_blanks(line);
        if (text.empty() || text.front() == '#' || text.front() == ';') {
            continue;
        }
        if (text.front() == '[' && text.back() == ']') {
            // Every section with the profile's name counts, so a repeated section adds to the same
            // result.
            in_profile = trim_blanks(text.substr(1, text.size() - 2)) == profile;
            continue;
        }
        const auto eq = text.find('=');
        if (!in_profile || eq == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim_blanks(text.substr(0, eq));
        const std::string value(trim_blanks(text.substr(eq + 1)));
        if (name == "aws_access_key_id") {
            found.access_key = value;
        } else if (name == "aws_secret_access_key") {
            found.secret_key = value;
        } else if (name == "aws_session_token") {
            found.session_token = value;
        }
    }
    if (found.access_key.empty() || found.secret_key.empty()) {
        return std::nullopt;
    }
    return found;
}

}  // namespace

namespace detail {

// Missing elements read as empty or 0, an unparsable LastModified reads as 0.0, and only the exact
// text "true" marks a page as truncated.
S3ListPage parse_s3_list_page(const http::Response& response) {
    const pugi::xml_document doc = parse_xml(response, "ListObjectsV2");
    const pugi::xml_node result = doc.child("ListBucketResult");
    S3ListPage page;
    for (pugi::xml_node c = result.child("Contents"); c; c = c.next_sibling("Contents")) {
        S3ListPage::Object object;
        object.key = c.child("Key").text().as_string();
        object.size = c.child("Size").text().as_llong();
        object.modified_time = http::parse_iso8601(c.child("LastModified").text().as_string()).value_or(0.0);
        page.objects.push_back(std::move(object));
    }
    for (pugi::xml_node p = result.child("CommonPrefixes"); p; p = p.next_sibling("CommonPrefixes")) {
        page.prefixes.emplace_back(p.child("Prefix").text().as_string());
    }
    page.truncated = std::string_view(result.child("IsTruncated").text().as_string()) == "true";
    page.next_token = result.child("NextContinuationToken").text().as_string();
    return page;
}

void s3_throw_error(const http::Response& response, std::string_view operation) {
    throw_s3(response, operation);
}

// Common prefixes become folder entries, with a trailing '/' on the path and size 0, and the other
// keys become file entries. Each must name exactly one segment directly below prefix. Example:
// with prefix "docs/", "docs/img/" gives "img" because 5 + 3 + 1 = 9 characters; "docs//img/" also
// trims to "img" but has 10 characters, so it is skipped.
void s3_dir_entries(const S3ListPage& page, std::string_view prefix, const std::string& base,
                    std::vector<FileInfo>& out) {
    for (const std::string& common : page.prefixes) {
        // A service may answer with names outside the prefix asked for.
        const std::string name(
            common.starts_with(prefix) ? trim_separators(std::string_view(common).substr(prefix.size())) : "");
        if (!is_safe_relative(name) || name.find('/') != std::string::npos ||
            common.size() != prefix.size() + name.size() + 1) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", common);
            continue;
        }
        out.emplace_back(child_path(base, name) + "/", name, 0, 0.0, true, false);
    }
    for (const S3ListPage::Object& object : page.objects) {
        if (object.key.ends_with('/')) {
            continue;  // a folder marker, not a file
        }
        const std::string_view name =
            object.key.starts_with(prefix) ? std::string_view(object.key).substr(prefix.size()) : std::string_view();
        if (!is_safe_relative(name) || name.find('/') != std::string_view::npos) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", object.key);
            continue;
        }
        out.emplace_back(child_path(base, name), name, object.size, object.modified_time, false, false);
    }
}

// Without a delimiter, keys arrive at any depth. Marker keys ending in '/' become folders and all
// other keys become files, each relative to prefix.
void s3_tree_entries(const S3ListPage& page, std::string_view prefix, RemoteTree& tree) {
    for (const S3ListPage::Object& object : page.objects) {
        if (!object.key.starts_with(prefix)) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", object.key);
            continue;
        }
        std::string_view relative = std::string_view(object.key).substr(prefix.size());
        const bool marker = relative.ends_with('/');
        if (marker) {
            relative.remove_suffix(1);
            if (relative.empty()) {
                continue;  // the listed folder's own marker
            }
        }
        if (!is_safe_relative(relative)) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", object.key);
            continue;
        }
        if (marker) {
            tree.add_dir(relative);
        } else {
            tree.add_file(relative, object.size, object.modified_time);
        }
    }
}

}  // namespace detail

// The environment pair wins only when both the key id and the secret are set; otherwise the
// credentials file is read. The session token is optional and stays empty when unset.
std::optional<S3Credentials> s3_default_credentials() {
    const char* access = env("AWS_ACCESS_KEY_ID");
    const char* secret = env("AWS_SECRET_ACCESS_KEY");
    if (access != nullptr && secret != nullptr) {
        const char* token = env("AWS_SESSION_TOKEN");
        return S3Credentials{access, secret, token != nullptr ? token : ""};
    }
    return credentials_file_entry();
}

// What one connect() made; shared by the requests that started under it.
struct S3Transport::Session {
    std::shared_ptr<http::Client> client;
    S3Credentials credentials;
};

struct S3Transport::ListPage : detail::S3ListPage {};

namespace {

// An empty region signs as us-east-1.
std::string signing_region_of(const S3Settings& s) {
    return s.region.empty() ? "us-east-1" : s.region;
}

std::string bucket_url_of(const S3Settings& s) {
    if (s.endpoint_url) {
        // S3-compatible services: path-style addressing, which every one of
        // them understands whatever its DNS set-up.
        std::string_view endpoint = *s.endpoint_url;
        while (endpoint.ends_with('/')) {
            endpoint.remove_suffix(1);
        }
        return std::string(endpoint) + "/" + http::percent_encode(s.bucket, false);
    }
    const std::string host = s.region.empty() ? "s3.amazonaws.com" : "s3." + s.region + ".amazonaws.com";
    if (virtual_host_bucket(s.bucket)) {
        return "https://" + s.bucket + "." + host + "/";
    }
    return "https://" + host + "/" + http::percent_encode(s.bucket, false);
}

// Adds the '/' that path-style bucket URLs lack, so that an object URL is this base plus the
// encoded key.
std::string object_base_of(const std::string& bucket_url) {
    return bucket_url.back() == '/' ? bucket_url : bucket_url + "/";
}

}  // namespace

// The default label uses the prefix as configured, while prefix_ has its separators trimmed for
// building keys.
S3Transport::S3Transport(S3Settings settings, std::string label, S3Tuning tuning)
    : settings_(std::move(settings)),
      prefix_(trim_separators(settings_.prefix)),
      label_(label.empty() ? "S3:" + settings_.bucket + "/" + settings_.prefix : std::move(label)),
      tuning_(tuning),
      signing_region_(signing_region_of(settings_)),
      bucket_url_(bucket_url_of(settings_)),
      object_base_(object_base_of(bucket_url_)) {}

S3Transport::~S3Transport() = default;

// Keys given in the settings win over the environment and the credentials file; the secret is
// empty when none is set, and no session token is used. The new session replaces the old one under
// the lock, and requests already running keep the session they started with.
void S3Transport::connect() {
    S3Credentials credentials;
    if (settings_.access_key) {
        credentials.access_key = *settings_.access_key;
        credentials.secret_key = settings_.secret_key.value_or("");
    } else if (auto found = s3_default_credentials()) {
        credentials = std::move(*found);
    } else {
        throw PermissionDeniedError("Unable to locate credentials");
    }
    http::ClientOptions options;
    // The region goes into the SigV4 option, and the key id and secret go in as user name and
    // password.
    options.aws_sigv4 = "aws:amz:" + signing_region_ + ":s3";
    options.username = credentials.access_key;
    options.password = credentials.secret_key;
    auto session = std::make_shared<Session>();
    session->client = http::Client::create(std::move(options));
    session->credentials = credentials;
    {
        std::lock_guard lock(session_mutex_);
        session_ = std::move(session);
    }
    logger()->info("S3 연결: {}", settings_.bucket);
}

// fresh_ is cleared as well, so nothing remembered under the old session is trusted after a
// reconnect.
void S3Transport::disconnect() noexcept {
    {
        std::lock_guard lock(session_mutex_);
        session_.reset();
    }
    std::lock_guard lock(fresh_mutex_);
    fresh_.clear();
}

// At FRESH_MAX entries the whole cache is emptied rather than one entry evicted. Each entry keeps
// the time it was stored, for recall's age check.
void S3Transport::remember(const std::string& key, std::int64_t size, double modified_time) {
    std::lock_guard lock(fresh_mutex_);
    if (fresh_.size() >= FRESH_MAX) {
        fresh_.clear();
    }
    fresh_[key] = Fresh{size, modified_time, std::chrono::steady_clock::now()};
}

// An entry older than FRESH_FOR is erased when it is looked up and counts as absent.
std::optional<S3Transport::Fresh> S3Transport::recall(const std::string& key) {
    std::lock_guard lock(fresh_mutex_);
    const auto it = fresh_.find(key);
    if (it == fresh_.end()) {
        return std::nullopt;
    }
    if (std::chrono::steady_clock::now() - it->second.at > FRESH_FOR) {
        fresh_.erase(it);
        return std::nullopt;
    }
    return it->second;
}

void S3Transport::forget(const std::string& key) {
    std::lock_guard lock(fresh_mutex_);
    fresh_.erase(key);
}

// Returns a shared copy, so the caller's session outlives a disconnect or connect running at the
// same time.
std::shared_ptr<const S3Transport::Session> S3Transport::session() const {
    std::lock_guard lock(session_mutex_);
    if (!session_) {
        throw ConnectionError(fmt::format("S3 transport is not connected: {}", settings_.bucket));
    }
    return session_;
}

// Example: prefix "backup" with path "/docs/a.txt" gives "backup/docs/a.txt"; an empty path or "/"
// gives "backup/", which stat and mkdir treat as the top.
std::string S3Transport::key_of(std::string_view path) const {
    const std::string posix = to_posix(path);
    const std::string_view relative = trim_separators(posix);
    if (prefix_.empty()) {
        return std::string(relative);
    }
    return prefix_ + "/" + std::string(relative);
}

// The query is appended as given, so callers pass one already built by query_string.
std::string S3Transport::object_url(std::string_view key, std::string_view query) const {
    std::string url = object_base_ + http::percent_encode(key, true);
    if (!query.empty()) {
        url.append("?").append(query);
    }
    return url;
}

// The payload hash is computed over the full body here, which reads a file body through once
// before the request sends it.
http::Request S3Transport::request(const Session& session, std::string method, std::string url,
                                   std::vector<std::string> headers, const http::Body* body) const {
    static const http::Body EMPTY = http::Body::of({});
    if (body == nullptr && (method == "PUT" || method == "POST")) {
        body = &EMPTY;  // S3 wants a Content-Length on both
    }
    http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(headers);
    // libcurl signs the payload hash it is given but does not add the header
    // S3 requires; the hash also makes S3 reject a body damaged in transit.
    req.headers.push_back("x-amz-content-sha256: " +
                          (body != nullptr && body->size > 0 ? sha256_hex(*body) : std::string(EMPTY_SHA256)));
    // Temporary credentials must carry their session token on every request.
    if (!session.credentials.session_token.empty()) {
        req.headers.push_back("x-amz-security-token: " + session.credentials.session_token);
    }
    if (body != nullptr) {
        req.body = *body;
    }
    return req;
}

http::Response S3Transport::send(std::string method, std::string url, std::vector<std::string> headers,
                                 const http::Body* body) {
    // S3 answers 500 and 503 ("SlowDown") when it is briefly overloaded, and
    // expects clients to ask again after a pause. Reads and deletes are asked
    // again here, so that a listing, a stat or a deletion — which have no
    // retry of their own around them, unlike a file's transfer — do not fail
    // a whole target or a file for one busy moment of the service. A delete
    // is safe to repeat: deleting what is already gone succeeds.
    const bool repeatable = method == "GET" || method == "HEAD" || method == "DELETE";
    for (int attempt = 0;; ++attempt) {
        // The session is fetched again on every attempt, so a disconnect during a pause ends the
        // retries with ConnectionError.
        const auto s = session();
        http::Response r = s->client->perform(request(*s, method, url, headers, body));
        const bool busy = r.status == 500 || r.status == 502 || r.status == 503 || r.status == 504;
        // Attempts count from 0, so SERVICE_BUSY_ATTEMPTS is the total number of requests. The
        // pause doubles each time: SERVICE_BUSY_PAUSE, then twice that, then four times.
        if (!repeatable || !busy || attempt + 1 >= SERVICE_BUSY_ATTEMPTS) {
            return r;
        }
        std::this_thread::sleep_for(SERVICE_BUSY_PAUSE * (1 << attempt));
    }
}

// Each page is requested with the continuation token of the one before it and handed to on_page
// before the next is fetched. delimited asks for one level only, with deeper keys folded into
// common prefixes.
void S3Transport::list_objects(const std::string& prefix, bool delimited,
                               const std::function<void(const ListPage&)>& on_page) {
    std::string token;
    for (;;) {
        std::vector<std::pair<std::string, std::string>> params = {
            {"list-type", "2"}, {"max-keys", std::to_string(tuning_.list_page_size)}};
        if (!prefix.empty()) {
            params.emplace_back("prefix", prefix);
        }
        if (delimited) {
            params.emplace_back("delimiter", "/");
        }
        if (!token.empty()) {
            params.emplace_back("continuation-token", token);
        }
        const http::Response r = send("GET", bucket_url_ + "?" + query_string(std::move(params)));
        if (r.status != 200) {
            throw_s3(r, "ListObjectsV2");
        }
        const ListPage page{detail::parse_s3_list_page(r)};
        on_page(page);
        if (!page.truncated) {
            return;
        }
        token = page.next_token;
        // A truncated page without a token would bring back the first page again and again, so it
        // is treated as an error.
        if (token.empty()) {
            throw IoError("ListObjectsV2: truncated listing without a continuation token");
        }
    }
}

// The prefix gets a trailing '/' so that "docs" does not also match "docs2/..."; an empty prefix
// lists the top of the bucket.
std::vector<FileInfo> S3Transport::list_dir(const std::string& path) {
    std::string prefix = key_of(path);
    if (!prefix.empty() && prefix.back() != '/') {
        prefix.push_back('/');
    }
    const std::string base(trim_trailing_separators(path));
    std::vector<FileInfo> out;
    list_objects(prefix, true, [&](const ListPage& page) { detail::s3_dir_entries(page, prefix, base, out); });
    return out;
}

// The whole listing is gathered before the first visit, so pruning in the visitor saves no
// requests.
void S3Transport::walk_impl(const std::string& path, bool with_info, const WalkVisitor& visit) {
    std::string prefix = key_of(path);
    if (!prefix.empty() && prefix.back() != '/') {
        prefix.push_back('/');
    }
    RemoteTree tree;
    list_objects(prefix, false, [&](const ListPage& page) { detail::s3_tree_entries(page, prefix, tree); });
    tree.walk(trim_trailing_separators(path), with_info, visit);
}

void S3Transport::walk(const std::string& path, const WalkVisitor& visit) {
    walk_impl(path, false, visit);
}

void S3Transport::walk_info(const std::string& path, const WalkVisitor& visit) {
    walk_impl(path, true, visit);
}

// One key is enough to show that a folder exists under prefix; marker keys count too.
bool S3Transport::has_objects_below(const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> params = {{"list-type", "2"}, {"max-keys", "1"}};
    if (!prefix.empty()) {
        params.emplace_back("prefix", prefix);
    }
    const http::Response r = send("GET", bucket_url_ + "?" + query_string(std::move(params)));
    if (r.status != 200) {
        throw_s3(r, "ListObjectsV2");
    }
    const pugi::xml_document doc = parse_xml(r, "ListObjectsV2");
    return static_cast<bool>(doc.child("ListBucketResult").child("Contents"));
}

// Answers from, in order, the top check, the fresh cache, a HEAD on the object, and finally a
// listing under key + "/" for folders that exist only as prefixes. Any other answer, a 404 with
// nothing below included, goes to throw_s3, which maps 404 to NotFound.
FileInfo S3Transport::stat(const std::string& path) {
    const std::string key = key_of(path);
    if (key.empty() || key.ends_with('/')) {
        return FileInfo(path, path, 0, 0.0, true, false);  // the transport's top
    }
    if (const auto fresh = recall(key)) {
        return FileInfo(path, path, fresh->size, fresh->modified_time, false, false);
    }
    const http::Response r = send("HEAD", object_url(key));
    if (r.status == 200) {
        // The size comes from Content-Length and the time from Last-Modified; either one missing
        // becomes 0.
        return FileInfo(path, path, content_length(r), last_modified(r).value_or(0.0), false, false);
    }
    if (r.status == 404 && has_objects_below(key + "/")) {
        return FileInfo(path, path, 0, 0.0, true, false);
    }
    throw_s3(r, "HeadObject");
}

// Any failure, a missing object or no connection included, gives 0.0 instead of an exception.
double S3Transport::get_modified_time(const std::string& path) {
    try {
        const http::Response r = send("HEAD", object_url(key_of(path)));
        return r.status == 200 ? last_modified(r).value_or(0.0) : 0.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

void S3Transport::set_modified_time(const std::string& /*path*/, double /*mtime*/) {
    // An object's time is the time it was written.
}

// The whole object is held in memory.
std::string S3Transport::read_file(const std::string& path) {
    http::Response r = send("GET", object_url(key_of(path)));
    if (r.status != 200) {
        throw_s3(r, "GetObject");
    }
    return std::move(r.body);
}


// Writing spools the data and hands the finished body to upload with no progress callback. Reading
// streams the object, and error answers are reported through throw_s3.
std::unique_ptr<Stream> S3Transport::open_binary(const std::string& path, OpenMode mode) {
    const std::string key = key_of(path);
    if (mode == OpenMode::Write) {
        return http::make_spooled_upload([this, key](const http::Body& body) { upload(key, body, {}); });
    }
    const auto s = session();
    return s->client->open_download(request(*s, "GET", object_url(key)),
                                    [](const http::Response& r) { throw_s3(r, "GetObject"); });
}

void S3Transport::write_file(const std::string& path, std::string_view data) {
    upload(key_of(path), http::Body::of(data), {});
}

// Failures throw, so true is the only value returned.
bool S3Transport::receive_local_file(const std::string& local_path, const std::string& dst,
                                     const ProgressFn& progress) {
    const http::LocalFileBody file(local_path);
    upload(key_of(dst), file.body(), progress);
    return true;
}

// Sizes above multipart_threshold go in parts; a body exactly at the threshold goes as one PUT.
void S3Transport::upload(const std::string& key, const http::Body& content, const ProgressFn& progress) {
    if (content.size > tuning_.multipart_threshold) {
        upload_multipart(key, content, progress);
        return;
    }
    const auto s = session();
    http::Request req = request(*s, "PUT", object_url(key), {}, &content);
    std::int64_t reported = -1;
    if (progress) {
        req.on_sent = [&](std::int64_t sent) {
            reported = sent;
            progress(sent, content.size);
        };
    }
    // The key is forgotten before the PUT, so a stale entry cannot answer stat while the object
    // changes or after the PUT fails.
    forget(key);
    const http::Response r = s->client->perform(req);
    if (r.status != 200) {
        throw_s3(r, "PutObject");
    }
    // The answer's Date stands in for the object's time.
    remember(key, content.size, answer_time(r));
    // A final call makes sure the caller sees the full size even when the last on_sent report fell
    // short or none came.
    if (progress && reported != content.size) {
        progress(content.size, content.size);
    }
}

std::string S3Transport::start_multipart(const Session& session, const std::string& key) {
    const http::Response started = session.client->perform(request(session, "POST", object_url(key, "uploads=")));
    if (started.status != 200) {
        throw_s3(started, "CreateMultipartUpload");
    }
    // The id is what every later part, the completion and an abort refer to.
    std::string upload_id =
        parse_xml(started, "CreateMultipartUpload").child("InitiateMultipartUploadResult").child("UploadId").text().as_string();
    if (upload_id.empty()) {
        throw IoError("CreateMultipartUpload: the answer holds no UploadId");
    }
    return upload_id;
}

// Parts are numbered from 1 in the order of etags, which holds one ETag per part. S3 can answer
// 200 with an Error document in the body, so the answer still goes through parse_xml.
double S3Transport::complete_multipart(const Session& session, const std::string& key, const std::string& upload_id,
                                       const std::vector<std::string>& etags) {
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
        xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags[i]);
    }
    xml += "</CompleteMultipartUpload>";
    const http::Body body = http::Body::of(xml);
    forget(key);
    const http::Response done = session.client->perform(
        request(session, "POST", object_url(key, query_string({{"uploadId", upload_id}})), {}, &body));
    if (done.status != 200) {
        throw_s3(done, "CompleteMultipartUpload");
    }
    (void)parse_xml(done, "CompleteMultipartUpload");
    return answer_time(done);
}

void S3Transport::upload_multipart(const std::string& key, const http::Body& content, const ProgressFn& progress) {
    const auto s = session();
    const std::string upload_id = start_multipart(*s, key);

    try {
        // Example: 25 MiB with 10 MiB parts gives ceil(25 / 10) = 3 parts of 10, 10 and 5 MiB.
        // part_size is at least 1, so the division is always defined.
        const std::int64_t part_size = std::max<std::int64_t>(tuning_.part_size, 1);
        const auto parts = static_cast<std::size_t>((content.size + part_size - 1) / part_size);
        std::vector<std::string> etags(parts);
        std::vector<std::int64_t> sent(parts, 0);
        std::vector<http::Body> bodies;
        bodies.reserve(parts);
        std::size_t next_part = 0;
        std::int64_t reported = -1;

        s->client->perform_parallel(
            tuning_.parallel_parts,
            [&]() -> std::optional<http::Request> {
                if (next_part == parts) {
                    return std::nullopt;
                }
                const std::size_t i = next_part++;
                const std::int64_t offset = static_cast<std::int64_t>(i) * part_size;
                // A part starts at index × part_size and holds part_size bytes or whatever is
                // left, if that is less.
                bodies.push_back(slice(content, offset, std::min(part_size, content.size - offset)));
                const std::string query = query_string({{"partNumber", std::to_string(i + 1)}, {"uploadId", upload_id}});
                http::Request req = request(*s, "PUT", object_url(key, query), {}, &bodies.back());
                // Each part's byte count is recorded separately; the third callback sums them and
                // reports progress only when the sum has changed.
                req.on_sent = [&sent, i](std::int64_t n) { sent[i] = n; };
                return req;
            },
            [&](std::size_t index, http::Response& r) {
                if (r.status != 200) {
                    throw_s3(r, "UploadPart");
                }
                const std::string* etag = r.header("etag");
                if (etag == nullptr || etag->empty()) {
                    throw IoError(fmt::format("UploadPart: part {} was answered without an ETag", index + 1));
                }
                etags[index] = *etag;
            },
            [&] {
                const std::int64_t done = std::accumulate(sent.begin(), sent.end(), std::int64_t{0});
                if (progress && done != reported) {
                    reported = done;
                    progress(done, content.size);
                }
            });

        remember(key, content.size, complete_multipart(*s, key, upload_id, etags));
        if (progress && reported != content.size) {
            progress(content.size, content.size);
        }
    } catch (...) {
        abort_multipart(*s, key, upload_id);
        throw;
    }
}

void S3Transport::abort_multipart(const Session& session, const std::string& key, const std::string& upload_id) noexcept {
    // Parts of an upload never completed are stored (and billed) until the
    // upload is aborted. Whatever happens here, the caller reports the error
    // that stopped the upload, not this one.
    try {
        const http::Response r = session.client->perform(
            request(session, "DELETE", object_url(key, query_string({{"uploadId", upload_id}}))));
        if (r.status == 204 || r.status == 200) {
            logger()->info("멀티파트 업로드 중단: {}", key);
            return;
        }
        throw_s3(r, "AbortMultipartUpload");
    } catch (const std::exception& e) {
        logger()->warn("멀티파트 업로드 중단 실패: {} ({})", key, e.what());
    }
}

namespace {

// Returns the raw digest bytes rather than hex, because each step of the key derivation takes the
// previous raw result as its key.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

// Lowercase hex, two characters per byte, as the signature is written.
std::string hex_of(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
    }
    return out;
}

// AWS Signature Version 4 computed here instead of by libcurl, which (7.88)
// orders signed headers by "name:value" rather than by name: with both
// x-amz-copy-source and x-amz-copy-source-range, as UploadPartCopy needs,
// its canonical request differs from the service's and every signature is
// refused. The URL must already be in canonical form (path encoded, query
// sorted and encoded), as every address this transport builds is.
void sign_v4(http::Request& req, const S3Credentials& credentials, const std::string& region) {
    const std::string_view url = req.url;
    // The host is the text between "://" and the next '/', so the URL must have a path; the rest
    // splits at '?' into path and query.
    const auto scheme = url.find("://");
    const auto path_start = url.find('/', scheme + 3);
    const std::string host(url.substr(scheme + 3, path_start - scheme - 3));
    const std::string_view target = url.substr(path_start);
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

    // 16 characters plus the terminating NUL; the first 8 are the day used in the scope.
    char stamp[17];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string amz_date(stamp);
    const std::string day = amz_date.substr(0, 8);
    // x-amz-date is added before the headers are collected, so that it is signed too.
    req.headers.push_back("x-amz-date: " + amz_date);

    std::vector<std::pair<std::string, std::string>> signed_headers = {{"host", host}};
    std::string payload_hash;
    // Every header on the request is signed, its name lowercased and its value trimmed. The
    // payload hash is taken from the x-amz-content-sha256 header that request() always adds.
    for (const std::string& h : req.headers) {
        const auto colon = h.find(':');
        std::string name = h.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value(trim_blanks(std::string_view(h).substr(colon + 1)));
        if (name == "x-amz-content-sha256") {
            payload_hash = value;
        }
        signed_headers.emplace_back(std::move(name), std::move(value));
    }
    // Pairs sort by name first, so two copy-source headers sort by their names and not by their
    // values.
    std::sort(signed_headers.begin(), signed_headers.end());
    std::string canonical_headers;
    std::string names;
    for (const auto& [name, value] : signed_headers) {
        canonical_headers += name + ":" + value + "\n";
        names += (names.empty() ? "" : ";") + name;
    }
    const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, path, query, canonical_headers,
                                              names, payload_hash);
    const std::string scope = day + "/" + region + "/s3/aws4_request";
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + digest_hex("sha256", canonical);
    // The signing key is a chain of HMACs over the day, region, service and terminator, starting
    // from "AWS4" followed by the secret.
    const std::string key = hmac_sha256(
        hmac_sha256(hmac_sha256(hmac_sha256("AWS4" + credentials.secret_key, day), region), "s3"), "aws4_request");
    req.headers.push_back(fmt::format("Authorization: AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                      credentials.access_key, scope, names, hex_of(hmac_sha256(key, to_sign))));
    req.signed_by_caller = true;
}

// The copy source names the bucket and the key after a leading '/', the key encoded with the same
// setting as in object URLs.
std::string copy_source_header(std::string_view bucket, std::string_view key) {
    return "x-amz-copy-source: /" + http::percent_encode(bucket, false) + "/" + http::percent_encode(key, true);
}

// What S3 answers a CopyObject whose source is above its 5 GiB limit.
bool source_too_large(const http::Response& r) {
    return r.status == 400 && r.body.find("<Code>InvalidRequest</Code>") != std::string::npos &&
           r.body.find("copy source is larger than the maximum allowable size") != std::string::npos;
}

}  // namespace

// Ranges are inclusive: size 12 with 5-byte parts gives bytes=0-4, 5-9 and 10-11. Each part
// carries both copy-source headers, so it is signed by sign_v4 here rather than by the client.
double S3Transport::copy_in_parts(const std::string& src_key, const std::string& dst_key, std::int64_t size) {
    const auto s = session();
    const std::string upload_id = start_multipart(*s, dst_key);
    try {
        const std::int64_t part_size = std::max<std::int64_t>(tuning_.copy_part_size, 1);
        const auto parts = static_cast<std::size_t>(std::max<std::int64_t>((size + part_size - 1) / part_size, 1));
        std::vector<std::string> etags(parts);
        std::size_t next_part = 0;
        s->client->perform_parallel(
            tuning_.parallel_parts,
            [&]() -> std::optional<http::Request> {
                if (next_part == parts) {
                    return std::nullopt;
                }
                const std::size_t i = next_part++;
                const std::int64_t first = static_cast<std::int64_t>(i) * part_size;
                const std::int64_t last = std::min(first + part_size, size) - 1;
                const std::string query = query_string({{"partNumber", std::to_string(i + 1)}, {"uploadId", upload_id}});
                http::Request req = request(*s, "PUT", object_url(dst_key, query),
                                            {copy_source_header(settings_.bucket, src_key),
                                             fmt::format("x-amz-copy-source-range: bytes={}-{}", first, last)});
                sign_v4(req, s->credentials, signing_region_);
                return req;
            },
            [&](std::size_t index, http::Response& r) {
                if (r.status != 200) {
                    throw_s3(r, "UploadPartCopy");
                }
                // A copied part's ETag is in the XML body, not in a header as it is for an
                // uploaded part.
                etags[index] = parse_xml(r, "UploadPartCopy").child("CopyPartResult").child("ETag").text().as_string();
                if (etags[index].empty()) {
                    throw IoError(fmt::format("UploadPartCopy: part {} was answered without an ETag", index + 1));
                }
            },
            {});
        return complete_multipart(*s, dst_key, upload_id, etags);
    } catch (...) {
        abort_multipart(*s, dst_key, upload_id);
        throw;
    }
}

// A cached source size above copy_threshold goes to parts at once. Otherwise a single CopyObject
// is tried; if S3 refuses it as too large, the size is read with HEAD and the copy is redone in
// parts. The time returned is the result's LastModified, or the answer's Date when that is
// missing.
double S3Transport::copy_object(const std::string& src_key, const std::string& dst_key) {
    forget(dst_key);
    if (const auto source = recall(src_key); source && source->size > tuning_.copy_threshold) {
        return copy_in_parts(src_key, dst_key, source->size);
    }
    const http::Response r = send("PUT", object_url(dst_key), {copy_source_header(settings_.bucket, src_key)});
    if (source_too_large(r)) {
        const http::Response head = send("HEAD", object_url(src_key));
        if (head.status != 200) {
            throw_s3(head, "HeadObject");
        }
        return copy_in_parts(src_key, dst_key, content_length(head));
    }
    if (r.status != 200) {
        throw_s3(r, "CopyObject");
    }
    const pugi::xml_document doc = parse_xml(r, "CopyObject");
    return http::parse_iso8601(doc.child("CopyObjectResult").child("LastModified").text().as_string())
        .value_or(answer_time(r));
}

// Two transports match when they address the same bucket URL with the same signing region,
// whatever their prefixes.
bool S3Transport::same_bucket(const S3Transport& other) const noexcept {
    return other.bucket_url_ == bucket_url_ && other.signing_region_ == signing_region_;
}

// Only a destination transport on the same bucket gets a copy made on the service; any other goes
// through the base class. Progress is then reported once, with the size from stat.
void S3Transport::copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                            const ProgressFn& progress) {
    auto* other = dynamic_cast<S3Transport*>(&dst_transport);
    if (other == nullptr || !same_bucket(*other)) {
        BaseTransport::copy_file(src, dst, dst_transport, progress);
        return;
    }
    copy_object(key_of(src), other->key_of(dst));
    if (progress) {
        std::optional<std::int64_t> size;
        try {
            size = stat(src).size;
        } catch (const std::exception&) {
            // No size to report; the copy itself succeeded.
        }
        if (size) {
            progress(*size, *size);
        }
    }
}

namespace {

[[noreturn]] void throw_size_mismatch(std::int64_t expected, std::int64_t actual) {
    throw IoError(fmt::format("크기 불일치: 예상 {}, 실제 {}", expected, actual));
}

// The size the open file has now, -1 when it cannot be told.
std::int64_t current_size(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace

bool S3Transport::write_atomically(BaseTransport& src, const std::string& src_path, const std::string& dst,
                                          std::int64_t expected_size, const ProgressFn& progress) {
    const std::string key = key_of(dst);
    // Every byte read from the source feeds the run's limiter through the
    // source transport, as every other copy from it does.
    std::int64_t metered_done = 0;
    // The limiter is charged only for growth since the last report, so a repeated or smaller value
    // charges nothing. Example: reports of 100, 100 and 250 consume 100, 0 and 150.
    const ProgressFn metered = [&](std::int64_t done, std::int64_t total) {
        if (src.limiter() && done > metered_done) {
            src.limiter()->consume(done - metered_done);
        }
        metered_done = std::max(metered_done, done);
        if (progress) {
            progress(done, total);
        }
    };

    // Within one bucket the copy stays on the service, the size is checked through stat first, and
    // the limiter is not charged.
    if (auto* other = dynamic_cast<S3Transport*>(&src); other != nullptr && same_bucket(*other)) {
        const std::string src_key = other->key_of(src_path);
        const std::int64_t size = other->stat(src_path).size;
        if (expected_size > 0 && size != expected_size) {
            throw_size_mismatch(expected_size, size);
        }
        remember(key, size, copy_object(src_key, key));
        if (progress) {
            progress(size, size);
        }
        return true;
    }

    // A local source is sent straight from its file, checked against expected_size whenever that
    // is above 0.
    if (src.capabilities().local_files) {
        const http::LocalFileBody file(platform::long_path(src_path));
        const http::Body body = file.body();
        const std::int64_t expected = expected_size > 0 ? expected_size : body.size;
        if (body.size != expected) {
            throw_size_mismatch(expected, body.size);
        }
        try {
            upload(key, body, metered);
        } catch (const std::exception&) {
            // The request carried a fixed Content-Length (each part its own),
            // so a source that ran short stopped it before the object could
            // appear; the size says why better than the broken transfer.
            if (const std::int64_t now = current_size(body.fd); now >= 0 && now != expected) {
                throw_size_mismatch(expected, now);
            }
            throw;
        }
        return true;
    }

    // Any other source is read whole into a temporary file, and only a
    // complete one of the expected size is sent.
    std::unique_ptr<Stream> in = src.open_binary(src_path, OpenMode::Read);
    std::int64_t received = 0;
    std::unique_ptr<Stream> out = http::make_spooled_upload([&](const http::Body& body) {
        // The size check runs on the complete spooled body, before any upload starts.
        if (expected_size > 0 && body.size != expected_size) {
            throw_size_mismatch(expected_size, body.size);
        }
        upload(key, body, {});
    });
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const std::size_t n = in->read(buffer);
        if (n == 0) {
            break;
        }
        out->write(std::string_view(buffer.data(), n));
        received += static_cast<std::int64_t>(n);
        // The total passed on is expected_size, or 0 when no size was given.
        metered(received, std::max<std::int64_t>(expected_size, 0));
    }
    in->close();
    out->close();
    return true;
}

// A rename is a copy followed by a delete. The destination inherits the source's cached size only
// when the source was cached, and a failed delete throws after the copy already exists.
void S3Transport::rename(const std::string& src, const std::string& dst) {
    const std::string src_key = key_of(src);
    const std::string dst_key = key_of(dst);
    const std::optional<Fresh> source = recall(src_key);
    const double copied_at = copy_object(src_key, dst_key);
    if (source) {
        remember(dst_key, source->size, copied_at);
    }
    forget(src_key);
    const http::Response r = send("DELETE", object_url(src_key));
    if (r.status != 204 && r.status != 200) {
        throw_s3(r, "DeleteObject");
    }
}

void S3Transport::remove(const std::string& path) {
    // The cache entry goes first, so a failed delete leaves no stale entry to answer stat.
    forget(key_of(path));
    const http::Response r = send("DELETE", object_url(key_of(path)));
    if (r.status == 204 || r.status == 200) {
        return;
    }
    // Deleting what is not there succeeds on S3; some compatible services
    // answer NoSuchKey instead.
    if (r.status == 404 && r.body.find("NoSuchKey") != std::string::npos) {
        return;
    }
    throw_s3(r, "DeleteObject");
}

// A folder is a zero-length marker object whose key ends in '/'. No markers are made for parent
// folders, so parents has no effect.
void S3Transport::mkdir(const std::string& path, bool /*parents*/) {
    const std::string key = key_of(path);
    if (key.empty() || key.ends_with('/')) {
        return;  // the top always exists
    }
    const http::Response r = send("PUT", object_url(key + "/"));
    if (r.status != 200) {
        throw_s3(r, "PutObject");
    }
}

std::string S3Transport::checksum(const std::string& path, std::string_view algorithm) {
    // The checksum comes from reading the whole object.
    return checksum_by_reading(path, algorithm);
}

std::optional<ConnectionTestResult> S3Transport::test_connection() {
    // Passes when connect succeeds and a HEAD on the bucket URL answers 200.
    return probe_connection("OK", [this] {
        connect();
        const http::Response r = send("HEAD", bucket_url_);
        if (r.status != 200) {
            throw_s3(r, "HeadBucket");
        }
    });
}

}  // namespace tw
