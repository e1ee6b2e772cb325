#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/enums.h"
#include "models/file_info.h"
#include "transport/rate_limiter.h"
#include "utils/path_utils.h"  // join_path_with / relative_path_with: the separator rules

namespace tw {

// Bytes done so far for one file, and its total size (0 when unknown).
// Called after each chunk, on the thread that runs the copy.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

enum class OpenMode { Read, Write };  // "rb", "wb"

// A file opened through a transport. Content written is complete at the
// destination only after close() returned without throwing; destroying an
// unclosed writing stream abandons it (what remains at the destination is
// transport-specific, which is why callers always write to a temporary
// name and rename). Not thread-safe; one stream per thread.
class Stream {
public:
    virtual ~Stream() = default;
    // Up to buffer.size() bytes; 0 at end of file.
    virtual std::size_t read(std::span<char> buffer) = 0;
    virtual void write(std::string_view data) = 0;
    virtual void close() = 0;
};

// One directory of a walk. The visitor may remove names from `subdirs` to
// keep the walk out of them; every transport's walks honour it (a scan that
// listed the whole tree at once only stops yielding what was removed).
struct WalkStep {
    std::string dir;
    std::vector<std::string> subdirs;   // bare names
    std::vector<FileInfo> files;        // walk_info: one per file directly in `dir`
    std::vector<std::string> file_names;  // walk: bare names
    // The walk could not list `dir` (no permission, or gone since its parent
    // was listed): the step holds nothing, and what lies below is unknown,
    // not absent.
    bool unlisted = false;
};
// Return false to end the walk early.
using WalkVisitor = std::function<bool(WalkStep& step)>;

// One file of the local file system for BaseTransport::put_local_files().
struct LocalPut {
    std::string local_path;
    std::string dst;
    // Written first, renamed onto `dst` once checked; beside it.
    std::string tmp;
    // Above 0, the file written must have this size.
    std::int64_t expected_size = 0;
};

// `paths` grouped by depth (the number of `separator`s once trailing ones
// are trimmed), shallowest level first, each path once and in the order given;
// empty paths are left out.
std::vector<std::vector<std::string>> folders_by_level(const std::vector<std::string>& paths, char separator);

// The content of `file`'s local file, read whole, so that its size is checked
// (against expected_size) before anything of it is sent. Throws when it
// cannot be read or its size is not the one expected.
std::string read_local_put(const LocalPut& file);

// What put_local_files() did with one file.
struct PutOutcome {
    // nullopt: the file is in place under its final name.
    std::optional<std::string> error;
    // The file as the destination reports it after the write.
    std::int64_t size = 0;
    double modified_time = 0.0;
};

// What a transfer left at its destination, known from the transfer itself
// without asking the destination again.
struct WrittenFile {
    std::int64_t size = 0;
    double modified_time = 0.0;
};

// What a transport offers beyond the common contract.
struct TransportCapabilities {
    // rename() puts a file over an existing destination in one step, so that
    // a reader sees the old content or the new one, never neither. Without
    // it, replacing means deleting the destination first, which leaves a
    // moment where only the renamed file holds the content.
    bool rename_replaces_atomically = false;
    // One write makes a file appear under its name whole or not at all,
    // replacing an earlier file in the same step (an S3 PUT, a multipart
    // upload's completion): readers see the old content or the new, never a
    // part, and an interrupted write leaves nothing. Such a destination needs
    // no temporary name and no rename; write_atomically() is its way in.
    // False wherever a store can leave part of a file visible under its name
    // (the local file system, SFTP, an FTP STOR or a WebDAV PUT on many
    // servers).
    bool writes_are_atomic = false;
    // delete_to_trash means something here; a non-remote transport without
    // it skips deletes under the recycle-bin policy.
    bool supports_trash = false;
    // Its paths are paths of this machine's file system, which other code may
    // open directly: the sources of put_local_files(), an upload that reads
    // the file itself, a download written straight to its place, the journal
    // of the folders temporary files go into.
    bool local_files = false;
    // copy_to_temp() and local_write_side() are offered: a copy between two
    // such transports runs on open descriptors, in the kernel where it can.
    bool local_fast_copy = false;
};

// Told of each step of a fast local copy before it is taken, with the file it
// touches: "open_binary" (the source opened, the temporary file made),
// "stream.read" and "stream.write" for each piece moved, "stream.close",
// "rename" when the file is put in place and "remove" when a temporary file
// that was not is removed. Throwing fails the step as a failing system call
// would; what the copy made is removed (unless "remove" is what failed).
using CopyStepHook = std::function<void(std::string_view op, const std::string& path)>;

// Whatever a transport keeps open between the files one worker copies (the
// local file system: the folders it last read from and wrote into). Made by
// the transport on first use; one per worker thread and per run, never kept
// across runs nor shared between threads.
class CopyCache {
public:
    virtual ~CopyCache() = default;
};

// A finished temporary file beside its destination: content, permission bits
// and times written. Removes itself unless commit() put it in place.
class PendingFile {
public:
    virtual ~PendingFile() = default;
    // Bytes written, counted by the copy itself.
    virtual std::int64_t size() const noexcept = 0;
    // The modification time the file was given (the source's).
    virtual double modified_time() const noexcept = 0;
    // Renames the file over its destination in one step. Throws the
    // rename's error; the temporary file then goes when this object does.
    virtual void commit() = 0;
    // Removes the file now; false when it could not be removed.
    virtual bool discard() noexcept = 0;
    // The temporary file's own path, for messages.
    virtual std::string temp_path() const = 0;
};

// What a fast local copy needs to know of the transport it writes into.
struct LocalWriteSide {
    // No write below it passes through a link; empty when the transport
    // serves no folder of its own.
    std::string root;
    // Told of the destination's steps (see CopyStepHook); may be empty.
    CopyStepHook step;
};

struct ConnectionTestResult {
    bool success = false;
    std::string message;
    std::optional<double> latency_ms;
};

// A file tree reached one way or another: the local file system, an SFTP
// server, FTP, S3, an rclone remote. The engine works only through these
// operations and never learns which kind of tree it drives.
//
// Path model: a file written at join_path(P, r) is listed by walk_info(P)
// with a path that relative_path() maps back to r, and that listed path
// addresses the same file in every other operation.
//
// Errors are thrown as tw::Error subclasses (utils/errors.h) carrying the
// system's own message. Implementations accept calls from several worker
// threads at once; each class states what it shares between them.
class BaseTransport {
public:
    virtual ~BaseTransport() = default;
    BaseTransport() = default;
    BaseTransport(const BaseTransport&) = delete;
    BaseTransport& operator=(const BaseTransport&) = delete;

    // The run's limiter, set before connect(); null means unlimited.
    void set_limiter(std::shared_ptr<RateLimiter> limiter) { limiter_ = std::move(limiter); }
    const std::shared_ptr<RateLimiter>& limiter() const noexcept { return limiter_; }

    // Says, before connect(), that a walk_info() of `root` follows the
    // connection at once. A transport whose walk waits on the server to
    // start something (a remote shell) may start it while it connects; the
    // walk itself is unchanged. Nothing by default.
    virtual void expect_walk(const std::string& /*root*/) {}
    // Throws on failure.
    virtual void connect() = 0;
    // Never throws; safe to call twice.
    virtual void disconnect() noexcept = 0;

    // One level, never "." or "..", in no particular order. Throws
    // NotFoundError when `path` is missing. A folder that exists but cannot
    // be listed may come back empty instead of failing: the local transport
    // does so for a folder it may not read, FTP when the server refuses every
    // listing of a folder it can enter.
    virtual std::vector<FileInfo> list_dir(const std::string& path) = 0;
    // Top-down; WalkStep::file_names is filled, WalkStep::files is not.
    // Both walks throw NotFoundError when `path` itself is missing; a folder
    // below it that vanishes during the walk is passed over.
    virtual void walk(const std::string& path, const WalkVisitor& visit) = 0;
    // Top-down; WalkStep::files is filled, WalkStep::file_names is not.
    // Only real folders are descended into: a symbolic link, whatever it
    // points to, is listed among the files with is_symlink set, and an entry
    // that is neither file, folder nor link (FIFO, socket, device) with
    // is_special set; neither is ever followed or opened.
    virtual void walk_info(const std::string& path, const WalkVisitor& visit) = 0;
    // Throws NotFoundError when missing.
    virtual FileInfo stat(const std::string& path) = 0;

    virtual std::string read_file(const std::string& path) = 0;
    // Replaces any existing file; creates missing parent directories.
    virtual void write_file(const std::string& path, std::string_view data) = 0;
    // Opening for writing creates missing parent directories.
    virtual std::unique_ptr<Stream> open_binary(const std::string& path, OpenMode mode = OpenMode::Read) = 0;

    // Called on the source transport. The default streams 128 KiB chunks from
    // this transport into `dst_transport`; transports override it for pairs
    // they can copy faster.
    virtual void copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                           const ProgressFn& progress = {});

    // Whether an existing destination is replaced differs by transport (the
    // local one replaces atomically on POSIX, refuses on Windows).
    virtual void rename(const std::string& src, const std::string& dst) = 0;
    // A file, or an empty directory. A missing path is no error: what was to
    // go is gone.
    virtual void remove(const std::string& path) = 0;
    // With `parents`, creates all missing levels and accepts an existing directory.
    virtual void mkdir(const std::string& path, bool parents = true) = 0;
    // False only when stat() says not found; every other failure (a dropped
    // connection, a refused key) is thrown, so that an unreachable tree never
    // reads as an empty one. Transports with a cheaper test override it.
    virtual bool exists(const std::string& path);
    // Lower-case hex digest; algorithms "sha256", "md5", "sha1".
    virtual std::string checksum(const std::string& path, std::string_view algorithm = "sha256") = 0;
    virtual double get_modified_time(const std::string& path) = 0;
    virtual void set_modified_time(const std::string& path, double mtime) = 0;

    virtual char separator() const noexcept = 0;
    virtual bool is_remote() const noexcept = 0;
    virtual EndpointType kind() const noexcept = 0;
    // Shown in events, results and logs.
    virtual std::string label() const { return is_remote() ? "Remote" : "Local"; }

    virtual std::string join_path(std::string_view base, std::initializer_list<std::string_view> parts) const;
    std::string join_path(std::string_view base, std::string_view part) const { return join_path(base, {part}); }
    virtual std::string relative_path(std::string_view path, std::string_view base) const;

    // What this transport can do beyond the contract above, in one value.
    // The base answers with nothing offered, so callers never need to know
    // the concrete class; a wrapper passes its inner transport's answer on.
    virtual TransportCapabilities capabilities() const noexcept { return {}; }

    // Copies `src_path` of `src` to `dst` on this transport in that one step,
    // checked before it becomes visible: with expected_size above 0 a source
    // that yields any other number of bytes fails with "크기 불일치: 예상
    // {expected}, 실제 {actual}" (or the transport's own error) and leaves
    // `dst` as it was. Returns false, having done nothing, where
    // capabilities().writes_are_atomic is false.
    virtual bool write_atomically(BaseTransport& /*src*/, const std::string& /*src_path*/, const std::string& /*dst*/,
                                  std::int64_t /*expected_size*/, const ProgressFn& /*progress*/) {
        return false;
    }
    // Files the last walk_info could not read (local only).
    virtual std::int64_t scan_skipped_count() const { return 0; }
    virtual std::vector<std::string> scan_skipped_samples() const { return {}; }
    // Never deletes permanently; false when the trash could not take the file.
    virtual bool delete_to_trash(const std::string& /*path*/) { return false; }
    // How many transfers this transport carries at once; 0 means it sets no
    // limit of its own and the caller's per-target default applies.
    virtual int max_concurrent_transfers() const noexcept { return 0; }
    // Not offered (nullopt) by transports without a connection to test.
    virtual std::optional<ConnectionTestResult> test_connection() { return std::nullopt; }

    // The first half of a safe copy between two trees of this machine's file
    // system (both transports' capabilities().local_fast_copy), called on the
    // source: `src` is copied into `tmp_name`, a bare name created afresh in
    // the folder of `dst` on `dst_transport` (missing levels made), with the
    // source's permission bits and times; `dst` is not touched until the
    // returned file is committed. Folders are kept open in `cache` between
    // the files of one worker. `source_step` is told of the source's steps,
    // the destination's local_write_side() of its own. Returns null, having
    // done nothing, where either side does not offer it; throws after
    // removing what it created.
    virtual std::unique_ptr<PendingFile> copy_to_temp(const std::string& /*src*/, const std::string& /*dst*/,
                                                      BaseTransport& /*dst_transport*/,
                                                      const std::string& /*tmp_name*/, const ProgressFn& /*progress*/,
                                                      std::unique_ptr<CopyCache>& /*cache*/,
                                                      const CopyStepHook& /*source_step*/ = {}) {
        return nullptr;
    }
    // What a fast local copy into this transport needs of it; nullopt where
    // capabilities().local_fast_copy is false.
    virtual std::optional<LocalWriteSide> local_write_side() { return std::nullopt; }

    // Takes a file of the local file system at `local_path` and writes it to
    // `dst` on this transport, faster than the generic stream copy; false
    // (the default) when this transport has no such way, and the caller
    // streams instead. Called by the local transport's copy_file.
    virtual bool receive_local_file(const std::string& /*local_path*/, const std::string& /*dst*/,
                                    const ProgressFn& /*progress*/) {
        return false;
    }

    // Several small local files at once: the most files put_local_files()
    // takes in one call, 0 (the default) when this transport does not offer
    // it and callers copy file by file.
    virtual std::size_t local_put_batch_limit() const noexcept { return 0; }
    // Puts each file safely, as a copy through its temporary name would:
    // the content into `tmp` (missing parent folders made), its size
    // checked, the local file's modified time set, then renamed onto `dst`,
    // replacing what was there in one step. The requests of the whole batch
    // travel together, so that a batch of small files costs a few round trips
    // rather than a few per file. Files are read whole into memory: meant for
    // small ones. One outcome per file, in order; a file that fails fails
    // alone, and never leaves anything partial under its final name (an
    // interrupted batch may leave temporary files). Only a transport whose
    // local_put_batch_limit() is above 0 offers it; the default fails every
    // file.
    virtual std::vector<PutOutcome> put_local_files(std::span<const LocalPut> files) {
        return std::vector<PutOutcome>(files.size(), PutOutcome{std::string("not offered"), 0, 0.0});
    }

    // Makes each folder of `paths` as mkdir(path, true) would, accepting one
    // that is a folder already, but meant for many at once: the folders are
    // taken level by level, shallowest first, and transports that can send
    // the requests of one level together before waiting for any answer, so
    // that a tree of folders costs about one round trip per level instead of
    // one per folder. A parent missing from `paths` is made too, at the cost
    // of a mkdir of its own. Every folder that can be made is made, and then
    // the first failure is thrown naming its path (something other than a
    // folder standing in the way is one); nothing below a folder that failed
    // is attempted. A failed connection is thrown at once. The default calls
    // mkdir for each.
    virtual void make_folders(const std::vector<std::string>& paths);

protected:
    // A digest of the file read through this transport's own open_binary in
    // 1 MiB pieces, each fed to the limiter: for transports whose servers
    // cannot hash for us. An unknown algorithm fails before any I/O.
    std::string checksum_by_reading(const std::string& path, std::string_view algorithm);

private:
    std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace tw
