#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "transport/base_transport.h"

namespace tw {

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
    explicit LocalTransport(std::string label = "Local");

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

    // POSIX rename: replaces an existing destination atomically.
    void rename(const std::string& src, const std::string& dst) override;
    bool rename_replaces_atomically() const noexcept override { return true; }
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
    bool supports_trash() const noexcept override { return true; }
    // The desktop trash; false (after a logged warning) when it cannot take
    // the file. Never deletes permanently, never throws.
    bool delete_to_trash(const std::string& path) override;

    // How many skipped paths walk_info keeps as examples.
    static constexpr std::size_t MAX_SKIPPED_SAMPLES = 20;

private:
    void _walk(const std::string& top, bool with_info, const WalkVisitor& visit);
    void _note_skipped(const std::string& path);
    void _copy_local(const std::string& src, const std::string& dst, const ProgressFn& progress);

    // Constant after construction.
    const std::string label_;

    // Guarded by scan_mutex_; written only by walk_info.
    mutable std::mutex scan_mutex_;
    std::int64_t scan_skipped_count_ = 0;
    std::vector<std::string> scan_skipped_samples_;
};

}  // namespace tw
