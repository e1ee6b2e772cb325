#pragma once

// The SFTP protocol (version 3, as OpenSSH speaks it) over one channel of a
// libssh session. We speak it ourselves instead of using libssh's own SFTP
// layer because that layer sends one write request per round trip and has no
// way to keep several in flight; over a real network that caps an upload at
// (request size / round-trip time), a few MB/s. Here reads and writes keep a
// window of requests outstanding, as OpenSSH's own client does.
//
// Not thread-safe: a Client belongs to the thread that owns its session
// (libssh sessions may be used by one thread at a time).

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace tw::sftp {

// File attributes; a field is meaningful only when its flag is set.
struct Attrs {
    static constexpr std::uint32_t SIZE = 0x1;
    static constexpr std::uint32_t UIDGID = 0x2;
    static constexpr std::uint32_t PERMISSIONS = 0x4;
    static constexpr std::uint32_t ACMODTIME = 0x8;

    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t permissions = 0;
    std::uint32_t atime = 0;
    std::uint32_t mtime = 0;

    bool has(std::uint32_t flag) const noexcept { return (flags & flag) != 0; }
    bool is_directory() const noexcept { return has(PERMISSIONS) && (permissions & 0170000) == 0040000; }
    bool is_symlink() const noexcept { return has(PERMISSIONS) && (permissions & 0170000) == 0120000; }
};

struct DirEntry {
    std::string name;
    Attrs attrs;
};

// Open flags of the protocol.
inline constexpr std::uint32_t OPEN_READ = 0x01;
inline constexpr std::uint32_t OPEN_WRITE = 0x02;
inline constexpr std::uint32_t OPEN_APPEND = 0x04;
inline constexpr std::uint32_t OPEN_CREATE = 0x08;
inline constexpr std::uint32_t OPEN_TRUNCATE = 0x10;

// Bytes of one read or write request. OpenSSH's server refuses messages of
// 256 KiB and more; 64 KiB requests with a window of them in flight reach
// the link's speed without large per-request buffers.
inline constexpr std::size_t REQUEST_SIZE = 65536;
// Requests kept in flight by a transfer: 2 MiB, which is what OpenSSH's
// server grants a session channel as its receive window.
inline constexpr std::size_t WRITE_WINDOW = 32;
// The receive window we keep open on the channel while reading: 4 MiB, as
// much as a 20 ms link needs for about 200 MB/s.
inline constexpr std::size_t RECEIVE_WINDOW = 4u << 20;
// Read requests in flight: 3 MiB, inside the receive window so that the
// server never waits for it.
inline constexpr std::size_t READ_WINDOW = 48;

class Client {
public:
    // Opens a session channel on `session`, starts the "sftp" subsystem and
    // exchanges versions. `timeout_ms` bounds every wait for the server.
    // Throws ConnectionError with libssh's message when the channel or the
    // subsystem cannot be had.
    Client(ssh_session_struct* session, int timeout_ms);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The server announced this extension (e.g. "posix-rename@openssh.com").
    bool has_extension(std::string_view name) const;
    // The channel is still open and nothing has broken the protocol stream.
    bool usable() const noexcept;
    // Lets libssh take in whatever has arrived, without waiting, and says
    // whether the channel survived it (a closed connection shows up here).
    bool poll_alive() noexcept;

    // Every call below throws, keeping the server's own message text:
    // NotFoundError ("[Errno 2] No such file or directory: 'path'"),
    // PermissionDeniedError ("[Errno 13] Permission denied: 'path'"),
    // IoError for other refusals, TimeoutError when the server does not answer
    // within the time-out, ConnectionError when the channel is gone.
    Attrs stat(const std::string& path);
    Attrs lstat(const std::string& path);
    // nullopt when the path does not exist; other failures throw.
    std::optional<Attrs> stat_if_exists(const std::string& path);
    std::vector<DirEntry> list_dir(const std::string& path);
    void setstat(const std::string& path, const Attrs& attrs);
    void mkdir(const std::string& path, std::uint32_t mode = 0755);
    // A mkdir of each path with every request in flight at once: one round
    // trip for all of them, and one more for a stat of those refused, since
    // OpenSSH answers a mkdir of an existing folder with a bare failure. One
    // error per path, null where the path is a folder now; a path where
    // something else stands fails with EEXIST naming it. Parents are not
    // made: a path whose parent is missing fails with ENOENT.
    std::vector<std::exception_ptr> make_dirs(std::span<const std::string> paths, std::uint32_t mode = 0755);
    void rmdir(const std::string& path);
    void remove(const std::string& path);
    // Plain protocol rename: refuses an existing destination on OpenSSH.
    void rename(const std::string& from, const std::string& to);
    // posix-rename@openssh.com: replaces an existing destination atomically.
    void posix_rename(const std::string& from, const std::string& to);
    std::string realpath(const std::string& path);

    // A handle, for the file operations below.
    std::string open(const std::string& path, std::uint32_t flags, std::uint32_t mode = 0644);
    void close(const std::string& handle, const std::string& path);
    Attrs fstat(const std::string& handle, const std::string& path);

    // One file of put_files(): its whole content, written to `tmp_path` and
    // then renamed onto `final_path`.
    struct PutFile {
        std::string tmp_path;
        std::string final_path;
        std::string_view content;
        // Applied to the open file just before it closes (times, mode).
        std::optional<Attrs> set;
        std::uint32_t mode = 0644;
    };
    struct PutResult {
        // Null when the file is in place under its final name.
        std::exception_ptr error;
        // The temporary file as the server had it after the last write and
        // `set` (size, times, mode), when that much succeeded.
        Attrs written;
    };

    // Puts several small files with the requests of all of them in flight at
    // once, in three round trips for the whole batch however many files it
    // holds: every open (CREATE|TRUNCATE); then each file's writes, fsetstat,
    // fstat and close; then, for each file whose every reply was good and
    // whose fstat shows the size of its content, the posix-rename onto the
    // final name, and for every other file the removal of its temporary
    // file. The rename is not sent behind the close on purpose: the server
    // would carry it out even after a failed write, putting a file cut short
    // under its final name. (Sending requests back to back is safe because a
    // server handles the requests of one channel in the order they came;
    // OpenSSH's sftp-server does.) With `move_into_place` false the files stay under
    // their temporary names, verified, and the caller moves them.
    //
    // One result per file, in order; one file's failure leaves the others
    // alone. The size mismatch error is "크기 불일치: 예상 {expected}, 실제
    // {actual}". Throws ConnectionError or TimeoutError when the channel
    // itself fails: a file may then be left under its temporary name, never
    // unverified under its final one.
    std::vector<PutResult> put_files(std::span<const PutFile> files, bool move_into_place = true);

    // A sequential writer of an open handle: data goes out as requests of
    // REQUEST_SIZE with up to WRITE_WINDOW of them unacknowledged. Owns the
    // handle from construction: finish() or the destructor closes it.
    class Writer {
    public:
        Writer(Client& client, std::string handle, std::string path);
        // Abandons the file: collects the replies still on their way and
        // closes the handle, ignoring errors.
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        void write(std::string_view data);
        // Sends what is buffered and the close request together, then waits
        // for every reply; throws the first failure. The handle is closed
        // afterwards whatever happened. In the same flight, `set` (when
        // given) is applied to the file and `written` (when given) receives
        // the file's attributes as the server then has them, so neither
        // costs a round trip of its own.
        void finish(const Attrs* set = nullptr, Attrs* written = nullptr);
        // Hears the number of bytes the server has acknowledged so far.
        std::function<void(std::uint64_t)> on_ack;

    private:
        void send_chunk(std::string_view chunk);
        void settle_front();

        Client& client_;
        const std::string handle_;
        const std::string path_;
        std::uint64_t offset_ = 0;
        std::uint64_t acked_ = 0;
        std::deque<std::pair<std::uint32_t, std::size_t>> in_flight_;
        std::string pending_;  // less than one request, waiting for more
        bool closed_ = false;
    };

    // A sequential reader of an open handle with read-ahead. Owns the handle:
    // close() or the destructor closes it. Short replies (which the protocol
    // allows anywhere, not only at the end) are handled by dropping the
    // read-ahead and asking again from where the data stopped.
    class Reader {
    public:
        Reader(Client& client, std::string handle, std::string path);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Up to buffer.size() bytes; 0 at the end of the file.
        std::size_t read(std::span<char> buffer);
        void close();

    private:
        void refill();
        void discard_outstanding() noexcept;

        Client& client_;
        const std::string handle_;
        const std::string path_;
        struct Pending {
            std::uint32_t id;
            std::uint64_t offset;
            std::uint32_t length;
        };
        std::deque<Pending> pending_;  // in offset order
        std::uint64_t next_request_offset_ = 0;
        std::string data_;  // received, not yet handed out
        std::size_t data_pos_ = 0;
        bool eof_ = false;
        bool closed_ = false;
    };

private:
    struct Packet {
        std::uint8_t type = 0;
        std::uint32_t id = 0;
        std::string body;  // after type and id
    };

    // Requests go out as they are made, unless corked: then they gather and
    // go out together, up to CORK_LIMIT bytes at a time, so that a batch of
    // small requests costs the server (and both sides' SSH layers) a few
    // packets instead of one each. Waiting for a reply sends what gathered.
    std::uint32_t send(std::uint8_t type, std::string_view body);
    void flush();
    class Cork {
    public:
        explicit Cork(Client& client) : client_(client) { ++client_.corked_; }
        ~Cork() { --client_.corked_; }
        Cork(const Cork&) = delete;
        Cork& operator=(const Cork&) = delete;

    private:
        Client& client_;
    };
    static constexpr std::size_t CORK_LIMIT = 65536;
    std::uint32_t send_path(std::uint8_t type, const std::string& path);
    Packet wait(std::uint32_t id);
    Packet read_packet();
    void read_exact(char* out, std::size_t n);
    void expect_status_ok(const Packet& packet, const std::string& path);
    [[noreturn]] void throw_status(const Packet& packet, const std::string& path);
    [[noreturn]] void fail_channel(const std::string& what);

    ssh_session_struct* session_;
    ssh_channel_struct* channel_ = nullptr;
    const int timeout_ms_;
    std::uint32_t next_id_ = 1;
    bool broken_ = false;
    std::vector<std::pair<std::string, std::string>> extensions_;
    // Requests made, not yet sent (see send()).
    std::string out_;
    int corked_ = 0;
    // Replies that arrived while another request was awaited.
    std::vector<Packet> stash_;
    // Bytes read from the channel, not yet parsed.
    std::unique_ptr<char[]> inbuf_;
    std::size_t inpos_ = 0;
    std::size_t inlen_ = 0;
    // Bytes read since the receive window was last widened.
    std::size_t since_widened_ = RECEIVE_WINDOW;
};

}  // namespace tw::sftp
