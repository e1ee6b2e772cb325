/*
 * Implements the SSH transport on top of a pool of SSH sessions. Each remote operation takes a
 * Lease from channels_, works through its SFTP client, and falls back to remote shell commands
 * (ls, find, mkdir -p, mv, the *sum tools, df) where SFTP is refused, fails or costs more. Two
 * caches cut round trips: fresh_ keeps attributes the transport just wrote, for stat and
 * set_modified_time, and is moved or dropped on rename, remove, new writes and disconnect.
 * created_dirs_ remembers folders already made, so each parent is ensured once. walk_info prefers
 * one GNU find scan whose output parse_fast_scan groups by folder, falling back to a recursive
 * SFTP walk; times crossing the wire are shifted by channels_.time_offset().
 */
#include "transport/ssh/ssh_transport.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "transport/connection_probe.h"
#include "transport/ssh/ssh_session.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"
#include "utils/text.h"

namespace tw {

namespace {

namespace fs = std::filesystem;

// A function-local static, so the logger is looked up once and then shared by every call.
std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("transport.ssh");
    return instance;
}

// Wall-clock seconds since the epoch, with fractions; fresh_ entries are stamped with it and aged
// against FRESH_SEC.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The whole text must be one signed 64-bit integer. Trailing characters, an empty string or
// overflow give nullopt: "12x" gives nullopt, "-3" gives -3.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Turns a server time into the local clock by subtracting offset: mtime 1000 with offset 5 gives
// 995. When the attributes carry no times the result is 0.0, which stands for an unknown time.
double mtime_of(const sftp::Attrs& a, double offset) {
    return a.has(sftp::Attrs::ACMODTIME) ? static_cast<double>(a.mtime) - offset : 0.0;
}

// The server may leave SIZE out of the attributes; the result is then 0.
std::int64_t size_of(const sftp::Attrs& a) {
    return a.has(sftp::Attrs::SIZE) ? static_cast<std::int64_t>(a.size) : 0;
}

// A local file opened with the C library, closed on every path.
struct LocalFile {
    // fopen failure is turned into an exception through errno, so a LocalFile never exists without
    // an open handle.
    LocalFile(const std::string& path, const char* mode) : handle(std::fopen(path.c_str(), mode)) {
        if (handle == nullptr) {
            throw_errno(errno, path);
        }
    }
    // Closes only when close() has not already taken the handle. Errors on this path are not
    // reported.
    ~LocalFile() {
        if (handle != nullptr) {
            std::fclose(handle);
        }
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    // The explicit close reports fclose failures, such as a write error surfacing on the final
    // flush. The handle is cleared before fclose, so the destructor never closes it a second time,
    // even when this throws.
    void close(const std::string& path) {
        FILE* h = handle;
        handle = nullptr;
        if (std::fclose(h) != 0) {
            throw_errno(errno, path);
        }
    }
    FILE* handle;
};

// 1 MiB, the upper bound for one buffer used when reading or writing file content.
constexpr std::size_t LOCAL_CHUNK = 1u << 20;

// A buffer that is not zeroed first: filling 1 MiB with zeros for every small
// file was a tenth of a many-files upload's time.
struct Scratch {
    // new char[n] leaves the bytes uninitialised; callers only use the prefix a read has just
    // filled.
    explicit Scratch(std::size_t n) : data(new char[n]), size(n) {}
    std::span<char> span() const noexcept { return {data.get(), size}; }
    std::unique_ptr<char[]> data;
    std::size_t size;
};

// Big enough for a file of `total` bytes in one piece (so that reading it
// shows its end at once), at most LOCAL_CHUNK.
std::size_t chunk_for(std::int64_t total) {
    // One byte more than the file, so reading a file of exactly `total` bytes comes back short and
    // ends the loop without a further read. Examples: total 10 gives clamp(11, 4096, 1 MiB) =
    // 4096; total 3,000,000 gives 1,048,576; an unknown (negative) size gives LOCAL_CHUNK.
    return total < 0 ? LOCAL_CHUNK : static_cast<std::size_t>(std::clamp<std::int64_t>(total + 1, 4096, LOCAL_CHUNK));
}

// The time an upload gives a file: the local file's, in the server's clock,
// whole seconds as SFTP carries them; nullopt when it cannot be had.
std::optional<sftp::Attrs> upload_times(const std::string& local_path, double offset) {
    // A missing or unreadable local file gives nullopt instead of throwing; the upload then simply
    // carries no times.
    std::error_code ec;
    const auto local_time = fs::last_write_time(local_path, ec);
    if (ec) {
        return std::nullopt;
    }
    // file_clock is converted to system_clock, so the value is epoch seconds, like now_seconds and
    // the server's times.
    const double seconds =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(local_time).time_since_epoch()).count();
    // Floored and bounded because SFTP carries unsigned 32-bit seconds. A time before the epoch or
    // past 4294967295 is dropped, not wrapped. Example: local 1700000000.7 with offset 2 gives
    // 1700000002.
    const double server_time = std::floor(seconds + offset);
    if (server_time < 0 || server_time > 4294967295.0) {
        return std::nullopt;
    }
    // Only times are set; access and modification time get the same value.
    sftp::Attrs times;
    times.flags = sftp::Attrs::ACMODTIME;
    times.atime = times.mtime = static_cast<std::uint32_t>(server_time);
    return times;
}

// The expected digest length of the server's tools, in hex digits.
std::size_t hex_length(std::string_view algorithm) {
    // Anything that is not sha256 or sha1 is taken as md5's 32 digits. _remote_checksum calls this
    // only for those three names.
    if (algorithm == "sha256") {
        return 64;
    }
    if (algorithm == "sha1") {
        return 40;
    }
    return 32;  // md5
}

}  // namespace

// Single-quotes text for a POSIX shell. Each embedded quote becomes '\'' (close the quote, an
// escaped quote, reopen), so no character is interpreted. Example: it's becomes 'it'\''s'. Empty
// text gives ''.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

namespace {

// One `find` for a whole tree, as NUL-terminated records: names may hold
// line feeds and "|".
std::string fast_scan_command(const std::string& base) {
    // An empty base or one starting with '-' gets "./" in front, so find cannot read it as an
    // option. -H follows a link named as the start only. The -printf fields are the type letter,
    // the path relative to the start (empty for the start itself), the size, and the mtime in
    // seconds with a fraction.
    const std::string start = base.empty() || base[0] == '-' ? "./" + base : base;
    return "find -H " + shell_quote(start) + " -printf '%y|%P|%s|%T@\\0'";
}

}  // namespace

// Rejects any name that could climb out of, or stand for something other than, an entry of its
// folder: empty, ".", "..", or one holding '/', NUL or LOCAL_SEPARATOR. Example: "a/b" fails.
bool is_safe_remote_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || c == '\0' || c == LOCAL_SEPARATOR; });
}

std::map<std::string, ScanDir> parse_fast_scan(std::string_view base, std::string_view output, double offset,
                                               std::vector<std::string>* rejected) {
    // Keys for the base drop trailing separators, so "/data/" and "/data" share one top entry.
    const std::string base_key(trim_trailing_separators(base));
    // Folder parts are relative to base; the empty part means the base itself.
    auto key_of = [&](std::string_view dir_part) {
        return dir_part.empty() ? base_key : join_path_with('/', base, {dir_part});
    };
    std::map<std::string, ScanDir> dirs;
    std::size_t pos = 0;
    while (pos < output.size()) {
        // A final record without a terminating NUL, as in cut-off output, is still parsed up to
        // the end.
        std::size_t end = output.find('\0', pos);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string_view record = output.substr(pos, end - pos);
        pos = end + 1;
        // type|path|size|time, where only the path may hold "|".
        const auto first = record.find('|');
        const auto last = record.rfind('|');
        if (first == std::string_view::npos || last == first) {
            continue;
        }
        // last is greater than first here, so last - 1 is in range.
        const auto middle = record.rfind('|', last - 1);
        if (middle == first) {
            continue;  // fewer than four fields
        }
        const std::string_view type = record.substr(0, first);
        const std::string_view rel = record.substr(first + 1, middle - first - 1);
        const std::string_view size_text = record.substr(middle + 1, last - middle - 1);
        const std::string_view time_text = record.substr(last + 1);
        if (rel.empty()) {
            continue;  // the base itself
        }
        bool safe = true;
        // Checks every '/'-separated component, up to and including an empty final one. So "a/"
        // fails on its empty last part, and so does "a//b". One bad component rejects the whole
        // path.
        for (std::size_t p = 0; p <= rel.size();) {
            const auto slash = std::min(rel.find('/', p), rel.size());
            if (!is_safe_remote_name(rel.substr(p, slash - p))) {
                safe = false;
                break;
            }
            p = slash + 1;
        }
        if (!safe) {
            if (rejected != nullptr) {
                rejected->emplace_back(rel);
            }
            continue;
        }
        const auto slash = rel.rfind('/');
        const std::string_view dir_part = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
        const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
        // operator[] creates the parent's entry on first use, so a folder gets a key once
        // something inside it is seen.
        ScanDir& parent = dirs[key_of(dir_part)];
        // Folders only add their name to the parent's subdirs; their size and time are not kept.
        if (type == "d") {
            parent.subdirs.emplace_back(name);
            continue;
        }
        const auto size = parse_int(size_text);
        const auto mtime = parse_double(time_text);
        // A file record whose size or time does not parse is skipped without being added to
        // rejected.
        if (!size || !mtime) {
            continue;
        }
        // find's "l": a link, listed as one so that nothing is written,
        // deleted or read through it.
        parent.files.emplace_back(join_path_with('/', base, {rel}), name, *size, *mtime - offset, false, type == "l");
    }
    // Makes sure the base has an entry even when find listed nothing under it, so walking yields
    // at least one step.
    dirs.try_emplace(base_key);
    return dirs;
}

// Parses `ls -1Ap` output: one name per line, with a trailing '/' marking a folder. Carriage
// returns are trimmed for CRLF line ends. Size, time and the link flag are not in this output and
// become 0, 0.0 and false.
std::vector<FileInfo> parse_shell_listing(std::string_view dir, std::string_view output,
                                          std::vector<std::string>* rejected) {
    std::vector<FileInfo> out;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        std::string_view line = output.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        bool is_dir = false;
        if (!line.empty() && line.back() == '/') {
            is_dir = true;
            line.remove_suffix(1);
        }
        if (line.empty() || line == "." || line == "..") {
            continue;
        }
        if (!is_safe_remote_name(line)) {
            if (rejected != nullptr) {
                rejected->emplace_back(line);
            }
            continue;
        }
        out.emplace_back(child_path(dir, line), line, 0, 0.0, is_dir, false);
    }
    return out;
}

// ------------------------------------------------------------------ streams

class SSHTransport::ReadStream : public Stream {
public:
    // The lease is held for as long as the stream lives, so the stream's SFTP handle stays on the
    // channel that opened it.
    ReadStream(Lease lease, std::unique_ptr<sftp::Client::Reader> reader)
        : lease_(std::move(lease)), reader_(std::move(reader)) {}
    // The reader is dropped in the body, while lease_ is still alive.
    ~ReadStream() override { reader_.reset(); }
    std::size_t read(std::span<char> buffer) override { return reader_->read(buffer); }
    void write(std::string_view) override { throw InvalidArgumentError("읽기 전용 스트림에는 쓸 수 없습니다"); }
    void close() override { reader_->close(); }

private:
    Lease lease_;  // declared first: outlives the reader
    std::unique_ptr<sftp::Client::Reader> reader_;
};

class SSHTransport::WriteStream : public Stream {
public:
    // owner_ is a reference, so the stream must not outlive the SSHTransport that opened it.
    WriteStream(SSHTransport& owner, Lease lease, std::unique_ptr<sftp::Client::Writer> writer, std::string path)
        : owner_(owner), lease_(std::move(lease)), writer_(std::move(writer)), path_(std::move(path)) {}
    ~WriteStream() override { writer_.reset(); }
    std::size_t read(std::span<char>) override { throw InvalidArgumentError("쓰기 전용 스트림에서는 읽을 수 없습니다"); }
    void write(std::string_view data) override { writer_->write(data); }
    // finish reports the file's attributes back, and they are cached in the owner's fresh_, so a
    // stat right after closing needs no request. A stream destroyed without close() caches
    // nothing.
    void close() override {
        sftp::Attrs written;
        writer_->finish(nullptr, &written);
        owner_._remember(path_, written);
    }

private:
    SSHTransport& owner_;
    Lease lease_;
    std::unique_ptr<sftp::Client::Writer> writer_;
    const std::string path_;
};

// ------------------------------------------------------------------ life

SSHTransport::SSHTransport(SSHConnection connection) : connection_(std::move(connection)), channels_(connection_) {}

// Disconnecting also empties the fresh attribute cache.
SSHTransport::~SSHTransport() { disconnect(); }

std::string SSHTransport::label() const { return "SSH: " + connection_.display_name(); }

void SSHTransport::connect() {
    if (!connection_.verify_host_key) {
        logger()->warn("호스트 키 검증 꺼짐: 서버를 확인하지 않고 연결합니다 ({})", connection_.display_name());
    }
    // exchange uses an announced walk for this one connect only. When find is not known to be
    // unsupported (gnu_find_ non-zero, which includes the unknown state), the pool gets the scan
    // command to start alongside the connection. _fast_scan later collects that answer with
    // take_early. An empty string asks for no early command.
    const std::optional<std::string> walk = std::exchange(expected_walk_, std::nullopt);
    channels_.connect(walk && gnu_find_.load() != 0 ? fast_scan_command(*walk) : std::string());
    logger()->info("SSH 연결 성공: {}", connection_.display_name());
}

// Remembers the root of the next walk so that connect can start its scan early. The next connect
// forgets it.
void SSHTransport::expect_walk(const std::string& root) { expected_walk_ = root; }

void SSHTransport::disconnect() noexcept {
    // Reports whether a connection was actually closed. Cached attributes are cleared either way,
    // so none outlive the connection that learned them.
    const bool was_connected = channels_.disconnect();
    {
        std::lock_guard lock(fresh_mutex_);
        fresh_.clear();
    }
    if (was_connected) {
        logger()->info("SSH 연결 해제: {}", connection_.display_name());
    }
}

SSHTransport::Lease SSHTransport::_lease() { return channels_.lease(); }

// ------------------------------------------------------------------ fresh attributes

void SSHTransport::_remember(const std::string& path, const sftp::Attrs& attrs) {
    // The cache is bounded by clearing it whole once it holds FRESH_ENTRIES, not by evicting
    // single entries. Each entry is stamped with the time it was stored.
    std::lock_guard lock(fresh_mutex_);
    if (fresh_.size() >= FRESH_ENTRIES) {
        fresh_.clear();
    }
    fresh_[path] = Fresh{attrs, now_seconds()};
}

// An entry older than FRESH_SEC is erased on lookup and reported as absent, so a stale entry costs
// one ordinary stat.
std::optional<sftp::Attrs> SSHTransport::_recall(const std::string& path) {
    std::lock_guard lock(fresh_mutex_);
    const auto it = fresh_.find(path);
    if (it == fresh_.end()) {
        return std::nullopt;
    }
    if (now_seconds() - it->second.at > FRESH_SEC) {
        fresh_.erase(it);
        return std::nullopt;
    }
    return it->second.attrs;
}

// Drops the path and every entry below it. In the ordered map all keys starting with "dir/" lie
// together from lower_bound on. Example: forgetting "/a" erases "/a", "/a/x" and "/a/x/y" but
// keeps "/ab".
void SSHTransport::_forget(const std::string& path) {
    std::lock_guard lock(fresh_mutex_);
    fresh_.erase(path);
    const std::string prefix = std::string(trim_trailing_separators(path)) + "/";
    auto it = fresh_.lower_bound(prefix);
    while (it != fresh_.end() && it->first.starts_with(prefix)) {
        it = fresh_.erase(it);
    }
}

// Moves src's cached entry to dst. Any older entry for dst is erased first, so it cannot survive
// the rename when src had none.
void SSHTransport::_moved(const std::string& src, const std::string& dst) {
    std::lock_guard lock(fresh_mutex_);
    const auto it = fresh_.find(src);
    std::optional<Fresh> moved;
    if (it != fresh_.end()) {
        moved = it->second;
        fresh_.erase(it);
    }
    fresh_.erase(dst);
    if (moved) {
        fresh_[dst] = *moved;
    }
}

// ------------------------------------------------------------------ listing

std::vector<FileInfo> SSHTransport::_shell_listing(Channel& channel, const std::string& path) {
    // An empty result stands both for failure and for an empty folder; callers use it only when it
    // holds something.
    std::vector<FileInfo> out;
    // Only a listing the command itself vouches for: a server that refuses
    // shells may still print its refusal on the standard output.
    const ExecResult r = _exec(channel, "ls -1Ap -- " + shell_quote(path), 15.0);
    const std::string& listing = r.out;
    // exit_status is an optional: an unknown status compares unequal to 0, so it rejects too. The
    // text checks also catch error messages that reached the standard output.
    if (r.exit_status != 0 || listing.empty() || listing.find("No such file") != std::string::npos ||
        listing.find("cannot access") != std::string::npos || listing.find("Permission denied") != std::string::npos) {
        return out;
    }
    std::vector<std::string> rejected;
    out = parse_shell_listing(path, listing, &rejected);
    for (const std::string& name : rejected) {
        logger()->warn("안전하지 않은 원격 이름 건너뜀: {} - {:?}", path, name);
    }
    return out;
}

// Tries SFTP first. After a permission error or another non-connection failure, a shell `ls` is
// tried before giving up. A ConnectionError is rethrown unchanged, because a shell on the same
// broken connection cannot help.
std::vector<FileInfo> SSHTransport::list_dir(const std::string& path) {
    Lease lease = _lease();
    std::vector<sftp::DirEntry> entries;
    try {
        entries = lease.sftp().list_dir(path);
    } catch (const NotFoundError& e) {
        // Our words first, the server's own after them.
        throw NotFoundError(fmt::format("경로를 찾을 수 없습니다: {} ({})", path, e.what()));
    } catch (const PermissionDeniedError& e) {
        auto listed = _shell_listing(*lease, path);
        if (listed.empty()) {
            throw PermissionDeniedError(
                fmt::format("권한 없음: '{}' 디렉토리를 나열할 수 없습니다. ({})", path, e.what()));
        }
        return listed;
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception& e) {
        auto listed = _shell_listing(*lease, path);
        if (listed.empty()) {
            throw IoError(fmt::format("디렉토리 읽기 실패: {} - {}", path, e.what()));
        }
        return listed;
    }
    // The offset is read once for the whole listing.
    const double offset = channels_.time_offset();
    std::vector<FileInfo> out;
    out.reserve(entries.size());
    for (const sftp::DirEntry& e : entries) {
        if (e.name == "." || e.name == "..") {
            continue;
        }
        if (!is_safe_remote_name(e.name)) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {} - {:?}", path, e.name);
            continue;
        }
        // Size and time fall back to 0 when the server left them out; the link flag comes from the
        // listed attributes.
        FileInfo info(child_path(path, e.name), e.name, size_of(e.attrs), mtime_of(e.attrs, offset),
                      e.attrs.is_directory(), e.attrs.is_symlink());
        if (e.attrs.has(sftp::Attrs::PERMISSIONS)) {
            info.set_permissions(e.attrs.permissions);
        }
        // Owner and group are the numeric ids as text; no names are looked up.
        if (e.attrs.has(sftp::Attrs::UIDGID)) {
            info.set_owner(std::to_string(e.attrs.uid));
            info.set_group(std::to_string(e.attrs.gid));
        }
        out.push_back(std::move(info));
    }
    if (out.empty()) {
        // Some servers list nothing over SFTP for folders a shell can read.
        auto listed = _shell_listing(*lease, path);
        if (!listed.empty()) {
            return listed;
        }
    }
    return out;
}

// Depth-first and pre-order: each folder's step is visited before its subfolders, which are taken
// in listing order. `stop` carries a visitor's refusal up through every level. Only the first call
// (top) lets a NotFoundError escape; deeper failures become unlisted steps.
void SSHTransport::_sftp_walk(const std::string& path, bool with_info, const WalkVisitor& visit, bool& stop,
                              bool top) {
    std::vector<sftp::DirEntry> entries;
    try {
        // The lease lives only inside the try block, so no channel is held while the visitor runs
        // or while deeper folders are listed.
        Lease lease = _lease();
        entries = lease.sftp().list_dir(path);
    } catch (const std::exception& e) {
        logger()->error("{} 실패: {} - {}", with_info ? "walk_info" : "walk", path, e.what());
        // A missing top is no empty tree; a folder below it that went away is.
        if (top && dynamic_cast<const NotFoundError*>(&e) != nullptr) {
            throw;
        }
        // Reported, so that what could not be seen is not taken for absent.
        WalkStep unlisted;
        unlisted.dir = path;
        unlisted.unlisted = true;
        if (!visit(unlisted)) {
            stop = true;
        }
        return;
    }
    const double offset = channels_.time_offset();
    WalkStep step;
    step.dir = path;
    for (const sftp::DirEntry& e : entries) {
        if (e.name == "." || e.name == "..") {
            continue;
        }
        if (!is_safe_remote_name(e.name)) {
            logger()->warn("안전하지 않은 원격 이름 건너뜀: {} - {:?}", path, e.name);
            continue;
        }
        if (e.attrs.is_directory()) {
            step.subdirs.push_back(e.name);
        } else if (with_info) {
            step.files.emplace_back(child_path(path, e.name), e.name, size_of(e.attrs), mtime_of(e.attrs, offset),
                                    false, e.attrs.is_symlink());
        } else {
            step.file_names.push_back(e.name);
        }
    }
    // The recursion reads step.subdirs after the visitor has run, so a visitor that removes a name
    // there skips that subtree.
    if (!visit(step)) {
        stop = true;
        return;
    }
    for (const std::string& name : step.subdirs) {
        _sftp_walk(child_path(path, name), with_info, visit, stop, false);
        if (stop) {
            return;
        }
    }
}

void SSHTransport::walk(const std::string& path, const WalkVisitor& visit) {
    { Lease check = _lease(); }
    bool stop = false;
    _sftp_walk(path, false, visit, stop);
}

// True, with output filled, only for a complete find run that exited cleanly. Any false sends
// walk_info to the SFTP walk.
bool SSHTransport::_fast_scan(Channel& channel, const std::string& base, std::string& output) {
    // find names the base itself first; anything else is not find's output
    // (a refusal, a shell's greeting, a find without -printf).
    const auto is_scan = [](const ExecResult& r) { return r.completed && r.out.starts_with("d||"); };
    const std::string command = fast_scan_command(base);
    // The answer of a find started with the connection is taken only when it
    // is one: a base that did not exist then may exist now.
    std::optional<ExecResult> early = channel.take_early(command, 30000);
    // The early answer is used only when it matches this command and looks like a scan. Otherwise
    // the command runs anew, with 30 s as the bound for each wait for more output.
    const ExecResult r = early && is_scan(*early) ? std::move(*early) : channel.session->exec(command, 30000);
    if (!r.completed) {
        logger()->error("원격 명령 실행 중 타임아웃 또는 오류: {} - {}", command, r.error);
    }
    // find goes on past a folder it cannot read and only says so on stderr
    // and in its exit status; the SFTP walk names every such folder.
    if (is_scan(r) && r.exit_status.value_or(0) != 0) {
        // Only the first 300 bytes of find's error output go into the log line.
        logger()->warn("원격 find가 일부 폴더를 읽지 못함 — SFTP 방식으로 다시 스캔: {}", r.err.substr(0, 300));
        return false;
    }
    if (is_scan(r)) {
        output = r.out;
        return true;
    }
    return false;
}

// gnu_find_ has three states: negative (not yet known), 0 (no GNU find) and 1 (GNU find). yielded
// records whether the visitor has already seen a step. After that point a failure is rethrown
// instead of falling back, so the visitor never sees the tree twice.
void SSHTransport::walk_info(const std::string& path, const WalkVisitor& visit) {
    bool yielded = false;
    try {
        std::string output;
        bool fast = false;
        {
            Lease lease = _lease();
            if (gnu_find_.load() == 0) {
                logger()->debug("GNU find 미지원 서버, SFTP 방식으로 진행");
            } else {
                // The scan itself shows whether find is GNU's: asking first
                // would cost a remote shell start on every server, while
                // only a failed scan needs the question answered.
                fast = _fast_scan(*lease, path, output);
                // One successful scan settles the question for every later walk on this transport.
                if (fast) {
                    gnu_find_ = 1;
                } else if (gnu_find_.load() < 0) {
                    // Asked only while the answer is still unknown. The exit status compares as an
                    // optional, so a command that did not complete counts as no GNU find.
                    const ExecResult probe = _exec(*lease, "find --version 2>&1 | grep GNU", 5.0);
                    const bool gnu = probe.exit_status == 0 && probe.out.find("GNU") != std::string::npos;
                    gnu_find_ = gnu ? 1 : 0;
                    if (!gnu) {
                        logger()->debug("GNU find 미지원 서버, SFTP 방식으로 진행");
                    }
                }
            }
        }
        if (fast) {
            _fast_scan_yield(path, output, visit, yielded);
            return;
        }
        // find is GNU's but this scan failed. The throw is caught below and logged, and the walk
        // continues over SFTP.
        if (gnu_find_.load() == 1) {
            throw std::runtime_error("find 명령이 지원되지 않거나 실패함");
        }
    } catch (const std::exception& e) {
        if (yielded) {
            throw;
        }
        logger()->debug("Fast scan 준비 실패, SFTP 방식으로 폴백: {}", e.what());
    }
    bool stop = false;
    _sftp_walk(path, true, visit, stop);
}

void SSHTransport::_fast_scan_yield(const std::string& base, std::string_view output, const WalkVisitor& visit,
                                    bool& yielded) {
    std::vector<std::string> rejected;
    std::map<std::string, ScanDir> dirs = parse_fast_scan(base, output, channels_.time_offset(), &rejected);
    for (const std::string& name : rejected) {
        logger()->warn("안전하지 않은 원격 이름 건너뜀: {} - {:?}", base, name);
    }
    // Folders the visitor took out of `subdirs`, with everything below them:
    // the scan listed them already, but they are not yielded. The map puts
    // every folder after its parent, a prefix sorting first.
    std::vector<std::string> pruned;
    // Matches whole path components: a pruned "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc".
    // Every folder is checked against the full pruned list.
    const auto is_pruned = [&](const std::string& dir) {
        return std::any_of(pruned.begin(), pruned.end(), [&](const std::string& p) {
            return dir.starts_with(p) && (dir.size() == p.size() || dir[p.size()] == '/');
        });
    };
    for (auto& [dir, content] : dirs) {
        if (is_pruned(dir)) {
            continue;
        }
        WalkStep step;
        step.dir = dir;
        step.subdirs = std::move(content.subdirs);
        step.files = std::move(content.files);
        // A copy taken before the visitor runs. A name in it that is gone from step.subdirs
        // afterwards is pruned. Example: offered {x, y}, the visitor leaves {x}, so "<dir>/y" and
        // every key below it are skipped.
        const std::vector<std::string> offered = step.subdirs;
        // Set before the call: once any visitor has run, walk_info no longer falls back to SFTP.
        yielded = true;
        if (!visit(step)) {
            return;
        }
        for (const std::string& name : offered) {
            if (std::find(step.subdirs.begin(), step.subdirs.end(), name) == step.subdirs.end()) {
                pruned.push_back(child_path(dir, name));
            }
        }
    }
}

// A cached entry from a recent write answers without a request. SFTP stat follows links, so the
// link flag is always false, and only permissions are copied, not the owner.
FileInfo SSHTransport::stat(const std::string& path) {
    sftp::Attrs a;
    if (const auto fresh = _recall(path)) {
        a = *fresh;
    } else {
        Lease lease = _lease();
        a = lease.sftp().stat(path);
    }
    FileInfo info(path, base_name(path), size_of(a), mtime_of(a, channels_.time_offset()), a.is_directory(), false);
    if (a.has(sftp::Attrs::PERMISSIONS)) {
        info.set_permissions(a.permissions);
    }
    return info;
}

// Always asks the server; the fresh cache is not consulted.
bool SSHTransport::exists(const std::string& path) {
    Lease lease = _lease();
    return lease.sftp().stat_if_exists(path).has_value();
}

// Bypasses the fresh cache as well and always asks the server.
double SSHTransport::get_modified_time(const std::string& path) {
    Lease lease = _lease();
    return mtime_of(lease.sftp().stat(path), channels_.time_offset());
}

void SSHTransport::set_modified_time(const std::string& path, double mtime) {
    // Local time to server time: add the offset, floor, then clamp to the unsigned 32-bit range.
    // Example: 1700000000.9 with offset -3 gives 1699999997.
    const double server_time = std::max(0.0, std::floor(mtime + channels_.time_offset()));
    sftp::Attrs a;
    a.flags = sftp::Attrs::ACMODTIME;
    a.atime = a.mtime = static_cast<std::uint32_t>(std::min(server_time, 4294967295.0));
    std::optional<sftp::Attrs> fresh = _recall(path);
    if (fresh && fresh->has(sftp::Attrs::ACMODTIME) && fresh->mtime == a.mtime) {
        return;  // the upload already gave the file this time
    }
    {
        Lease lease = _lease();
        lease.sftp().setstat(path, a);
    }
    // Only an existing cache entry is updated with the new time; when there was none, nothing is
    // cached.
    if (fresh) {
        fresh->flags |= sftp::Attrs::ACMODTIME;
        fresh->atime = fresh->mtime = a.mtime;
        _remember(path, *fresh);
    }
}

// ------------------------------------------------------------------ directories

void SSHTransport::_make_dirs_sftp(Channel& channel, const std::string& path) {
    // Climbs with one stat per level until a level exists, then makes each missing level on the
    // way back down. "/" and a path whose only slash is the first character do not recurse
    // further.
    if (channel.sftp().stat_if_exists(path)) {
        return;
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = path.substr(0, slash);
        if (parent != path) {
            _make_dirs_sftp(channel, parent);
        }
    }
    try {
        channel.sftp().mkdir(path);
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception&) {
        // Another thread may have made it meanwhile; whatever else went wrong
        // shows up when the file itself is written.
    }
}

// Makes the folder holding file_path once per transport: a parent already in created_dirs_ costs
// nothing. The steps are the cache, one SFTP mkdir, a stat when that fails, a shell `mkdir -p`,
// and finally level-by-level SFTP. The lock is not held during requests, so two threads may both
// try; the one that loses falls into the stat check.
void SSHTransport::_ensure_parent(Channel& channel, const std::string& file_path) {
    const auto slash = file_path.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    const std::string parent = file_path.substr(0, slash);
    if (parent.empty() || parent == "/" || parent == ".") {
        return;
    }
    {
        std::lock_guard lock(dirs_mutex_);
        if (created_dirs_.count(parent) != 0) {
            return;
        }
    }
    // One SFTP request settles the common cases (the parent exists, or only
    // its last level is missing) far cheaper than starting a remote shell;
    // `mkdir -p` takes the deeper chains in one command.
    bool made = false;
    try {
        channel.sftp().mkdir(parent);
        made = true;
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception&) {
        if (const auto existing = channel.sftp().stat_if_exists(parent); existing && existing->is_directory()) {
            made = true;
        }
    }
    if (!made) {
        const ExecResult r = channel.session->exec("mkdir -p -- " + shell_quote(parent), 5000);
        // The exit status decides: a login shell's start-up files may write
        // to the error output whatever the command did.
        made = r.completed && r.exit_status == 0;
        if (!made) {
            _make_dirs_sftp(channel, parent);
        }
    }
    // Recorded even when the last fallback failed quietly; the file's own open then reports the
    // problem.
    std::lock_guard lock(dirs_mutex_);
    created_dirs_.insert(parent);
}

// The same prefix walk as _forget, over the set of made folders. After a rename or rmdir, a later
// write then recreates the folder instead of trusting the cache.
void SSHTransport::_forget_dirs_under(const std::string& path) {
    std::lock_guard lock(dirs_mutex_);
    created_dirs_.erase(path);
    const std::string prefix = std::string(trim_trailing_separators(path)) + "/";
    auto it = created_dirs_.lower_bound(prefix);
    while (it != created_dirs_.end() && it->starts_with(prefix)) {
        it = created_dirs_.erase(it);
    }
}

// Without parents, a failure on a path that now exists becomes EEXIST, and any other IoError is
// rethrown unchanged. With parents, an existing folder is success and an existing non-folder is
// EEXIST. A last mkdir that fails but leaves a folder, as when it was made meanwhile, also counts
// as success. Only the parents branch records the folder in created_dirs_.
void SSHTransport::mkdir(const std::string& path, bool parents) {
    Lease lease = _lease();
    sftp::Client& sftp = lease.sftp();
    if (!parents) {
        try {
            sftp.mkdir(path);
        } catch (const IoError&) {
            if (sftp.stat_if_exists(path)) {
                throw_errno(EEXIST, path);
            }
            throw;
        }
        return;
    }
    if (const auto existing = sftp.stat_if_exists(path)) {
        if (!existing->is_directory()) {
            throw_errno(EEXIST, path);
        }
        return;
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        _make_dirs_sftp(*lease, path.substr(0, slash));
    }
    try {
        sftp.mkdir(path);
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception&) {
        const auto made = sftp.stat_if_exists(path);
        if (!made || !made->is_directory()) {
            throw;
        }
    }
    std::lock_guard lock(dirs_mutex_);
    created_dirs_.emplace(trim_trailing_separators(path));
}

void SSHTransport::make_folders(const std::vector<std::string>& paths) {
    std::vector<std::string> wanted;
    {
        std::lock_guard lock(dirs_mutex_);
        for (const std::string& path : paths) {
            // Trailing separators are trimmed, so "a/" and "a" are one folder. Empty paths, "/"
            // and already made folders are left out under the lock.
            std::string folder(trim_trailing_separators(path));
            if (!folder.empty() && folder != "/" && !created_dirs_.contains(folder)) {
                wanted.push_back(std::move(folder));
            }
        }
    }
    if (wanted.empty()) {
        return;
    }
    Lease lease = _lease();
    sftp::Client& sftp = lease.sftp();
    std::exception_ptr first;
    std::unordered_set<std::string> failed;  // nothing below these is tried
    // Levels are taken in the order folders_by_level returns them. A folder whose parent failed on
    // an earlier level is marked failed without a request.
    for (const std::vector<std::string>& level : folders_by_level(wanted, '/')) {
        std::vector<std::string> asked;
        asked.reserve(level.size());
        for (const std::string& folder : level) {
            const auto slash = folder.rfind('/');
            if (slash != std::string::npos && failed.contains(folder.substr(0, slash))) {
                failed.insert(folder);
            } else {
                asked.push_back(folder);
            }
        }
        // A whole level goes out as one batch. errors holds one slot per asked folder, in the same
        // order.
        const std::vector<std::exception_ptr> errors = sftp.make_dirs(asked);
        for (std::size_t k = 0; k < asked.size(); ++k) {
            const std::string& folder = asked[k];
            // Connection and timeout errors end the whole call. NotFoundError means a missing
            // parent that was not asked for. Any other error fails this folder alone, and the
            // first error is rethrown only after every level has been tried.
            if (errors[k]) {
                try {
                    std::rethrow_exception(errors[k]);
                } catch (const ConnectionError&) {
                    throw;
                } catch (const TimeoutError&) {
                    throw;
                } catch (const NotFoundError&) {
                    // A parent the caller did not list is missing too: made
                    // the slow way, level by level.
                    _make_dirs_sftp(*lease, folder);
                    const auto made = sftp.stat_if_exists(folder);
                    if (!made || !made->is_directory()) {
                        if (!first) {
                            first = std::current_exception();
                        }
                        failed.insert(folder);
                        continue;
                    }
                } catch (const std::exception&) {
                    if (!first) {
                        first = std::current_exception();
                    }
                    failed.insert(folder);
                    continue;
                }
            }
            std::lock_guard lock(dirs_mutex_);
            created_dirs_.insert(folder);
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

// ------------------------------------------------------------------ content

std::string SSHTransport::read_file(const std::string& path) {
    // Reads the whole file into memory, 1 MiB per request, until a read returns 0.
    Lease lease = _lease();
    sftp::Client& sftp = lease.sftp();
    sftp::Client::Reader reader(sftp, sftp.open(path, sftp::OPEN_READ), path);
    std::string content;
    const Scratch buffer(LOCAL_CHUNK);
    while (const std::size_t n = reader.read(buffer.span())) {
        content.append(buffer.data.get(), n);
    }
    reader.close();
    return content;
}

// Parent first, then a truncating create. The attributes finish reports are cached for the next
// stat.
void SSHTransport::write_file(const std::string& path, std::string_view data) {
    Lease lease = _lease();
    _ensure_parent(*lease, path);
    sftp::Client& sftp = lease.sftp();
    sftp::Client::Writer writer(sftp, sftp.open(path, sftp::OPEN_WRITE | sftp::OPEN_CREATE | sftp::OPEN_TRUNCATE),
                                path);
    writer.write(data);
    sftp::Attrs written;
    writer.finish(nullptr, &written);
    _remember(path, written);
}

// In write mode the path's cached attributes go before the stream is handed out, so a stat during
// the write asks the server; WriteStream::close caches them again. The Lease moves into the stream
// and lives as long as it does.
std::unique_ptr<Stream> SSHTransport::open_binary(const std::string& path, OpenMode mode) {
    Lease lease = _lease();
    sftp::Client& sftp = lease.sftp();
    if (mode == OpenMode::Write) {
        _ensure_parent(*lease, path);
        auto writer = std::make_unique<sftp::Client::Writer>(
            sftp, sftp.open(path, sftp::OPEN_WRITE | sftp::OPEN_CREATE | sftp::OPEN_TRUNCATE), path);
        _forget(path);
        return std::make_unique<WriteStream>(*this, std::move(lease), std::move(writer), path);
    }
    auto reader = std::make_unique<sftp::Client::Reader>(sftp, sftp.open(path, sftp::OPEN_READ), path);
    return std::make_unique<ReadStream>(std::move(lease), std::move(reader));
}

void SSHTransport::receive_file(const std::string& local_src, const std::string& remote_dst,
                                const ProgressFn& progress) {
    LocalFile in(local_src, "rb");
    std::error_code ec;
    // When the size cannot be read, ec stays set. Progress then reports a total of 0, and the
    // buffer falls back to LOCAL_CHUNK.
    const auto total = static_cast<std::int64_t>(fs::file_size(local_src, ec));
    Lease lease = _lease();
    _ensure_parent(*lease, remote_dst);
    sftp::Client& sftp = lease.sftp();
    sftp::Client::Writer writer(
        sftp, sftp.open(remote_dst, sftp::OPEN_WRITE | sftp::OPEN_CREATE | sftp::OPEN_TRUNCATE), remote_dst);
    if (progress) {
        // Progress follows the server's acknowledgements, not the local reads.
        writer.on_ack = [&](std::uint64_t done) { progress(static_cast<std::int64_t>(done), ec ? 0 : total); };
    }
    const Scratch buffer(chunk_for(ec ? -1 : total));
    std::uint64_t sent = 0;
    for (;;) {
        const std::size_t n = std::fread(buffer.data.get(), 1, buffer.size, in.handle);
        if (n > 0) {
            writer.write(std::string_view(buffer.data.get(), n));
            sent += n;
        }
        // fread fills the whole buffer unless it reaches the end or fails, so a short read ends
        // the loop. errno may be unset after fread, so EIO stands in.
        if (n < buffer.size) {
            if (std::ferror(in.handle) != 0) {
                throw_errno(errno != 0 ? errno : EIO, local_src);
            }
            break;
        }
    }
    // The local file's time travels with the content, in the same flight as
    // the close (as a local copy keeps it too); the engine setting the same
    // time afterwards then costs nothing.
    const std::optional<sftp::Attrs> times = upload_times(local_src, channels_.time_offset());
    // Old cached attributes go before the close, so a failing finish leaves nothing outdated in
    // the cache.
    _forget(remote_dst);
    writer.finish(times ? &*times : nullptr);
    // The server acknowledged every byte and the times: that is the file's
    // state now, without asking for it.
    if (times) {
        // The cached size is `sent`, the bytes read locally. Without times nothing is cached, and
        // the next stat asks the server.
        sftp::Attrs written = *times;
        written.flags |= sftp::Attrs::SIZE;
        written.size = sent;
        _remember(remote_dst, written);
    }
}

bool SSHTransport::receive_local_file(const std::string& local_path, const std::string& dst,
                                      const ProgressFn& progress) {
    // Always true, so the SSH-to-SSH path in copy_file returns right after it.
    receive_file(local_path, dst, progress);
    return true;
}

// Works in three phases. First every local file is read into memory; a read failure marks that
// file alone. Then parents are ensured and cache entries dropped. Then the whole batch is sent
// with put_files and each result is settled. Example: files 0, 1 and 2 where 1 cannot be read give
// a batch of two, with index {0, 2}.
std::vector<PutOutcome> SSHTransport::put_local_files(std::span<const LocalPut> files) {
    std::vector<PutOutcome> out(files.size());
    // Holds each file's bytes for the whole call, indexed like files.
    std::vector<std::string> contents(files.size());
    std::vector<sftp::Client::PutFile> batch;
    std::vector<std::size_t> index;  // batch position → file
    batch.reserve(files.size());
    index.reserve(files.size());
    const double offset = channels_.time_offset();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const LocalPut& file = files[i];
        try {
            std::string& content = contents[i];
            content = read_local_put(file);
            sftp::Client::PutFile put;
            put.tmp_path = file.tmp;
            put.final_path = file.dst;
            put.content = content;
            put.set = upload_times(file.local_path, offset);
            batch.push_back(std::move(put));
            index.push_back(i);
        } catch (const std::exception& e) {
            out[i].error = e.what();
        }
    }
    if (batch.empty()) {
        return out;
    }
    bool posix = false;
    std::vector<sftp::Client::PutResult> results;
    try {
        Lease lease = _lease();
        // When posix is false, each file is renamed from tmp_path to final_path below, one at a
        // time, after the batch.
        posix = lease.sftp().has_extension("posix-rename@openssh.com");
        // Parents first, each once per run (remembered); a file whose folder
        // cannot be made fails alone, when its own open is refused.
        for (const sftp::Client::PutFile& put : batch) {
            try {
                _ensure_parent(*lease, put.tmp_path);
            } catch (const ConnectionError&) {
                throw;
            } catch (const TimeoutError&) {
                throw;
            } catch (const std::exception&) {
            }
            // Both names lose their cached attributes before anything is written.
            _forget(put.tmp_path);
            _forget(put.final_path);
        }
        results = lease.sftp().put_files(batch, posix);
    } catch (const std::exception& e) {
        // The connection failed: no file of the batch counts as put, and
        // none is unverified under its final name.
        for (const std::size_t i : index) {
            out[i].error = e.what();
        }
        return out;
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
        PutOutcome& outcome = out[index[k]];
        if (results[k].error) {
            try {
                std::rethrow_exception(results[k].error);
            } catch (const std::exception& e) {
                outcome.error = e.what();
            }
            continue;
        }
        // When the rename fails, removing the temporary file is attempted, and a failure of that
        // is ignored.
        if (!posix) {
            try {
                _rename_on_server(batch[k].tmp_path, batch[k].final_path);
            } catch (const std::exception& e) {
                outcome.error = e.what();
                try {
                    remove(batch[k].tmp_path);
                } catch (const std::exception&) {
                }
                continue;
            }
        }
        // Cached under the final name; the reported size and time come from the same attributes,
        // with the time shifted to the local clock.
        _remember(batch[k].final_path, results[k].written);
        outcome.size = size_of(results[k].written);
        outcome.modified_time = mtime_of(results[k].written, offset);
    }
    return out;
}

void SSHTransport::_download_to_local(const std::string& src, const std::string& local_dst, const ProgressFn& hook) {
    // Local parent folders are made ahead of time; a failure here is ignored and shows up when the
    // file is opened.
    const fs::path parent = fs::path(local_dst).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
    }
    Lease lease = _lease();
    sftp::Client& sftp = lease.sftp();
    const std::string handle = sftp.open(src, sftp::OPEN_READ);
    sftp::Client::Reader reader(sftp, handle, src);
    // Stays 0 when fstat fails for a reason other than the connection, meaning an unknown total
    // for the hook and a LOCAL_CHUNK buffer.
    std::int64_t total = 0;
    try {
        total = size_of(sftp.fstat(handle, src));
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception&) {
    }
    LocalFile out(local_dst, "wb");
    const Scratch buffer(chunk_for(total > 0 ? total : -1));
    std::int64_t done = 0;
    while (const std::size_t n = reader.read(buffer.span())) {
        if (std::fwrite(buffer.data.get(), 1, n, out.handle) != n) {
            throw_errno(errno != 0 ? errno : EIO, local_dst);
        }
        done += static_cast<std::int64_t>(n);
        if (hook) {
            hook(done, total);
        }
    }
    reader.close();
    // The explicit close reports a failed final flush of the local file.
    out.close(local_dst);
}

void SSHTransport::copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                             const ProgressFn& progress) {
    std::int64_t reported = 0;
    // The limiter is charged only for the bytes added since the last report. Example: reports of
    // 4096 and then 8192 consume 4096 each.
    const ProgressFn hook = [&](std::int64_t done, std::int64_t total) {
        if (limiter() && done > reported) {
            limiter()->consume(done - reported);
        }
        reported = done;
        if (progress) {
            progress(done, total);
        }
    };
    // A destination with local files gets the download written straight to dst.
    if (dst_transport.capabilities().local_files) {
        _download_to_local(src, dst, hook);
        return;
    }
    if (dst_transport.kind() == EndpointType::SSH) {
        // Through a local temporary file, so that neither server's session
        // waits on the other's pace.
        static std::atomic<unsigned> counter{0};
        const fs::path tmp = fs::temp_directory_path() /
                             fmt::format("tarnwick-ssh-{}-{}-{}.part", std::random_device{}(), counter++,
                                         std::hash<std::thread::id>{}(std::this_thread::get_id()));
        struct Remover {
            fs::path path;
            ~Remover() {
                std::error_code ec;
                fs::remove(path, ec);
            }
        } remover{tmp};
        _download_to_local(src, tmp.string(), hook);
        // When the destination cannot take a local file, the generic copy runs instead.
        if (dst_transport.receive_local_file(tmp.string(), dst, hook)) {
            return;
        }
        BaseTransport::copy_file(src, dst, dst_transport, progress);
        return;
    }
    BaseTransport::copy_file(src, dst, dst_transport, progress);
}

// ------------------------------------------------------------------ rename, remove

void SSHTransport::rename(const std::string& src, const std::string& dst) {
    // On failure, both names lose their cached attributes, since either may have changed. On
    // success, src's entry moves to dst.
    try {
        _rename_on_server(src, dst);
    } catch (...) {
        _forget(src);
        _forget(dst);
        throw;
    }
    _moved(src, dst);
}

void SSHTransport::_rename_on_server(const std::string& src, const std::string& dst) {
    Lease lease = _lease();
    sftp::Client& sftp = lease.sftp();
    // Folders recorded under src no longer exist there after the move.
    _forget_dirs_under(src);
    // OpenSSH's extension replaces the destination atomically, without the
    // cost of a remote shell for every file.
    if (sftp.has_extension("posix-rename@openssh.com")) {
        try {
            sftp.posix_rename(src, dst);
            return;
        } catch (const ConnectionError&) {
            throw;
        } catch (const std::exception& e) {
            logger()->debug("posix-rename 실패 ({}), mv 시도", e.what());
        }
    }
    try {
        const ExecResult r = lease.session().exec(
            "mv -f -- " + shell_quote(src) + " " + shell_quote(dst), 10000);
        // A mv that could not run or be read becomes an IoError, caught below, which leads to one
        // plain SFTP rename.
        if (!r.completed) {
            throw IoError(r.error);
        }
        // mv's exit status decides, not its error output: a login shell's
        // start-up files may write there (pyenv's did, on our test machine,
        // when several shells started at once). Only without a status does
        // an empty error output count as success.
        if (r.exit_status ? *r.exit_status == 0 : r.err.empty()) {
            return;
        }
        // Text for the log only: the trimmed error output, or else the exit status (-1 when
        // unknown).
        const std::string err = r.err.empty() ? fmt::format("exit status {}", r.exit_status.value_or(-1)) : std::string(trim_blanks(r.err));
        logger()->debug("Shell mv 실패 ({}), SFTP rename 시도", err);
        // Never remove the destination when there is nothing to put there.
        if (sftp.stat_if_exists(src)) {
            try {
                // dst is removed first so the plain rename has no target in its way; a failure to
                // remove is ignored and left to the rename.
                sftp.remove(dst);
            } catch (const ConnectionError&) {
                throw;
            } catch (const std::exception&) {
            }
        }
        sftp.rename(src, dst);
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception& e) {
        logger()->warn("Fast rename(mv) 실패, 기본 방식 시도: {}", e.what());
        try {
            sftp.rename(src, dst);
        } catch (const ConnectionError&) {
            throw;
        } catch (const std::exception& last) {
            throw IoError(fmt::format("Rename 최종 실패: {} -> {} ({})", src, dst, last.what()));
        }
    }
}

// A path that does not exist counts as removed. Cached attributes go before the request. A folder
// goes through SFTP rmdir, which removes only an empty folder, and its recorded made folders are
// dropped. Every failure is logged and rethrown.
void SSHTransport::remove(const std::string& path) {
    Lease lease = _lease();
    sftp::Client& sftp = lease.sftp();
    try {
        // lstat: a link to a folder is removed as the link it is.
        std::optional<sftp::Attrs> found;
        try {
            found = sftp.lstat(path);
        } catch (const NotFoundError&) {
            return;
        }
        _forget(path);
        if (found->is_directory()) {
            sftp.rmdir(path);
            _forget_dirs_under(path);
        } else {
            sftp.remove(path);
        }
    } catch (const std::exception& e) {
        logger()->error("삭제 실패: {} - {}", path, e.what());
        throw;
    }
}

// ------------------------------------------------------------------ checksum

std::optional<std::string> SSHTransport::_remote_checksum(Channel& channel, const std::string& path,
                                                          std::string_view algorithm) {
    std::string tool;
    if (algorithm == "sha256" || algorithm == "md5" || algorithm == "sha1") {
        tool = std::string(algorithm) + "sum";
    } else {
        logger()->debug("원격 체크섬 미지원: {}", algorithm);
        return std::nullopt;
    }
    const ExecResult r = channel.session->exec(tool + " -- " + shell_quote(path), 60000, 1024);
    if (r.completed && !r.out.empty()) {
        std::string_view word = r.out;
        // The digest is the first blank-separated word of the output; the file name after it is
        // ignored.
        word = word.substr(0, word.find_first_of(" \t\r\n"));
        // GNU tools mark a line whose name needed escaping with a backslash.
        if (!word.empty() && word.front() == '\\') {
            word.remove_prefix(1);
        }
        // Accepted only as lowercase hex of exactly the algorithm's length, so a greeting or error
        // text is not taken for a digest.
        if (word.size() == hex_length(algorithm) &&
            word.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            return std::string(word);
        }
    }
    if (!r.completed) {
        logger()->warn("원격 체크섬 읽기 타임아웃: {}", r.error);
    }
    logger()->debug("원격 체크섬 실패 또는 타임아웃: {}", trim_blanks(r.err.empty() ? r.error : r.err));
    return std::nullopt;
}

std::string SSHTransport::checksum(const std::string& path, std::string_view algorithm) {
    Digest digest(algorithm);  // an unknown algorithm fails here, before any I/O
    Lease lease = _lease();
    sftp::Client& sftp = lease.sftp();
    // A small file costs less to read than a remote shell costs to start (a
    // login shell's start-up files alone took 230 ms on our test machine);
    // for large files the server's own tool saves the transfer.
    const sftp::Attrs attrs = sftp.stat(path);
    // An unknown size, or one of at least SERVER_CHECKSUM_MIN_SIZE, tries the server's tool first.
    // Smaller files, and any remote failure, are read over SFTP and hashed locally, with the
    // limiter charged per read.
    if (!attrs.has(sftp::Attrs::SIZE) || attrs.size >= SERVER_CHECKSUM_MIN_SIZE) {
        if (auto remote = _remote_checksum(*lease, path, algorithm)) {
            return *remote;
        }
    }
    sftp::Client::Reader reader(sftp, sftp.open(path, sftp::OPEN_READ), path);
    const Scratch buffer(chunk_for(attrs.has(sftp::Attrs::SIZE) ? static_cast<std::int64_t>(attrs.size) : -1));
    while (const std::size_t n = reader.read(buffer.span())) {
        digest.update(std::string_view(buffer.data.get(), n));
        if (limiter()) {
            limiter()->consume(static_cast<std::int64_t>(n));
        }
    }
    reader.close();
    return digest.hex();
}

// ------------------------------------------------------------------ commands

ExecResult SSHTransport::_exec(Channel& channel, const std::string& command, double timeout) {
    // Seconds become milliseconds: 15.0 becomes 15000, the bound for each wait for output.
    ExecResult r = channel.session->exec(command, static_cast<int>(timeout * 1000));
    if (!r.completed) {
        logger()->error("원격 명령 실행 중 타임아웃 또는 오류: {} - {}", command, r.error);
        // Output of a run that did not complete is cleared, so partial text is never parsed as a
        // result.
        r.out.clear();
    }
    return r;
}

// Never throws: any failure, including getting a lease, gives an empty string, the same as a
// command that printed nothing.
std::string SSHTransport::exec_command(const std::string& command, double timeout) {
    try {
        Lease lease = _lease();
        return _exec(*lease, command, timeout).out;
    } catch (const std::exception& e) {
        logger()->error("원격 명령 실행 중 타임아웃 또는 오류: {} - {}", command, e.what());
        return {};
    }
}

// df -B1 reports bytes. The last non-blank line is taken, with columns two to four as total, used
// and available. Example: "/dev/sda1 1000 400 600 40% /" gives {1000, 400, 600}. Fewer columns or
// any value that does not parse leave the default DiskUsage.
DiskUsage SSHTransport::get_disk_usage(const std::string& path) {
    DiskUsage usage;
    const std::string output = exec_command("df -B1 -- " + shell_quote(path));
    std::istringstream lines(output);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (!trim_blanks(line).empty()) {
            last = line;
        }
    }
    std::istringstream fields(last);
    std::vector<std::string> parts;
    for (std::string f; fields >> f;) {
        parts.push_back(f);
    }
    if (parts.size() >= 4) {
        const auto total = parse_int(parts[1]);
        const auto used = parse_int(parts[2]);
        const auto available = parse_int(parts[3]);
        if (total && used && available) {
            usage = {*total, *used, *available};
        }
    }
    return usage;
}

std::string SSHTransport::resolve_path(const std::string& path) {
    Lease lease = _lease();
    // The server resolves the path; no local path logic is involved.
    return lease.sftp().realpath(path);
}

std::optional<ConnectionTestResult> SSHTransport::test_connection() {
    double elapsed = 0.0;
    // The latency covers connect() alone. list_dir("/") then checks that a listing works, and
    // disconnect is passed as the cleanup step.
    ConnectionTestResult result = probe_connection(
        "연결 성공",
        [&] {
            const auto start = std::chrono::steady_clock::now();
            connect();
            elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            list_dir("/");
        },
        [this] { disconnect(); });
    // The time the connection took to set up; 0 when it failed.
    result.latency_ms = result.success ? std::round(elapsed) : 0.0;
    return result;
}

}  // namespace tw
