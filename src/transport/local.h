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
    std::vector<FileInfo> list_dir(const std::string& path) override;
    // Top-down; links to directories are listed among the subdirectories but
    // never descended into; directories that cannot be opened are passed over.
    void walk(const std::string& path, const WalkVisitor& visit) override;
    // As walk(), with one lstat-style FileInfo per file. Files whose metadata
    // cannot be read are left out and counted in scan_skipped_count().
    void walk_info(const std::string& path, const WalkVisitor& visit) override;
    // The entry itself, not what a final link points to.
    FileInfo stat(const std::string& path) override;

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
