#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Metadata of one file or directory as a transport reports it.
//
// A scan holds one of these per file, for trees of a million files, so the
// layout is deliberately compact (48 bytes plus one heap block): `path` and
// `relative_path` share a single allocation, and the fields that only some
// transports fill (checksum, POSIX permissions, owner, group) live in an
// optional side record that costs one pointer when absent. The text block is
// never changed once written, so copies share it (a plan copies every file it
// acts on): a copy costs a reference count, not an allocation.
// A value type: copyable, movable; one object is not thread-safe, but copies
// of one record may live and die on different threads.
class FileInfo {
public:
    FileInfo() = default;
    FileInfo(std::string_view path, std::string_view relative_path, std::int64_t size = 0,
             double modified_time = 0.0, bool is_directory = false, bool is_symlink = false);
    FileInfo(const FileInfo& other);
    FileInfo& operator=(const FileInfo& other);
    // A moved-from record is empty (both paths ""), not dangling.
    FileInfo(FileInfo&& other) noexcept;
    FileInfo& operator=(FileInfo&& other) noexcept;
    ~FileInfo() { release(); }

    // Full path in the notation of the transport that produced the record.
    std::string_view path() const noexcept { return {chars(), path_len_}; }
    // Relative to the scanned base; the engine rewrites it after a walk.
    std::string_view relative_path() const noexcept {
        const std::uint32_t n = rel_len_ & ~REL_IS_SUFFIX;
        return {chars() + ((rel_len_ & REL_IS_SUFFIX) != 0 ? path_len_ - n : path_len_), n};
    }
    void set_path(std::string_view path);
    void set_relative_path(std::string_view relative_path);

    std::int64_t size = 0;
    double modified_time = 0.0;  // seconds since the Unix epoch; 0 = unknown
    bool is_directory = false;
    bool is_symlink = false;
    // Neither a regular file, a directory nor a link: a FIFO, socket or
    // device. Such an entry has no content to copy (opening a FIFO would
    // block), so scans report it with size 0 and callers never open it.
    bool is_special = false;

    const std::optional<std::string>& checksum() const noexcept;
    const std::optional<std::uint32_t>& permissions() const noexcept;
    const std::optional<std::string>& owner() const noexcept;
    const std::optional<std::string>& group() const noexcept;
    void set_checksum(std::optional<std::string> value);
    void set_permissions(std::optional<std::uint32_t> value);
    void set_owner(std::optional<std::string> value);
    void set_group(std::optional<std::string> value);

    // "-" for a directory, else the size in B/KB/MB/GB/TB/PB.
    std::string display_size() const;
    // Lower-cased ".ext" of the last path component, or "".
    std::string extension() const;
    // The last component of relative_path, whichever separator it uses.
    std::string_view filename() const noexcept;

    // Heap bytes owned beyond sizeof(FileInfo); used to measure scan memory.
    std::size_t heap_bytes() const noexcept;

private:
    struct Extra {
        std::optional<std::string> checksum;
        std::optional<std::uint32_t> permissions;
        std::optional<std::string> owner;
        std::optional<std::string> group;
    };

    // The shared text: a count of holders, then the bytes.
    struct Text {
        std::atomic<std::uint32_t> holders;
    };

    void assign_text(std::string_view path, std::string_view relative_path);
    void release() noexcept;
    const char* chars() const noexcept { return text_ != nullptr ? reinterpret_cast<const char*>(text_ + 1) : nullptr; }
    Extra& extra();

    // The relative path is nearly always the tail of the path (a walk's entry
    // name, the engine's path below the scanned root); then the block holds the
    // path alone and the top bit of rel_len_ says the relative path is its tail.
    static constexpr std::uint32_t REL_IS_SUFFIX = 1u << 31;

    Text* text_ = nullptr;  // path bytes, then relative_path bytes unless it is the path's tail
    std::uint32_t path_len_ = 0;
    std::uint32_t rel_len_ = 0;  // length, plus REL_IS_SUFFIX when shared
    std::unique_ptr<Extra> extra_;
};

}  // namespace tw
