#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "models/ssh_connection.h"
#include "transport/base_transport.h"
#include "transport/ssh/ssh_channels.h"
#include "transport/ssh/ssh_session.h"

namespace tw {

struct DiskUsage {
    std::int64_t total = 0;
    std::int64_t used = 0;
    std::int64_t available = 0;
};

// Quotes `text` for a POSIX shell: enclosed in single quotes, each single
// quote inside written as '\'' — no file name can change what a command does.
std::string shell_quote(std::string_view text);

// Whether a name a server listed may become a path component here: not
// empty, not "." or "..", and free of "/", NUL and the local separator.
// Anything else could make a relative path that escapes the scanned folder
// (two-way runs write what a server lists into the local source).
bool is_safe_remote_name(std::string_view name) noexcept;

// One directory of a fast scan: subdirectory names and one record per file.
struct ScanDir {
    std::vector<std::string> subdirs;
    std::vector<FileInfo> files;
};

// The fast scan's parser. `output` is what
//     find BASE -printf '%y|%P|%s|%T@\0'
// printed: NUL-terminated records of type letter, path below the base, size
// and time (only the path may hold "|"). Directories come keyed by full path
// in ascending order, the base always among them; a directory that holds
// nothing is named in its parent but has no entry. Times are shifted by
// `offset`. Records whose path has an unsafe component are left out and
// their paths added to `rejected`.
std::map<std::string, ScanDir> parse_fast_scan(std::string_view base, std::string_view output, double offset,
                                               std::vector<std::string>* rejected = nullptr);
// The shell listing's parser: `ls -1Ap` output, one name a line, "/" marking
// directories. Sizes and times are unknown (0). Unsafe names as above.
std::vector<FileInfo> parse_shell_listing(std::string_view dir, std::string_view output,
                                          std::vector<std::string>* rejected = nullptr);

// A file tree on an SSH server: SFTP for files, and a few shell commands
// where the server has a POSIX shell (GNU find for one-command tree scans,
// mv for replace-renames when SFTP lacks posix-rename, mkdir -p, server-side
// checksums, df). Every shell step has an SFTP way, so a server that offers
// only SFTP works, more slowly.
//
// Thread-safe. Every operation leases an SSH session with its SFTP channel
// from the transport's SshChannels and gives it back when it ends, so each
// concurrent operation has a session of its own (see ssh_channels.h for its
// locks, reconnection and keep-alive). The created-directory set and the
// fresh attributes have locks of their own.
class SSHTransport : public BaseTransport {
public:
    explicit SSHTransport(SSHConnection connection);
    ~SSHTransport() override;

    // Opens the connection: host key (trust on first use in the data folder's
    // known_hosts, a changed key refused), authentication, the clock offset.
    // Throws the SSH layer's errors.
    void connect() override;
    void disconnect() noexcept override;
    // The fast scan's `find` starts with the connection, beside the SFTP
    // channel: each waits for the server to start a process (a login shell
    // for find, whose rc files alone can take a fifth of a second).
    void expect_walk(const std::string& root) override;

    std::vector<FileInfo> list_dir(const std::string& path) override;
    void walk(const std::string& path, const WalkVisitor& visit) override;
    // One `find` for the whole tree where the server has GNU find, else an
    // SFTP walk. The fast scan ignores names a visitor removes from subdirs.
    void walk_info(const std::string& path, const WalkVisitor& visit) override;
    FileInfo stat(const std::string& path) override;

    std::string read_file(const std::string& path) override;
    void write_file(const std::string& path, std::string_view data) override;
    std::unique_ptr<Stream> open_binary(const std::string& path, OpenMode mode = OpenMode::Read) override;
    void copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                   const ProgressFn& progress = {}) override;

    // Replaces an existing destination: posix-rename@openssh.com where the
    // server offers it, else `mv -f`, else remove and SFTP rename.
    void rename(const std::string& src, const std::string& dst) override;
    TransportCapabilities capabilities() const noexcept override { return {.rename_replaces_atomically = true}; }
    // A missing path is not an error.
    void remove(const std::string& path) override;
    void mkdir(const std::string& path, bool parents = true) override;
    bool exists(const std::string& path) override;
    // Files of SERVER_CHECKSUM_MIN_SIZE and more: the server's sha256sum,
    // md5sum or sha1sum where it has them; otherwise read and hashed here.
    std::string checksum(const std::string& path, std::string_view algorithm = "sha256") override;
    double get_modified_time(const std::string& path) override;
    // SFTP carries whole seconds: the stored time is truncated.
    void set_modified_time(const std::string& path, double mtime) override;

    char separator() const noexcept override { return '/'; }
    bool is_remote() const noexcept override { return true; }
    EndpointType kind() const noexcept override { return EndpointType::SSH; }
    // "SSH: user@host:port".
    std::string label() const override;

    // The saved connection behind this transport.
    const SSHConnection& connection() const noexcept { return connection_; }
    // The connection's channel limit; 0 (none set) leaves the default.
    int max_concurrent_transfers() const noexcept override { return std::max(connection_.max_sftp_channels, 0); }
    // Connects, lists "/", disconnects. Never throws.
    std::optional<ConnectionTestResult> test_connection() override;
    bool receive_local_file(const std::string& local_path, const std::string& dst,
                            const ProgressFn& progress) override;
    // On one session, in three round trips for the whole batch (see
    // sftp::Client::put_files); the times and mode are those
    // receive_local_file gives a file. Where the server lacks posix-rename,
    // the verified files are renamed one by one as rename() does.
    std::size_t local_put_batch_limit() const noexcept override { return LOCAL_PUT_BATCH; }
    std::vector<PutOutcome> put_local_files(std::span<const LocalPut> files) override;
    // Each level's mkdirs in one flight (see sftp::Client::make_dirs).
    void make_folders(const std::vector<std::string>& paths) override;

    // --- SSH only.

    // The command's standard output; "" on any failure or time-out (logged).
    // `timeout` (seconds) bounds each wait for output. Never throws.
    std::string exec_command(const std::string& command, double timeout = 30.0);
    // From `df`; zeros when it cannot be had. Never throws.
    DiskUsage get_disk_usage(const std::string& path = "/");
    // Uploads a local file, keeping a window of write requests in flight.
    void receive_file(const std::string& local_src, const std::string& remote_dst, const ProgressFn& progress = {});
    // The server's canonical form of `path` ("." gives the login directory).
    std::string resolve_path(const std::string& path);
    // Server clock minus local clock, seconds; 0 until measured.
    double time_offset() const noexcept { return channels_.time_offset(); }

    // Files a put_local_files batch takes: enough that the round trips of a
    // batch are small beside its files' own cost on a 20 ms link.
    static constexpr std::size_t LOCAL_PUT_BATCH = 128;

    // Files from this size on are hashed by the server's own tools.
    static constexpr std::uint64_t SERVER_CHECKSUM_MIN_SIZE = 1u << 20;
    // How often the liveness probe may run (see SshChannels).
    static constexpr double PROBE_INTERVAL_SEC = SshChannels::PROBE_INTERVAL_SEC;
    // Tests shorten it rather than wait.
    void set_probe_interval(double seconds) noexcept { channels_.set_probe_interval(seconds); }

private:
    using Channel = SshChannels::Channel;
    using Lease = SshChannels::Lease;
    class ReadStream;
    class WriteStream;

    // A live session for one operation (SshChannels::lease()).
    Lease _lease();

    // What this transport itself just wrote, set or moved, as the server
    // reported it: the engine's stat of a file it has just uploaded (and
    // setting the time the upload already set) then costs no round trip.
    void _remember(const std::string& path, const sftp::Attrs& attrs);
    std::optional<sftp::Attrs> _recall(const std::string& path);
    void _forget(const std::string& path);
    void _moved(const std::string& src, const std::string& dst);

    void _ensure_parent(Channel& channel, const std::string& file_path);
    void _make_dirs_sftp(Channel& channel, const std::string& path);
    void _forget_dirs_under(const std::string& path);
    void _rename_on_server(const std::string& src, const std::string& dst);
    bool _fast_scan(Channel& channel, const std::string& base, std::string& output);
    void _fast_scan_yield(const std::string& base, std::string_view output, const WalkVisitor& visit,
                          bool& yielded);
    // Throws NotFoundError when `path` itself is missing (`top`); below it,
    // a folder that cannot be listed is logged and contributes nothing.
    void _sftp_walk(const std::string& path, bool with_info, const WalkVisitor& visit, bool& stop, bool top = true);
    std::vector<FileInfo> _shell_listing(Channel& channel, const std::string& path);
    ExecResult _exec(Channel& channel, const std::string& command, double timeout);
    std::optional<std::string> _remote_checksum(Channel& channel, const std::string& path, std::string_view algorithm);
    void _download_to_local(const std::string& src, const std::string& local_dst, const ProgressFn& hook);

    // Constant after construction.
    const SSHConnection connection_;

    // The sessions; thread-safe on its own. Declared after connection_,
    // which it copies.
    SshChannels channels_;

    // -1 unknown, 0 no, 1 yes; survives reconnection.
    std::atomic<int> gnu_find_{-1};
    // Set by expect_walk(), taken by the next connect().
    std::optional<std::string> expected_walk_;

    std::mutex dirs_mutex_;
    std::set<std::string> created_dirs_;  // guarded by dirs_mutex_

    struct Fresh {
        sftp::Attrs attrs;
        double at = 0.0;
    };
    static constexpr double FRESH_SEC = 10.0;
    static constexpr std::size_t FRESH_ENTRIES = 4096;
    std::mutex fresh_mutex_;
    std::map<std::string, Fresh> fresh_;  // guarded by fresh_mutex_
};

}  // namespace tw
