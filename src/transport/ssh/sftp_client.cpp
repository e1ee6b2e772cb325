/*
 * Speaks SFTP version 3 over one libssh channel by building and parsing the protocol's packets
 * itself. Each request is a length, a type, an id and a body, and replies are matched to requests
 * by id. send queues requests in out_, writing them at once unless corked; corked output waits
 * until CORK_LIMIT or until a reply is awaited. wait takes its reply from stash_ or reads packets
 * until the id appears, stashing the others, so many requests can be in flight and awaited in any
 * order. A timeout or failed read or write marks the client broken and later sends refuse. Writer,
 * Reader, put_files and make_dirs build on this to keep several requests in flight.
 */
#include "transport/ssh/sftp_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "utils/errors.h"

namespace tw::sftp {

namespace {

// Packet type numbers of SFTP version 3, plus the one for extended requests.
enum : std::uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_FSETSTAT = 10,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
};

// The status codes this client tells apart; any other code is reported as a general I/O error.
enum : std::uint32_t {
    FX_OK = 0,
    FX_EOF = 1,
    FX_NO_SUCH_FILE = 2,
    FX_PERMISSION_DENIED = 3,
    FX_NO_CONNECTION = 6,
    FX_CONNECTION_LOST = 7,
};

// Anything bigger is not a reply of OpenSSH's server (it caps messages at
// 256 KiB); refusing it keeps a broken stream from allocating gigabytes.
constexpr std::uint32_t MAX_PACKET = 4u << 20;

// SFTP integers are big-endian: the most significant byte goes first.
void put_u32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Fields are written only for the flags that are set, in protocol order. Cursor::attrs reads them
// back in the same order.
void put_attrs(std::string& out, const Attrs& a) {
    put_u32(out, a.flags);
    if (a.has(Attrs::SIZE)) {
        put_u64(out, a.size);
    }
    if (a.has(Attrs::UIDGID)) {
        put_u32(out, a.uid);
        put_u32(out, a.gid);
    }
    if (a.has(Attrs::PERMISSIONS)) {
        put_u32(out, a.permissions);
    }
    if (a.has(Attrs::ACMODTIME)) {
        put_u32(out, a.atime);
        put_u32(out, a.mtime);
    }
}

std::uint32_t get_u32_at(const char* p) {
    // Read as unsigned bytes, so that bytes of 0x80 and above do not sign-extend into the high
    // bits.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// Reads the fields of one reply; a reply cut short is a protocol error.
class Cursor {
public:
    explicit Cursor(std::string_view data) : data_(data) {}

    std::uint32_t u32() {
        need(4);
        const std::uint32_t v = get_u32_at(data_.data() + pos_);
        pos_ += 4;
        return v;
    }
    std::uint64_t u64() {
        const std::uint64_t hi = u32();
        // The high word is read first, since put_u64 writes it first.
        return (hi << 32) | u32();
    }
    std::string_view string() {
        const std::uint32_t n = u32();
        // A length larger than what remains throws instead of reading past the reply.
        need(n);
        std::string_view s = data_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    Attrs attrs() {
        Attrs a;
        a.flags = u32();
        if (a.has(Attrs::SIZE)) {
            a.size = u64();
        }
        if (a.has(Attrs::UIDGID)) {
            a.uid = u32();
            a.gid = u32();
        }
        if (a.has(Attrs::PERMISSIONS)) {
            a.permissions = u32();
        }
        if (a.has(Attrs::ACMODTIME)) {
            a.atime = u32();
            a.mtime = u32();
        }
        // The extended-attributes bit: its count of name/data pairs is read and skipped, so that
        // any fields after them stay aligned.
        if ((a.flags & 0x80000000u) != 0) {
            const std::uint32_t count = u32();
            for (std::uint32_t i = 0; i < count; ++i) {
                string();
                string();
            }
        }
        return a;
    }
    bool at_end() const noexcept { return pos_ >= data_.size(); }

private:
    void need(std::size_t n) const {
        // Compared as remaining size against n rather than pos_ + n, so that a huge n cannot
        // overflow; pos_ never passes the data's size.
        if (data_.size() - pos_ < n) {
            throw IoError("SFTP 응답 형식 오류 (Bad message)");
        }
    }
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace

// A throwing constructor runs no destructor, so each failure below closes and frees the channel
// itself before throwing.
Client::Client(ssh_session_struct* session, int timeout_ms) : session_(session), timeout_ms_(timeout_ms) {
    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr) {
        throw ConnectionError(fmt::format("SFTP 채널 생성 실패: {}", ssh_get_error(session_)));
    }
    if (ssh_channel_open_session(channel_) != SSH_OK) {
        const std::string error = ssh_get_error(session_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
        throw ConnectionError(fmt::format("SFTP 채널 생성 실패: {}", error));
    }
    if (ssh_channel_request_subsystem(channel_, "sftp") != SSH_OK) {
        const std::string error = ssh_get_error(session_);
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
        throw ConnectionError(fmt::format("SFTP 서브시스템 요청 실패: {}", error));
    }
    try {
        std::string init;
        // The INIT packet has no request id: a length of 5 (type byte plus version), the type, and
        // version 3.
        put_u32(init, 5);
        init.push_back(static_cast<char>(FXP_INIT));
        put_u32(init, 3);
        if (ssh_channel_write(channel_, init.data(), static_cast<std::uint32_t>(init.size())) < 0) {
            fail_channel("SFTP 초기화 실패");
        }
        char header[5];
        read_exact(header, 5);
        const std::uint32_t length = get_u32_at(header);
        // The VERSION reply also has no id, so it is read here with a 5-byte header instead of
        // read_packet. The same length bounds apply.
        if (static_cast<std::uint8_t>(header[4]) != FXP_VERSION || length < 5 || length > MAX_PACKET) {
            throw ConnectionError("SFTP 초기화 실패: 서버가 SFTP 버전 응답을 보내지 않았습니다.");
        }
        std::string body(length - 1, '\0');
        read_exact(body.data(), body.size());
        Cursor c(body);
        c.u32();  // the server's version; we speak 3, which every server accepts
        // The rest of the VERSION body is pairs of extension name and data, kept for
        // has_extension.
        while (!c.at_end()) {
            std::string name(c.string());
            std::string data(c.string());
            extensions_.emplace_back(std::move(name), std::move(data));
        }
    } catch (...) {
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
        throw;
    }
}

Client::~Client() {
    if (channel_ != nullptr) {
        // A healthy channel is closed politely; a broken stream or a dropped session is only
        // freed.
        if (!broken_ && ssh_is_connected(session_) != 0) {
            ssh_channel_close(channel_);
        }
        ssh_channel_free(channel_);
    }
}

bool Client::has_extension(std::string_view name) const {
    return std::any_of(extensions_.begin(), extensions_.end(), [&](const auto& e) { return e.first == name; });
}

bool Client::usable() const noexcept {
    // Usable means not marked broken, with the channel still open and no EOF seen from the server.
    return !broken_ && channel_ != nullptr && ssh_channel_is_open(channel_) != 0 && ssh_channel_is_eof(channel_) == 0;
}

bool Client::poll_alive() noexcept {
    if (!usable()) {
        return false;
    }
    // A zero time-out only checks what has already arrived, without waiting.
    const int rc = ssh_channel_poll_timeout(channel_, 0, 0);
    if (rc == SSH_ERROR || rc == SSH_EOF) {
        broken_ = true;
        return false;
    }
    if (rc > 0) {
        // Bytes nobody asked for: a reply to a request whose caller gave up.
        // Kept, and matched by id when their request is awaited.
        return usable();
    }
    return usable() && ssh_is_connected(session_) != 0;
}

void Client::fail_channel(const std::string& what) {
    broken_ = true;
    const char* error = ssh_get_error(session_);
    // Marked broken before throwing, so every later send refuses at once.
    throw ConnectionError(fmt::format("{}: SSH session not active ({})", what, error && *error ? error : "Socket is closed"));
}

void Client::read_exact(char* out, std::size_t n) {
    while (n > 0) {
        if (inpos_ < inlen_) {
            // Bytes already buffered are served first; the channel is read only once the buffer is
            // empty.
            const std::size_t take = std::min(n, inlen_ - inpos_);
            std::memcpy(out, inbuf_.get() + inpos_, take);
            inpos_ += take;
            out += take;
            n -= take;
            continue;
        }
        inpos_ = inlen_ = 0;
        if (!out_.empty()) {
            // A reply is never awaited for a request still held back.
            flush();
        }
        // libssh tops the channel's receive window up to the size a read
        // asks for: asking for RECEIVE_WINDOW once per quarter window read
        // keeps about that much in flight (libssh's own default, about
        // 1.2 MB, halves the download speed over a 20 ms link), at the cost
        // of one window message per MiB rather than one per reply. Only the
        // bytes that arrive are written, so the untouched rest of the buffer
        // costs address space, not memory.
        if (!inbuf_) {
            inbuf_.reset(new char[RECEIVE_WINDOW]);
        }
        // Normal reads ask for 262144 bytes. Once a quarter of RECEIVE_WINDOW has arrived since
        // the last wide read, the next read asks for the whole window, and the counter restarts.
        const bool widen = since_widened_ >= RECEIVE_WINDOW / 4;
        const int got = ssh_channel_read_timeout(channel_, inbuf_.get(),
                                                 static_cast<std::uint32_t>(widen ? RECEIVE_WINDOW : 262144), 0,
                                                 timeout_ms_);
        if (widen) {
            since_widened_ = 0;
        }
        if (got > 0) {
            since_widened_ += static_cast<std::size_t>(got);
        }
        if (got > 0) {
            inlen_ = static_cast<std::size_t>(got);
            continue;
        }
        // Nothing arrived while the channel is open and the session connected: the time-out has
        // passed.
        if (got == 0 && ssh_channel_is_eof(channel_) == 0 && ssh_is_connected(session_) != 0) {
            broken_ = true;  // a reply may be half read: the stream cannot be resumed
            throw TimeoutError(fmt::format("SFTP 응답 대기 시간 초과 (timed out after {}s)", timeout_ms_ / 1000));
        }
        // Reached on a read error, an EOF or a dropped session.
        fail_channel("SFTP 채널 읽기 실패");
    }
}

Client::Packet Client::read_packet() {
    char header[9];
    // The header is 9 bytes: a length, a type and an id. The length counts the type and the id, so
    // 5 is the smallest valid value and the body is length - 5 bytes.
    read_exact(header, 9);
    const std::uint32_t length = get_u32_at(header);
    if (length < 5 || length > MAX_PACKET) {
        // The stream position is lost after a bad length, so the client cannot be used again.
        broken_ = true;
        throw ConnectionError("SFTP 응답 형식 오류 (Bad message): SSH session not active");
    }
    Packet p;
    p.type = static_cast<std::uint8_t>(header[4]);
    p.id = get_u32_at(header + 5);
    p.body.resize(length - 5);
    read_exact(p.body.data(), p.body.size());
    return p;
}

std::uint32_t Client::send(std::uint8_t type, std::string_view body) {
    if (broken_) {
        throw ConnectionError("SFTP 채널이 끊어졌습니다: SSH session not active");
    }
    const std::uint32_t id = next_id_++;
    // The length counts the type byte and the 4-byte id in front of the body.
    put_u32(out_, static_cast<std::uint32_t>(body.size() + 5));
    out_.push_back(static_cast<char>(type));
    put_u32(out_, id);
    out_.append(body);
    // An uncorked request is written at once; a corked one waits until CORK_LIMIT or until
    // read_exact needs a reply.
    if (corked_ == 0 || out_.size() >= CORK_LIMIT) {
        flush();
    }
    return id;
}

void Client::flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
        // ssh_channel_write may take only part of the data, so the loop continues from where it
        // stopped.
        const int n = ssh_channel_write(channel_, out_.data() + done, static_cast<std::uint32_t>(out_.size() - done));
        if (n <= 0) {
            // Cleared before throwing, so that the failed requests are never sent later.
            out_.clear();
            fail_channel("SFTP 요청 전송 실패");
        }
        done += static_cast<std::size_t>(n);
    }
    out_.clear();
}

std::uint32_t Client::send_path(std::uint8_t type, const std::string& path) {
    std::string body;
    put_string(body, path);
    return send(type, body);
}

Client::Packet Client::wait(std::uint32_t id) {
    // The reply may already have been read, and stashed, while another id was awaited.
    for (auto it = stash_.begin(); it != stash_.end(); ++it) {
        if (it->id == id) {
            Packet p = std::move(*it);
            stash_.erase(it);
            return p;
        }
    }
    for (;;) {
        Packet p = read_packet();
        if (p.id == id) {
            return p;
        }
        // Replies to other requests are kept in arrival order for their own wait.
        stash_.push_back(std::move(p));
    }
}

// Always throws: a packet that is not a status is malformed, and each status code maps to an error
// kind.
void Client::throw_status(const Packet& packet, const std::string& path) {
    if (packet.type != FXP_STATUS) {
        throw IoError(fmt::format("SFTP 응답 형식 오류 (Bad message): '{}'", path));
    }
    Cursor c(packet.body);
    const std::uint32_t code = c.u32();
    std::string message;
    // The message string is optional in the reply, so it is read only when bytes remain.
    if (!c.at_end()) {
        message = std::string(c.string());
    }
    switch (code) {
    case FX_NO_SUCH_FILE:
        throw_errno(ENOENT, path);
    case FX_PERMISSION_DENIED:
        throw_errno(EACCES, path);
    case FX_NO_CONNECTION:
    case FX_CONNECTION_LOST:
        throw ConnectionError(fmt::format("{}: SSH session not active: '{}'", message, path));
    default:
        throw IoError(fmt::format("{}: '{}'", message.empty() ? fmt::format("SFTP error {}", code) : message, path));
    }
}

void Client::expect_status_ok(const Packet& packet, const std::string& path) {
    // Anything other than an OK status, including a reply of another type, ends in throw_status.
    if (packet.type == FXP_STATUS && Cursor(packet.body).u32() == FX_OK) {
        return;
    }
    throw_status(packet, path);
}

Attrs Client::stat(const std::string& path) {
    const Packet p = wait(send_path(FXP_STAT, path));
    if (p.type != FXP_ATTRS) {
        throw_status(p, path);
    }
    return Cursor(p.body).attrs();
}

Attrs Client::lstat(const std::string& path) {
    const Packet p = wait(send_path(FXP_LSTAT, path));
    if (p.type != FXP_ATTRS) {
        throw_status(p, path);
    }
    return Cursor(p.body).attrs();
}

// Only a not-found error becomes nullopt; every other error propagates.
std::optional<Attrs> Client::stat_if_exists(const std::string& path) {
    try {
        return stat(path);
    } catch (const NotFoundError&) {
        return std::nullopt;
    }
}

std::vector<DirEntry> Client::list_dir(const std::string& path) {
    // The directory is opened, then read with READDIR until an EOF status, and its handle is
    // closed on both paths.
    const Packet opened = wait(send_path(FXP_OPENDIR, path));
    if (opened.type != FXP_HANDLE) {
        throw_status(opened, path);
    }
    const std::string handle(Cursor(opened.body).string());
    std::vector<DirEntry> entries;
    std::string request;
    put_string(request, handle);
    try {
        for (;;) {
            const Packet p = wait(send(FXP_READDIR, request));
            if (p.type == FXP_STATUS && Cursor(p.body).u32() == FX_EOF) {
                break;
            }
            if (p.type != FXP_NAME) {
                throw_status(p, path);
            }
            Cursor c(p.body);
            const std::uint32_t count = c.u32();
            for (std::uint32_t i = 0; i < count; ++i) {
                DirEntry e;
                e.name = std::string(c.string());
                c.string();  // the long name, an `ls -l` line meant for people
                e.attrs = c.attrs();
                entries.push_back(std::move(e));
            }
        }
    } catch (...) {
        // On failure, the handle is closed only over a usable channel. Errors from that close are
        // swallowed, so the original exception is the one rethrown.
        if (usable()) {
            try {
                close(handle, path);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    close(handle, path);
    return entries;
}

void Client::setstat(const std::string& path, const Attrs& attrs) {
    std::string body;
    put_string(body, path);
    put_attrs(body, attrs);
    expect_status_ok(wait(send(FXP_SETSTAT, body)), path);
}

void Client::mkdir(const std::string& path, std::uint32_t mode) {
    std::string body;
    put_string(body, path);
    Attrs a;
    a.flags = Attrs::PERMISSIONS;
    a.permissions = mode;
    put_attrs(body, a);
    expect_status_ok(wait(send(FXP_MKDIR, body)), path);
}

// Sends every mkdir in one corked flight and awaits the replies in order. For each refusal a
// second flight stats the path: an existing directory counts as success, an existing non-directory
// becomes EEXIST, and a failed stat reports the original refusal. Errors are indexed like `paths`,
// with null meaning made or already there.
std::vector<std::exception_ptr> Client::make_dirs(std::span<const std::string> paths, std::uint32_t mode) {
    std::vector<std::exception_ptr> errors(paths.size());
    std::vector<std::uint32_t> ids(paths.size());
    {
        const Cork cork(*this);
        Attrs a;
        a.flags = Attrs::PERMISSIONS;
        a.permissions = mode;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string body;
            put_string(body, paths[i]);
            put_attrs(body, a);
            ids[i] = send(FXP_MKDIR, body);
        }
    }
    std::vector<std::pair<std::size_t, Packet>> refused;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Packet p = wait(ids[i]);
        if (p.type != FXP_STATUS || Cursor(p.body).u32() != FX_OK) {
            refused.emplace_back(i, std::move(p));
        }
    }
    if (refused.empty()) {
        return errors;
    }
    std::vector<std::uint32_t> stats(refused.size());
    {
        const Cork cork(*this);
        for (std::size_t k = 0; k < refused.size(); ++k) {
            stats[k] = send_path(FXP_STAT, paths[refused[k].first]);
        }
    }
    for (std::size_t k = 0; k < refused.size(); ++k) {
        const auto& [i, refusal] = refused[k];
        const Packet p = wait(stats[k]);
        try {
            if (p.type == FXP_ATTRS) {
                if (Cursor(p.body).attrs().is_directory()) {
                    continue;  // there already, or made meanwhile by someone else
                }
                throw_errno(EEXIST, paths[i]);
            }
            // The stat failed, so the mkdir's own refusal is reported.
            throw_status(refusal, paths[i]);
        } catch (const std::exception&) {
            errors[i] = std::current_exception();
        }
    }
    return errors;
}

void Client::rmdir(const std::string& path) { expect_status_ok(wait(send_path(FXP_RMDIR, path)), path); }

void Client::remove(const std::string& path) { expect_status_ok(wait(send_path(FXP_REMOVE, path)), path); }

void Client::rename(const std::string& from, const std::string& to) {
    std::string body;
    put_string(body, from);
    put_string(body, to);
    // Errors name the source path.
    expect_status_ok(wait(send(FXP_RENAME, body)), from);
}

void Client::posix_rename(const std::string& from, const std::string& to) {
    std::string body;
    // An extended request carries the extension name first, then its own arguments.
    put_string(body, "posix-rename@openssh.com");
    put_string(body, from);
    put_string(body, to);
    expect_status_ok(wait(send(FXP_EXTENDED, body)), from);
}

std::string Client::realpath(const std::string& path) {
    const Packet p = wait(send_path(FXP_REALPATH, path));
    if (p.type != FXP_NAME) {
        throw_status(p, path);
    }
    Cursor c(p.body);
    // A name reply with no entries carries no path, so it is treated as malformed.
    if (c.u32() < 1) {
        throw IoError(fmt::format("SFTP 응답 형식 오류 (Bad message): '{}'", path));
    }
    return std::string(c.string());
}

std::string Client::open(const std::string& path, std::uint32_t flags, std::uint32_t mode) {
    std::string body;
    put_string(body, path);
    put_u32(body, flags);
    Attrs a;
    // Permissions are sent only when the file may be created; otherwise the attributes are empty.
    if ((flags & OPEN_CREATE) != 0) {
        a.flags = Attrs::PERMISSIONS;
        a.permissions = mode;
    }
    put_attrs(body, a);
    const Packet p = wait(send(FXP_OPEN, body));
    if (p.type != FXP_HANDLE) {
        throw_status(p, path);
    }
    return std::string(Cursor(p.body).string());
}

void Client::close(const std::string& handle, const std::string& path) {
    std::string body;
    put_string(body, handle);
    expect_status_ok(wait(send(FXP_CLOSE, body)), path);
}

Attrs Client::fstat(const std::string& handle, const std::string& path) {
    std::string body;
    put_string(body, handle);
    const Packet p = wait(send(FXP_FSTAT, body));
    if (p.type != FXP_ATTRS) {
        throw_status(p, path);
    }
    return Cursor(p.body).attrs();
}

// Uploads a batch in three corked flights. Every temporary is opened; then content, attributes, an
// fstat and the close follow behind each open that succeeded; finally verified files are renamed
// into place, or left at tmp_path when move_into_place is false, and failed ones are removed. Each
// result keeps the first error for its file.
std::vector<Client::PutResult> Client::put_files(std::span<const PutFile> files, bool move_into_place) {
    std::vector<PutResult> results(files.size());
    auto fail = [&](std::size_t i, const Packet& p, const std::string& path) {
        // Only the first error per file is kept; later failures of the same file are ignored.
        if (results[i].error) {
            return;
        }
        try {
            throw_status(p, path);
        } catch (const std::exception&) {
            results[i].error = std::current_exception();
        }
    };

    // Flight 1: every open.
    std::vector<std::uint32_t> ids(files.size());
    {
        const Cork cork(*this);
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string body;
            put_string(body, files[i].tmp_path);
            put_u32(body, OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE);
            Attrs a;
            a.flags = Attrs::PERMISSIONS;
            a.permissions = files[i].mode;
            put_attrs(body, a);
            ids[i] = send(FXP_OPEN, body);
        }
    }
    std::vector<std::string> handles(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Packet p = wait(ids[i]);
        if (p.type == FXP_HANDLE) {
            handles[i] = std::string(Cursor(p.body).string());
        } else {
            fail(i, p, files[i].tmp_path);
        }
    }

    // Flight 2: content, attributes, the size check's fstat and the close.
    struct Sent {
        std::vector<std::uint32_t> writes;
        std::uint32_t set = 0;
        std::uint32_t stat = 0;
        std::uint32_t close = 0;
    };
    std::vector<Sent> sent(files.size());
    {
        const Cork cork(*this);
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (results[i].error) {
                continue;
            }
            std::string handle_only;
            put_string(handle_only, handles[i]);
            std::string_view rest = files[i].content;
            std::uint64_t offset = 0;
            while (!rest.empty()) {
                // Content goes out in REQUEST_SIZE pieces at increasing offsets; empty content
                // sends no write.
                const std::string_view chunk = rest.substr(0, REQUEST_SIZE);
                std::string body = handle_only;
                put_u64(body, offset);
                put_string(body, chunk);
                sent[i].writes.push_back(send(FXP_WRITE, body));
                offset += chunk.size();
                rest.remove_prefix(chunk.size());
            }
            if (files[i].set) {
                std::string body = handle_only;
                put_attrs(body, *files[i].set);
                sent[i].set = send(FXP_FSETSTAT, body);
            }
            sent[i].stat = send(FXP_FSTAT, handle_only);
            sent[i].close = send(FXP_CLOSE, handle_only);
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Files whose open failed were skipped in flight 2 and have no replies to read.
        if (sent[i].close == 0) {
            continue;
        }
        const std::string& path = files[i].tmp_path;
        for (const std::uint32_t id : sent[i].writes) {
            const Packet p = wait(id);
            if (p.type != FXP_STATUS || Cursor(p.body).u32() != FX_OK) {
                fail(i, p, path);
            }
        }
        if (sent[i].set != 0) {
            const Packet p = wait(sent[i].set);
            if (p.type != FXP_STATUS || Cursor(p.body).u32() != FX_OK) {
                fail(i, p, path);
            }
        }
        const Packet attrs = wait(sent[i].stat);
        if (attrs.type == FXP_ATTRS) {
            results[i].written = Cursor(attrs.body).attrs();
        } else {
            fail(i, attrs, path);
        }
        const Packet closed = wait(sent[i].close);
        if (closed.type != FXP_STATUS || Cursor(closed.body).u32() != FX_OK) {
            fail(i, closed, path);
        }
        const Attrs& w = results[i].written;
        // The size is checked against the fstat taken before the close. For example, 10 bytes sent
        // and a reported size of 8 gives a size-mismatch error; a missing size reads as 0.
        if (!results[i].error && (!w.has(Attrs::SIZE) || w.size != files[i].content.size())) {
            results[i].error = std::make_exception_ptr(IoError(fmt::format(
                "크기 불일치: 예상 {}, 실제 {}", files[i].content.size(), w.has(Attrs::SIZE) ? w.size : 0)));
        }
    }

    // Flight 3: the verified files to their final names, the others' remains
    // away (an open that failed may still have made the file).
    std::vector<std::uint32_t> finals(files.size(), 0);
    bool any = false;
    {
        const Cork cork(*this);
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Failed files are removed; verified ones are renamed when move_into_place is set, and
            // otherwise get no request here.
            if (results[i].error) {
                finals[i] = send_path(FXP_REMOVE, files[i].tmp_path);
                any = true;
            } else if (move_into_place) {
                std::string body;
                put_string(body, "posix-rename@openssh.com");
                put_string(body, files[i].tmp_path);
                put_string(body, files[i].final_path);
                finals[i] = send(FXP_EXTENDED, body);
                any = true;
            }
        }
    }
    if (!any) {
        return results;
    }
    std::vector<std::size_t> left_behind;  // renames refused: their temporaries remain
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (finals[i] == 0) {
            continue;
        }
        const Packet p = wait(finals[i]);
        // The result of a removal is read to keep the stream in step, but its outcome is ignored.
        if (results[i].error) {
            continue;  // a removal; a temporary file that stays is cleaned up by a later run
        }
        if (p.type != FXP_STATUS || Cursor(p.body).u32() != FX_OK) {
            fail(i, p, files[i].tmp_path);
            left_behind.push_back(i);
        }
    }
    // A refused rename leaves its temporary behind; it is removed and the reply awaited without
    // checking.
    if (!left_behind.empty()) {
        for (const std::size_t i : left_behind) {
            finals[i] = send_path(FXP_REMOVE, files[i].tmp_path);
        }
        for (const std::size_t i : left_behind) {
            wait(finals[i]);
        }
    }
    return results;
}

// ---------------------------------------------------------------- Writer

Client::Writer::Writer(Client& client, std::string handle, std::string path)
    : client_(client), handle_(std::move(handle)), path_(std::move(path)) {}

Client::Writer::~Writer() {
    // Nothing is sent when finish already closed the handle or the channel is unusable.
    if (closed_ || !client_.usable()) {
        return;
    }
    try {
        for (const auto& request : in_flight_) {
            // Any writes still unanswered are awaited before the close, and errors are swallowed
            // because a destructor must not throw.
            client_.wait(request.first);
        }
        client_.close(handle_, path_);
    } catch (const std::exception&) {
    }
}

void Client::Writer::send_chunk(std::string_view chunk) {
    // At most WRITE_WINDOW writes are outstanding; the oldest is confirmed before another is sent.
    if (in_flight_.size() >= WRITE_WINDOW) {
        settle_front();
    }
    std::string body;
    body.reserve(handle_.size() + chunk.size() + 16);
    put_string(body, handle_);
    put_u64(body, offset_);
    put_string(body, chunk);
    // Each entry pairs the request id with its byte count, for acked_ and on_ack.
    in_flight_.emplace_back(client_.send(FXP_WRITE, body), chunk.size());
    offset_ += chunk.size();
}

void Client::Writer::settle_front() {
    const auto [id, length] = in_flight_.front();
    in_flight_.pop_front();
    client_.expect_status_ok(client_.wait(id), path_);
    // acked_ is the running total of confirmed bytes, reported to on_ack after each confirmation.
    acked_ += length;
    if (on_ack) {
        on_ack(acked_);
    }
}

// Data is cut into exact REQUEST_SIZE writes, and the tail waits in pending_. With R as
// REQUEST_SIZE, writing 2.5R sends two writes and keeps 0.5R. A following 0.7R fills the pending
// bytes to R, sends them, and keeps 0.2R.
void Client::Writer::write(std::string_view data) {
    if (!pending_.empty()) {
        const std::size_t take = std::min(REQUEST_SIZE - pending_.size(), data.size());
        pending_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (pending_.size() < REQUEST_SIZE) {
            return;
        }
        send_chunk(pending_);
        pending_.clear();
    }
    while (data.size() >= REQUEST_SIZE) {
        send_chunk(data.substr(0, REQUEST_SIZE));
        data.remove_prefix(REQUEST_SIZE);
    }
    pending_.assign(data);
}

void Client::Writer::finish(const Attrs* set, Attrs* written) {
    const Cork cork(client_);
    if (!pending_.empty()) {
        send_chunk(pending_);
        pending_.clear();
    }
    // Everything after the last write goes out behind it, so that a small
    // file costs one round trip for its content, times, attributes and close.
    std::string handle_only;
    put_string(handle_only, handle_);
    std::uint32_t set_id = 0;
    if (set != nullptr) {
        std::string body = handle_only;
        put_attrs(body, *set);
        set_id = client_.send(FXP_FSETSTAT, body);
    }
    const std::uint32_t stat_id = written != nullptr ? client_.send(FXP_FSTAT, handle_only) : 0;
    const std::uint32_t close_id = client_.send(FXP_CLOSE, handle_only);
    // Set before any reply is read, so that the destructor never sends a second close after a
    // failure below.
    closed_ = true;
    std::exception_ptr first;
    // Connection and time-out errors end at once, since the stream is unusable. Other errors are
    // remembered, so that every remaining reply is still read and the stream stays in step; the
    // first is rethrown at the end.
    auto keep_first = [&](const std::function<void()>& step) {
        try {
            step();
        } catch (const ConnectionError&) {
            throw;
        } catch (const TimeoutError&) {
            throw;
        } catch (const std::exception&) {
            if (!first) {
                first = std::current_exception();
            }
        }
    };
    while (!in_flight_.empty()) {
        keep_first([&] { settle_front(); });
    }
    if (set_id != 0) {
        keep_first([&] { client_.expect_status_ok(client_.wait(set_id), path_); });
    }
    if (stat_id != 0) {
        keep_first([&] {
            const Packet p = client_.wait(stat_id);
            if (p.type != FXP_ATTRS) {
                client_.throw_status(p, path_);
            }
            *written = Cursor(p.body).attrs();
        });
    }
    keep_first([&] { client_.expect_status_ok(client_.wait(close_id), path_); });
    if (first) {
        std::rethrow_exception(first);
    }
}

// ---------------------------------------------------------------- Reader

Client::Reader::Reader(Client& client, std::string handle, std::string path)
    : client_(client), handle_(std::move(handle)), path_(std::move(path)) {}

Client::Reader::~Reader() {
    // Replies to read-ahead requests are drained first, so that they do not linger in the client's
    // stash.
    discard_outstanding();
    if (!closed_ && client_.usable()) {
        try {
            client_.close(handle_, path_);
        } catch (const std::exception&) {
        }
    }
}

void Client::Reader::close() {
    discard_outstanding();
    if (!closed_) {
        closed_ = true;
        client_.close(handle_, path_);
    }
}

void Client::Reader::discard_outstanding() noexcept {
    // Outstanding replies are read and dropped, stopping at the first failure; the list is cleared
    // either way.
    if (client_.usable()) {
        for (const Pending& p : pending_) {
            try {
                client_.wait(p.id);
            } catch (const std::exception&) {
                break;
            }
        }
    }
    pending_.clear();
}

void Client::Reader::refill() {
    // Start small, so that reading a tiny file costs one request, and widen
    // the window as the file proves to be long.
    const std::size_t window = std::min<std::size_t>(READ_WINDOW, 2 + next_request_offset_ / REQUEST_SIZE);
    const Cork cork(client_);
    while (pending_.size() < window) {
        std::string body;
        put_string(body, handle_);
        put_u64(body, next_request_offset_);
        put_u32(body, static_cast<std::uint32_t>(REQUEST_SIZE));
        const std::uint32_t id = client_.send(FXP_READ, body);
        // Each pending entry records its offset and length, so that a short reply can be
        // recognised.
        pending_.push_back({id, next_request_offset_, static_cast<std::uint32_t>(REQUEST_SIZE)});
        next_request_offset_ += REQUEST_SIZE;
    }
}

std::size_t Client::Reader::read(std::span<char> buffer) {
    std::size_t given = 0;
    while (given < buffer.size()) {
        if (data_pos_ < data_.size()) {
            const std::size_t n = std::min(buffer.size() - given, data_.size() - data_pos_);
            std::memcpy(buffer.data() + given, data_.data() + data_pos_, n);
            data_pos_ += n;
            given += n;
            continue;
        }
        if (eof_) {
            break;
        }
        // Tops the read-ahead up before waiting on the oldest request; replies are consumed in
        // offset order.
        refill();
        const Pending front = pending_.front();
        pending_.pop_front();
        Packet p = client_.wait(front.id);
        // A reply that is not data ends the read-ahead. An EOF status ends the file; any other
        // status throws.
        if (p.type != FXP_DATA) {
            discard_outstanding();
            if (p.type == FXP_STATUS && Cursor(p.body).u32() == FX_EOF) {
                eof_ = true;
                break;
            }
            client_.throw_status(p, path_);
        }
        Cursor c(p.body);
        const std::string_view chunk = c.string();
        // An empty data reply is also treated as the end of the file.
        if (chunk.empty()) {
            eof_ = true;
            discard_outstanding();
            break;
        }
        // For example, a request for R bytes at offset 0 that returns R/2 discards the later
        // requests, and reading continues from R/2.
        if (chunk.size() < front.length) {
            // Later requests asked for bytes beyond a gap: drop them and
            // continue from where this reply stopped.
            discard_outstanding();
            next_request_offset_ = front.offset + chunk.size();
        }
        data_.assign(chunk);
        data_pos_ = 0;
    }
    return given;
}

}  // namespace tw::sftp
