/*
 * Carries a file tree over WebDAV through an http::Client. connect() stores the client and checks
 * the address with a Depth 0 PROPFIND, then fixes the authentication scheme the server offered.
 * Listing, walking, stat and remove all run through propfind(), whose multistatus answer
 * parse_propfind turns into entries relative to the address; child_name then keeps only the names
 * that lie directly in the folder asked for. Writes go through put(), and put, rename and mkdir
 * make missing parent folders and try once more. make_folders creates folders level by level, with
 * a few MKCOLs in flight at once.
 */
#include "transport/webdav.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <curl/curl.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "transport/connection_probe.h"
#include "transport/http_client.h"
#include "transport/remote_tree.h"
#include "transport/webdav_parse.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw {

namespace {

// Asks for the three properties parse_propfind reads: the resource type (folder or not), the
// length and the last-modified date.
constexpr std::string_view PROPFIND_BODY =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/></D:prop>"
    "</D:propfind>";

// Function-local static, so the logger is looked up once, on the first call.
std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("transport.webdav");
    return instance;
}

// The URL's folder as a prefix of the hrefs the server lists: every href
// starts with "/", so the root is the empty prefix.
std::string href_prefix(std::string_view path) {
    const std::string_view trimmed = trim_trailing_separators(path);
    // Example: "/dav/" gives "/dav", and "/" gives "", so each listed href is checked against the
    // prefix plus "/".
    return trimmed == "/" ? std::string() : std::string(trimmed);
}

// The path part of an address ("https://host:1/a%20b/" → "/a%20b/").
std::string_view path_of_url(std::string_view url) {
    const auto scheme = url.find("://");
    // A bare path, which servers often send as an href, comes back unchanged.
    if (scheme == std::string_view::npos) {
        return url;
    }
    const auto slash = url.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}

// Element names without their namespace prefix ("D:href" → "href"):
// servers pick their own prefixes.
std::string_view local_name(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives the first element child with that local name, or pugixml's null node; child lookups and
// text() on a null node give null or empty results, so chained calls on a missing element need no
// checks.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c) == name) {
            return c;
        }
    }
    return {};
}

bool is_success(long status) {
    return status >= 200 && status < 300;
}

// 412 (precondition failed) counts as Exists. Any other 5xx is a connection problem, and any other
// status (400, 405, 409…) is a plain I/O error.
ErrorKind kind_of(long status) {
    switch (status) {
    case 404:
    case 410:
        return ErrorKind::NotFound;
    case 401:
    case 403:
        return ErrorKind::PermissionDenied;
    case 408:
        return ErrorKind::Timeout;
    case 412:
        return ErrorKind::Exists;
    default:
        return status >= 500 ? ErrorKind::Connection : ErrorKind::Io;
    }
}

// The server's status line, with what was asked of it.
[[noreturn]] void throw_webdav(const http::Response& r, std::string_view method, std::string_view path) {
    // The message reads like "WebDAV PUT 'a/b': 409 Conflict", with "HTTP error" when the server
    // sent no reason phrase.
    throw_error(kind_of(r.status), fmt::format("WebDAV {} '{}': {} {}", method, path, r.status,
                                               r.reason.empty() ? "HTTP error" : r.reason));
}

}  // namespace

// Adds nothing to WebDavEntry, so Entry{std::move(e)} builds one straight from a parsed entry.
struct WebDavTransport::Entry : detail::WebDavEntry {};

WebDavTransport::WebDavTransport(std::string url, std::string username, std::string password, std::string label)
    : url_(trim_trailing_separators(url)),
      base_path_(href_prefix(http::percent_decode(path_of_url(url_)))),
      username_(std::move(username)),
      password_(std::move(password)),
      label_(label.empty() ? "WebDAV:" + url : std::move(label)) {}

WebDavTransport::~WebDavTransport() = default;

void WebDavTransport::connect() {
    http::ClientOptions options;
    options.username = username_;
    options.password = password_;
    // Until the server has said which scheme it wants, let libcurl ask.
    options.http_auth = username_.empty() ? 0 : (CURLAUTH_BASIC | CURLAUTH_DIGEST);
    auto client = http::Client::create(std::move(options));
    {
        std::lock_guard lock(client_mutex_);
        // The client must be stored before the probe, because send() reaches it only through
        // client().
        client_ = client;
    }
    const http::Body body = http::Body::of(PROPFIND_BODY);
    // The address's root folder with Depth 0. Only 207 Multi-Status counts as success, so even a
    // 200 fails the connect.
    const http::Response r =
        send("PROPFIND", url_of("", true), {"Depth: 0", "Content-Type: application/xml; charset=utf-8"}, &body);
    if (r.status != 207) {
        throw_webdav(r, "PROPFIND", url_);
    }
    // From now on send the scheme it asked for at once, instead of a probe
    // without credentials before every request (and every upload twice).
    const unsigned long offered = client->offered_auth();
    // Digest is preferred when the server offers both schemes.
    if ((offered & CURLAUTH_DIGEST) != 0) {
        client->set_http_auth(CURLAUTH_DIGEST);
    } else if ((offered & CURLAUTH_BASIC) != 0) {
        client->set_http_auth(CURLAUTH_BASIC);
    }
    logger()->info("WebDAV 연결: {}", url_);
}

void WebDavTransport::disconnect() noexcept {
    std::lock_guard lock(client_mutex_);
    client_.reset();
}

// Hands out a shared_ptr copy, so a request in progress keeps its client alive even if
// disconnect() resets client_ at the same time.
std::shared_ptr<http::Client> WebDavTransport::client() const {
    std::lock_guard lock(client_mutex_);
    if (!client_) {
        throw ConnectionError(fmt::format("WebDAV transport is not connected: {}", url_));
    }
    return client_;
}

std::string WebDavTransport::url_of(std::string_view path, bool folder) const {
    // Example: url_of("a/b/", true) gives url_ + "/a/b/" after encoding, and url_of("") gives url_
    // + "/". The root never gets a second slash.
    const std::string_view relative = trim_separators(path);
    std::string url = url_ + "/" + http::percent_encode(relative, true);
    if (folder && !relative.empty()) {
        url.push_back('/');
    }
    return url;
}

http::Response WebDavTransport::send(const std::string& method, const std::string& url,
                                     std::vector<std::string> headers, const http::Body* body,
                                     const ProgressFn& progress) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    if (body != nullptr) {
        req.body = *body;
        if (progress) {
            const std::int64_t total = body->size;
            // The lambda holds a reference to the caller's progress, which stays valid only until
            // send returns.
            req.on_sent = [&progress, total](std::int64_t sent) { progress(sent, total); };
        }
    }
    return client()->perform(req);
}

// Depth 1 lists the resource and its direct children, and Depth 0 only the resource. A status
// other than 207 throws by kind_of, so a 404 arrives as NotFound, which walk_impl and remove
// catch.
std::vector<WebDavTransport::Entry> WebDavTransport::propfind(const std::string& path, int depth, bool folder) {
    const http::Body body = http::Body::of(PROPFIND_BODY);
    const http::Response r = send("PROPFIND", url_of(path, folder),
                                  {"Depth: " + std::to_string(depth), "Content-Type: application/xml; charset=utf-8"},
                                  &body);
    if (r.status != 207) {
        throw_webdav(r, "PROPFIND", path);
    }
    std::vector<Entry> entries;
    for (detail::WebDavEntry& e : detail::parse_propfind(r.body, base_path_, path)) {
        entries.push_back(Entry{std::move(e)});
    }
    return entries;
}

namespace detail {

// Throws IoError when the XML cannot be parsed. An answer without a multistatus element gives no
// entries.
std::vector<WebDavEntry> parse_propfind(std::string_view body, std::string_view base_path, const std::string& path) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) {
        throw IoError(fmt::format("WebDAV PROPFIND '{}': unreadable answer from the server", path));
    }
    std::vector<WebDavEntry> entries;
    const pugi::xml_node multistatus = child_named(doc, "multistatus");
    for (pugi::xml_node response = multistatus.first_child(); response; response = response.next_sibling()) {
        if (local_name(response) != "response") {
            continue;
        }
        const std::string href = child_named(response, "href").text().as_string();
        // Hrefs may be full URLs or bare paths. Both are cut to the path and decoded before being
        // compared with the decoded base.
        const std::string decoded = http::percent_decode(path_of_url(href));
        const std::string_view below = std::string_view(decoded);
        // Example with base "/dav": "/dav/a" gives "a" and "/dav" gives "", while "/dav2/x" and
        // "/other" are skipped. With the root as base (""), every href that starts with "/" is
        // kept.
        if (!below.starts_with(base_path) ||
            (below.size() > base_path.size() && below[base_path.size()] != '/')) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", href);
            continue;
        }
        WebDavEntry entry;
        entry.relative = std::string(trim_separators(below.substr(base_path.size())));
        for (pugi::xml_node propstat = response.first_child(); propstat; propstat = propstat.next_sibling()) {
            if (local_name(propstat) != "propstat") {
                continue;
            }
            const std::string_view status = child_named(propstat, "status").text().as_string();
            // Only the propstat that reported 200 is used. Properties in a 404 propstat (ones the
            // server does not have) leave the entry's defaults.
            if (status.find(" 200") == std::string_view::npos) {
                continue;
            }
            const pugi::xml_node prop = child_named(propstat, "prop");
            if (const pugi::xml_node type = child_named(prop, "resourcetype")) {
                entry.folder = static_cast<bool>(child_named(type, "collection"));
            }
            if (const pugi::xml_node length = child_named(prop, "getcontentlength")) {
                // A missing or non-numeric length reads as 0, and an unparsable date as 0.0.
                entry.size = length.text().as_llong();
            }
            if (const pugi::xml_node modified = child_named(prop, "getlastmodified")) {
                entry.modified_time = http::parse_http_date(modified.text().as_string()).value_or(0.0);
            }
        }
        entries.push_back(std::move(entry));
    }
    // The folder itself first, whatever order the server used.
    const std::string self(trim_separators(path));
    // stat and remove read front() as the resource itself. stable_partition keeps the children in
    // the server's order behind it.
    std::stable_partition(entries.begin(), entries.end(), [&](const WebDavEntry& e) { return e.relative == self; });
    return entries;
}

}  // namespace detail

namespace {

// The name of `entry` when it lies directly in the folder `folder` (both
// relative to the transport's address); nullopt for the folder itself.
// Anything else is outside input that does not belong here.
std::optional<std::string> child_name(const std::string& folder, const std::string& entry, bool& unsafe) {
    unsafe = false;
    if (entry == folder) {
        return std::nullopt;
    }
    std::string_view rest = entry;
    if (!folder.empty()) {
        if (!rest.starts_with(folder) || rest.size() <= folder.size() || rest[folder.size()] != '/') {
            unsafe = true;
            return std::nullopt;
        }
        rest.remove_prefix(folder.size() + 1);
    }
    if (!is_safe_relative(rest) || rest.find('/') != std::string_view::npos) {
        unsafe = true;
        return std::nullopt;
    }
    return std::string(rest);
}

}  // namespace

// Gives the anonymous-namespace child_name a name outside this file.
std::optional<std::string> detail::webdav_child_name(const std::string& folder, const std::string& entry,
                                                      bool& unsafe) {
    return child_name(folder, entry, unsafe);
}

std::vector<FileInfo> WebDavTransport::list_dir(const std::string& path) {
    // folder is trimmed at both ends so it matches parse_propfind's relative names. base keeps its
    // leading separator so that the child paths keep the caller's form.
    const std::string folder(trim_separators(path));
    const std::string base(trim_trailing_separators(path));
    std::vector<FileInfo> out;
    for (const Entry& e : propfind(path, 1, true)) {
        bool unsafe = false;
        const std::optional<std::string> name = child_name(folder, e.relative, unsafe);
        if (unsafe) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", e.relative);
        }
        if (name) {
            // Folders are reported with size 0, whatever length the server gave.
            out.emplace_back(child_path(base, *name), *name, e.folder ? 0 : e.size, e.modified_time, e.folder, false);
        }
    }
    return out;
}

void WebDavTransport::walk_impl(const std::string& path, bool with_info, const WalkVisitor& visit) {
    const std::string base(trim_trailing_separators(path));
    const std::string top(trim_separators(path));
    // Depth-first, each folder before what it holds; relative to the walk's top.
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        // Example: top "x" and relative "a/b" give "x/a/b". At the address itself (top "") the
        // relative path stands alone.
        const std::string folder = relative.empty() ? top : (top.empty() ? relative : top + "/" + relative);
        std::vector<Entry> entries;
        try {
            entries = propfind(folder, 1, true);
        } catch (const NotFoundError&) {
            // Only a missing top is an error. A subfolder removed while the walk runs is skipped.
            if (relative.empty()) {
                throw;
            }
            continue;  // gone since its parent was listed
        }
        WalkStep step;
        step.dir = child_path(base, relative);
        for (const Entry& e : entries) {
            bool unsafe = false;
            const std::optional<std::string> name = child_name(folder, e.relative, unsafe);
            if (unsafe) {
                logger()->warn("안전하지 않은 원격 이름 건너뜀: {}", e.relative);
            }
            if (!name) {
                continue;
            }
            if (e.folder) {
                step.subdirs.push_back(*name);
            } else if (with_info) {
                step.files.emplace_back(child_path(step.dir, *name), *name, e.size, e.modified_time, false, false);
            } else {
                step.file_names.push_back(*name);
            }
        }
        // Sorted names, pushed in reverse, make the first name the next one popped. Example: with
        // subdirs "a" and "b", all of "a" is walked before "b".
        std::sort(step.subdirs.begin(), step.subdirs.end());
        if (!visit(step)) {
            return;
        }
        // Reads step.subdirs as it is after visit returns, so what remains in it decides which
        // folders are descended.
        for (auto it = step.subdirs.rbegin(); it != step.subdirs.rend(); ++it) {
            pending.push_back(relative.empty() ? *it : relative + "/" + *it);
        }
    }
}

void WebDavTransport::walk(const std::string& path, const WalkVisitor& visit) {
    walk_impl(path, false, visit);
}

void WebDavTransport::walk_info(const std::string& path, const WalkVisitor& visit) {
    walk_impl(path, true, visit);
}

FileInfo WebDavTransport::stat(const std::string& path) {
    // folder=false sends the address without a trailing slash. An answer with no usable entry
    // (every href outside the base, say) becomes ENOENT.
    const std::vector<Entry> entries = propfind(path, 0, false);
    if (entries.empty()) {
        throw_errno(ENOENT, path);
    }
    const Entry& e = entries.front();
    return FileInfo(path, base_name(path), e.folder ? 0 : e.size, e.modified_time, e.folder, false);
}

double WebDavTransport::get_modified_time(const std::string& path) {
    // Any failure, a lost connection included, reads as time 0.0.
    try {
        return stat(path).modified_time;
    } catch (const std::exception&) {
        return 0.0;
    }
}

void WebDavTransport::set_modified_time(const std::string& /*path*/, double /*mtime*/) {
    // WebDAV has no standard way to set a resource's time.
}

std::string WebDavTransport::read_file(const std::string& path) {
    http::Response r = send("GET", url_of(path));
    if (r.status != 200) {
        throw_webdav(r, "GET", path);
    }
    return std::move(r.body);
}

void WebDavTransport::put(const std::string& path, const http::Body& body, const ProgressFn& progress) {
    http::Response r = send("PUT", url_of(path), {}, &body, progress);
    // The retry happens once, and only for a file below a folder. A file at the address itself has
    // no parent to make.
    if ((r.status == 404 || r.status == 409) && !parent_path(trim_separators(path)).empty()) {
        // The parent folder is missing: make it, then send again.
        mkdir(std::string(parent_path(trim_separators(path))), true);
        r = send("PUT", url_of(path), {}, &body, progress);
    }
    if (!is_success(r.status)) {
        throw_webdav(r, "PUT", path);
    }
    if (progress) {
        // A last call with the full size, even when on_sent already reported every byte.
        progress(body.size, body.size);
    }
}

void WebDavTransport::write_file(const std::string& path, std::string_view data) {
    put(path, http::Body::of(data), {});
}

std::unique_ptr<Stream> WebDavTransport::open_binary(const std::string& path, OpenMode mode) {
    if (mode == OpenMode::Write) {
        // The callback uploads whatever body it is given through put, so missing parents are made
        // here too. It captures this, so the transport must outlive the stream.
        return http::make_spooled_upload([this, path](const http::Body& body) { put(path, body, {}); });
    }
    http::Request req;
    req.url = url_of(path);
    // The handler throws through throw_webdav when it is given a response, with the same errors
    // read_file gives.
    return client()->open_download(std::move(req), [path](const http::Response& r) { throw_webdav(r, "GET", path); });
}

bool WebDavTransport::receive_local_file(const std::string& local_path, const std::string& dst,
                                         const ProgressFn& progress) {
    const http::LocalFileBody file(local_path);
    put(dst, file.body(), progress);
    // put throws on any failure, so reaching here always means the upload succeeded.
    return true;
}

void WebDavTransport::rename(const std::string& src, const std::string& dst) {
    // "Overwrite: T" makes the MOVE replace an existing destination. The Destination header
    // carries the full address, as WebDAV requires.
    const std::vector<std::string> headers = {"Destination: " + url_of(dst), "Overwrite: T"};
    http::Response r = send("MOVE", url_of(src), headers);
    // A missing parent of the destination: 409 by the standard, 403 from some
    // servers (rclone serve webdav). Make it and try once more.
    if ((r.status == 409 || r.status == 403) && !parent_path(trim_separators(dst)).empty() && !exists(std::string(parent_path(trim_separators(dst))))) {
        // The exists() check limits the retry to a truly missing parent. A 403 on an existing
        // parent is thrown without a second MOVE.
        mkdir(std::string(parent_path(trim_separators(dst))), true);
        r = send("MOVE", url_of(src), headers);
    }
    if (!is_success(r.status)) {
        throw_webdav(r, "MOVE", src);
    }
}

void WebDavTransport::remove(const std::string& path) {
    std::vector<Entry> entries;
    try {
        entries = propfind(path, 1, false);
    } catch (const NotFoundError&) {
        return;  // already gone
    }
    // A folder with any child answers ENOTEMPTY before any DELETE is sent, because a WebDAV DELETE
    // of a collection removes everything below it.
    const bool folder = !entries.empty() && entries.front().folder;
    if (folder && entries.size() > 1) {
        throw_errno(ENOTEMPTY, path);
    }
    const http::Response r = send("DELETE", url_of(path, folder));
    if (!is_success(r.status)) {
        throw_webdav(r, "DELETE", path);
    }
}

void WebDavTransport::mkdir(const std::string& path, bool parents) {
    if (trim_separators(path).empty()) {
        return;  // the address itself
    }
    http::Response r = send("MKCOL", url_of(path, true));
    // 409 means a missing parent. Example: mkdir("a/b/c") on an empty server sends MKCOL a/b/c/
    // and gets 409, recurses to "a/b" and then "a", which succeeds, and the recursion unwinds
    // sending MKCOLs for a/b/ and a/b/c/. The recursion ends where the parent is empty.
    if (r.status == 409 && parents && !parent_path(trim_separators(path)).empty()) {
        mkdir(std::string(parent_path(trim_separators(path))), true);
        r = send("MKCOL", url_of(path, true));
    }
    if (is_success(r.status)) {
        return;
    }
    if (r.status == 405) {  // something is there already
        // Without parents, an existing path is EEXIST even when it is a folder. With parents, only
        // an existing file is.
        if (!parents) {
            throw_errno(EEXIST, path);
        }
        if (!stat(path).is_directory) {
            throw_errno(EEXIST, path);
        }
        return;
    }
    throw_webdav(r, "MKCOL", path);
}

namespace {

// MKCOLs of one level under way at once: each is a round trip of its own,
// and a few connections hide most of them without crowding the server.
constexpr std::size_t MKCOL_PARALLEL = 8;

}  // namespace

void WebDavTransport::make_folders(const std::vector<std::string>& paths) {
    std::mutex mutex;  // guards first and failed
    std::exception_ptr first;
    std::unordered_set<std::string> failed;  // nothing below these is tried
    for (const std::vector<std::string>& level : folders_by_level(paths, separator())) {
        std::vector<std::string> asked;
        for (const std::string& path : level) {
            const std::string parent(parent_path(trim_separators(path)));
            // A path whose parent failed in an earlier level is marked failed without a request,
            // so its own children are skipped as well.
            if (!parent.empty() && failed.contains(parent)) {
                failed.insert(std::string(trim_separators(path)));
            } else {
                asked.push_back(path);
            }
        }
        std::atomic<std::size_t> next{0};
        std::exception_ptr lost;  // a failed connection ends the whole call
        const auto work = [&] {
            // The atomic fetch-and-add gives each index to exactly one thread.
            for (std::size_t k = next++; k < asked.size(); k = next++) {
                try {
                    mkdir(asked[k], true);
                } catch (const std::exception& e) {
                    // Only connection and time-out errors count as a lost connection. Any other
                    // failure is kept and thrown after all the levels, so the other folders are
                    // still made.
                    const bool connection = dynamic_cast<const ConnectionError*>(&e) != nullptr ||
                                            dynamic_cast<const TimeoutError*>(&e) != nullptr;
                    std::lock_guard lock(mutex);
                    failed.insert(std::string(trim_separators(asked[k])));
                    if (connection && !lost) {
                        lost = std::current_exception();
                    } else if (!first) {
                        first = std::current_exception();
                    }
                }
            }
        };
        {
            std::vector<std::jthread> helpers;
            // min(8, asked.size()) − 1 helpers plus the calling thread. An empty level starts
            // none, and the jthreads join when the block ends, before lost is read.
            for (std::size_t i = 1; i < std::min(MKCOL_PARALLEL, asked.size()); ++i) {
                helpers.emplace_back(work);
            }
            work();
        }
        if (lost) {
            // A lost connection ends the call after this level, and later levels are not tried.
            std::rethrow_exception(lost);
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

std::string WebDavTransport::checksum(const std::string& path, std::string_view algorithm) {
    return checksum_by_reading(path, algorithm);
}

std::optional<ConnectionTestResult> WebDavTransport::test_connection() {
    return probe_connection("OK", [this] { connect(); });
}

}  // namespace tw
