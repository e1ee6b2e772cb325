#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base_transport.h"
#include "utils/unique_fd.h"

namespace tw {

// Folders of the local file system held open between files, so that a run
// of many small files opens, creates and renames each one relative to its
// folder instead of having the kernel resolve the whole path again every
// time. A few of the most recently used folders are kept.
//
// One per worker thread and per run; not thread-safe. Never keep one across
// runs: a folder removed and made again would still be reached through the
// old descriptor (the kernel refuses new files in a removed folder, which
// LocalTransport::copy_to_temp answers by opening the folder afresh).
class LocalDirs final : public CopyCache {
public:
    LocalDirs() = default;
    LocalDirs(const LocalDirs&) = delete;
    LocalDirs& operator=(const LocalDirs&) = delete;

    // The descriptor of `dir` ("" is the working folder), opened now when it
    // is not held; with `create`, missing levels are made first. Throws the
    // system's error for a folder that cannot be opened. Below a non-empty
    // `root` every level is a real folder, reached without following a link
    // (see LocalTransport's constructor).
    std::shared_ptr<const UniqueFd> get(const std::string& dir, bool create, const std::string& root = {});
    // Forgets `dir`, whose descriptor turned out to name a removed folder.
    void drop(const std::string& dir) noexcept;

    static constexpr std::size_t CAPACITY = 8;

private:
    struct Held {
        std::string dir;
        std::string root;
        std::shared_ptr<const UniqueFd> fd;
    };
    std::vector<Held> held_;  // most recently used last
};

// A finished temporary file beside its destination: content, permission bits
// and times written, descriptor closed. Removes itself unless commit() put it
// in place. Not thread-safe.
class LocalTempFile final : public PendingFile {
public:
    LocalTempFile(std::shared_ptr<const UniqueFd> dir, std::string tmp_name, std::string name, std::string path,
                  std::int64_t size, double modified_time) noexcept;
    LocalTempFile(LocalTempFile&& other) noexcept;
    LocalTempFile& operator=(LocalTempFile&&) = delete;
    LocalTempFile(const LocalTempFile&) = delete;
    LocalTempFile& operator=(const LocalTempFile&) = delete;
    ~LocalTempFile();

    // Bytes written, counted by the copy itself.
    std::int64_t size() const noexcept override { return size_; }
    // The modification time the file was given (the source's).
    double modified_time() const noexcept override { return modified_time_; }
    // Renames the file over its destination in one step: a reader sees the
    // old content or the new one. Throws the rename's error; the temporary
    // file then goes when this object does.
    void commit() override;
    // Removes the file now instead of at destruction; false when it could
    // not be removed (it stays where it is).
    bool discard() noexcept override;
    // The temporary file's own path, for messages.
    std::string temp_path() const override;

private:
    friend class LocalTransport;  // fills in the size once the copy is done

    std::shared_ptr<const UniqueFd> dir_;
    std::string tmp_name_;
    std::string name_;
    std::string path_;  // the destination, for messages
    std::int64_t size_;
    double modified_time_;
    CopyStepHook step_;  // the destination's, told of the rename
    bool committed_ = false;
};

// The machine's own file system. Paths are operating-system paths (byte
// strings on POSIX: any name the kernel accepts works, UTF-8 or not); every
// FileInfo::path it reports is in the caller's plain form.
//
// Thread-safe: the only shared state is the pair of scan counters, which only
// walk_info writes (under scan_mutex_), so several workers may call any
// operation at once. The counters describe the most recent walk_info; read
// them after that walk has ended.
class LocalTransport : public BaseTransport {
public:
    // `root` is the endpoint's folder, when this transport serves one: no
    // write below it (a file opened for writing, a rename, a removal, a new
    // folder, times set, a move to the trash) passes through a link on the
    // way. The root itself may be a link the user chose, and so may folders
    // above it; paths elsewhere are written as they are. Each folder on the
    // way is opened from the one above without following a link, so a
    // folder swapped for a link after the scan is refused as well:
    // WrongTypeError "링크를 거쳐 쓰지 않습니다: <the link, relative to the
    // root> ('<its path>')".
    explicit LocalTransport(std::string label = "Local", std::string root = {});

    void connect() override {}
    void disconnect() noexcept override {}

    // Entries whose metadata cannot be read are left out; a directory that may
    // not be read gives an empty list; a missing one throws NotFoundError.
    // Links are described, not followed (is_symlink, is_directory false; size
    // 0 for a link to a directory); FIFOs, sockets and devices have
    // is_special set and size 0.
    std::vector<FileInfo> list_dir(const std::string& path) override;
    // Top-down; a missing top throws NotFoundError, directories below it that
    // cannot be opened are passed over. Only real
    // directories are subdirectories: links (to files, to directories or
    // dangling) and FIFOs, sockets and devices are listed among the file
    // names, as walk_info lists them, and are never followed or opened.
    void walk(const std::string& path, const WalkVisitor& visit) override;
    // As walk(), with one FileInfo per file, read without following links and
    // without opening anything:
    //  - a regular file: its size and modification time;
    //  - a symbolic link, whatever it points to (file, directory, nothing):
    //    is_symlink set, is_directory false, the link's own lstat size and
    //    modification time; a link to a directory is never a subdirectory;
    //  - a FIFO, socket or character/block device: is_special set, size 0.
    // Callers that copy content must pass over is_symlink and is_special
    // entries. Files whose metadata cannot be read are left out and counted
    // in scan_skipped_count().
    void walk_info(const std::string& path, const WalkVisitor& visit) override;
    // The entry itself, not what a final link points to; is_special and size
    // 0 for a FIFO, socket or device.
    FileInfo stat(const std::string& path) override;

    // Reading (read_file, open_binary for reading, checksum, and the source
    // side of copy_file) follows links but refuses anything that is not a
    // regular file or a directory with InvalidArgumentError
    // "[Errno 22] 일반 파일이 아닙니다: '<path>'" instead of blocking on a FIFO
    // or reading a device without end.
    std::string read_file(const std::string& path) override;
    void write_file(const std::string& path, std::string_view data) override;
    std::unique_ptr<Stream> open_binary(const std::string& path, OpenMode mode = OpenMode::Read) override;

    // Local destinations get a kernel-side copy (or a 1 MiB chunked one when
    // progress is wanted) that also carries permission bits and times; other
    // destinations get the generic streaming copy.
    void copy_file(const std::string& src, const std::string& dst, BaseTransport& dst_transport,
                   const ProgressFn& progress = {}) override;

    // The first half of a local-to-local safe transfer, on open descriptors
    // only: `src` is opened relative to its folder, its content copied into
    // `tmp_name` (a bare name, created afresh in `dst`'s folder, whose
    // missing levels are made), which gets the source's permission bits and
    // times before it is closed. `dst` itself is not touched until the
    // returned file is committed. Refuses FIFOs, sockets and devices as
    // reading does. Folders come from and stay in `dirs`. A file costs two
    // opens, the copy, fchmod, futimens, two closes and, at commit, one
    // rename. Throws after removing what it created.
    // `writer` is the destination's transport, whose root confines the
    // folders of `dst`; this one when null.
    LocalTempFile copy_to_temp(const std::string& src, const std::string& dst, const std::string& tmp_name,
                               LocalDirs& dirs, const ProgressFn& progress = {},
                               const LocalTransport* writer = nullptr);
    // The same through the common contract: `dst_transport` is any transport
    // whose local_write_side() answers (a wrapper around a local one too),
    // and the folders are held in `cache`, made here on first use.
    std::unique_ptr<PendingFile> copy_to_temp(const std::string& src, const std::string& dst,
                                              BaseTransport& dst_transport, const std::string& tmp_name,
                                              const ProgressFn& progress, std::unique_ptr<CopyCache>& cache,
                                              const CopyStepHook& source_step = {}) override;
    std::optional<LocalWriteSide> local_write_side() override { return LocalWriteSide{root_, {}}; }

    // POSIX rename: replaces an existing destination atomically.
    void rename(const std::string& src, const std::string& dst) override;
    // A file or link, or an empty directory; a non-empty directory throws.
    void remove(const std::string& path) override;
    // Missing levels above are always created; without `parents` an existing
    // directory throws ExistsError.
    void mkdir(const std::string& path, bool parents = true) override;
    // Follows links: a dangling link does not exist.
    bool exists(const std::string& path) override;
    std::string checksum(const std::string& path, std::string_view algorithm = "sha256") override;
    // Follows links; nanosecond precision where the file system has it.
    double get_modified_time(const std::string& path) override;
    // Sets both access and modification time.
    void set_modified_time(const std::string& path, double mtime) override;

    char separator() const noexcept override;
    bool is_remote() const noexcept override { return false; }
    EndpointType kind() const noexcept override { return EndpointType::LOCAL; }
    std::string label() const override { return label_; }

    std::int64_t scan_skipped_count() const override;
    std::vector<std::string> scan_skipped_samples() const override;
    TransportCapabilities capabilities() const noexcept override {
        return {.rename_replaces_atomically = true,
                .supports_trash = true,
                .local_files = true,
                .local_fast_copy = true};
    }
    // The desktop trash; false (after a logged warning) when it cannot take
    // the file. Never deletes permanently, never throws.
    bool delete_to_trash(const std::string& path) override;

    // How many skipped paths walk_info keeps as examples.
    static constexpr std::size_t MAX_SKIPPED_SAMPLES = 20;

private:
    void _walk(const std::string& top, bool with_info, const WalkVisitor& visit);
    void _note_skipped(const std::string& path);
    void _copy_local(const std::string& src, const std::string& dst, const LocalWriteSide& writer,
                     const ProgressFn& progress);
    LocalTempFile _copy_to_temp(const std::string& src, const std::string& dst, const std::string& tmp_name,
                                LocalDirs& dirs, const ProgressFn& progress, const std::string& dst_root,
                                const CopyStepHook& source_step, const CopyStepHook& dst_step);

    // Constant after construction.
    const std::string label_;
    const std::string root_;  // without trailing separators; "" when none

    // Guarded by scan_mutex_; written only by walk_info.
    mutable std::mutex scan_mutex_;
    std::int64_t scan_skipped_count_ = 0;
    std::vector<std::string> scan_skipped_samples_;
};

}  // namespace tw
