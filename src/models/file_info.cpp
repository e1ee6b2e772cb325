/*
 * Implements FileInfo's compact storage. Both paths live in one reference-counted Text block, a
 * header followed by the raw bytes. Copies share that block, and whichever holder drops the count
 * to zero frees it in release. assign_text is the only place a block is built, and every path
 * change goes through it except the in-place suffix shortcut in set_relative_path. Optional
 * metadata sits in a lazily allocated Extra record. Without it, the getters fall back to shared
 * empty optionals. heap_bytes adds up both parts for memory accounting.
 */
#include "models/file_info.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "utils/errors.h"
#include "utils/path_utils.h"

namespace tw {

#if defined(__x86_64__)
static_assert(sizeof(FileInfo) == 48, "FileInfo is held once per scanned file; keep it at 48 bytes");
#endif

namespace {

// Heap bytes of a string beyond the object itself (0 while it fits the
// small-string buffer inside the object).
std::size_t string_heap(const std::string& s) noexcept {
    // Detects the small-string case by address: when data() points inside the string object itself
    // there is no heap block; otherwise it counts the capacity plus the terminating byte.
    const auto* begin = reinterpret_cast<const char*>(&s);
    const bool inline_buffer = s.data() >= begin && s.data() < begin + sizeof(std::string);
    return inline_buffer ? 0 : s.capacity() + 1;
}

std::size_t string_heap(const std::optional<std::string>& s) noexcept {
    return s ? string_heap(*s) : 0;
}

}  // namespace

FileInfo::FileInfo(std::string_view path, std::string_view relative_path, std::int64_t size_,
                   double modified_time_, bool is_directory_, bool is_symlink_)
    : size(size_), modified_time(modified_time_), is_directory(is_directory_), is_symlink(is_symlink_) {
    assign_text(path, relative_path);
}

FileInfo::FileInfo(const FileInfo& other)
    : size(other.size),
      modified_time(other.modified_time),
      is_directory(other.is_directory),
      is_symlink(other.is_symlink),
      is_special(other.is_special),
      text_(other.text_),
      path_len_(other.path_len_),
      rel_len_(other.rel_len_) {
    // A copy joins the same block; relaxed ordering suffices for the increment because the source
    // already holds a reference that keeps the block alive.
    if (text_ != nullptr) {
        text_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    // The side record is not shared: each copy gets its own Extra.
    if (other.extra_) {
        extra_ = std::make_unique<Extra>(*other.extra_);
    }
}

FileInfo& FileInfo::operator=(const FileInfo& other) {
    if (this != &other) {
        // Copying into a temporary first means a throwing Extra allocation leaves *this unchanged;
        // the move then takes over the result.
        FileInfo copy(other);
        *this = std::move(copy);
    }
    return *this;
}

FileInfo::FileInfo(FileInfo&& other) noexcept
    : size(other.size),
      modified_time(other.modified_time),
      is_directory(other.is_directory),
      is_symlink(other.is_symlink),
      is_special(other.is_special),
      text_(std::exchange(other.text_, nullptr)),
      path_len_(std::exchange(other.path_len_, 0)),
      rel_len_(std::exchange(other.rel_len_, 0)),
      extra_(std::move(other.extra_)) {}

FileInfo& FileInfo::operator=(FileInfo&& other) noexcept {
    if (this != &other) {
        size = other.size;
        modified_time = other.modified_time;
        is_directory = other.is_directory;
        is_symlink = other.is_symlink;
        is_special = other.is_special;
        // Drops this object's reference to its old block before taking over the other's pointer.
        release();
        text_ = std::exchange(other.text_, nullptr);
        path_len_ = std::exchange(other.path_len_, 0);
        rel_len_ = std::exchange(other.rel_len_, 0);
        extra_ = std::move(other.extra_);
    }
    return *this;
}

void FileInfo::assign_text(std::string_view path, std::string_view relative_path) {
    // Both lengths must fit in 31 bits because the top bit of rel_len_ is the suffix flag.
    constexpr std::size_t limit = REL_IS_SUFFIX - 1;
    if (path.size() > limit || relative_path.size() > limit) {
        throw InvalidArgumentError("FileInfo: path too long");
    }
    // Example: path "/data/a/b.txt" and relative path "a/b.txt" share storage, so the block holds
    // 13 bytes and rel_len_ is 7 with the flag set; relative_path() then starts at 13 - 7 = 6. An
    // empty relative path is always a suffix.
    const bool shared = path.ends_with(relative_path);
    const std::size_t total = path.size() + (shared ? 0 : relative_path.size());
    // Built before the old block is released: the arguments may point into it.
    Text* block = nullptr;
    // With both strings empty no block is allocated and text_ stays null, which path() and
    // relative_path() read as empty views.
    if (total > 0) {
        // One raw allocation holds the Text header with a count of 1, followed directly by the
        // bytes that chars() finds at block + 1.
        block = new (::operator new(sizeof(Text) + total)) Text{{1}};
        char* bytes = reinterpret_cast<char*>(block + 1);
        std::memcpy(bytes, path.data(), path.size());
        if (!shared) {
            std::memcpy(bytes + path.size(), relative_path.data(), relative_path.size());
        }
    }
    release();
    text_ = block;
    path_len_ = static_cast<std::uint32_t>(path.size());
    rel_len_ = static_cast<std::uint32_t>(relative_path.size()) | (shared ? REL_IS_SUFFIX : 0u);
}

void FileInfo::release() noexcept {
    // acq_rel lets the last holder see every other holder's accesses before destruction; only the
    // call that takes the count from 1 to 0 frees the block.
    if (text_ != nullptr && text_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        text_->~Text();
        ::operator delete(text_);
    }
    text_ = nullptr;
}

// relative_path() here is a view into the block about to be replaced, which assign_text copies out
// before releasing it.
void FileInfo::set_path(std::string_view path) { assign_text(path, relative_path()); }

void FileInfo::set_relative_path(std::string_view relative_path) {
    // The engine rewrites every scanned record's relative path; when the new
    // one is also the path's tail, that costs no allocation.
    if ((rel_len_ & REL_IS_SUFFIX) != 0 && relative_path.size() < REL_IS_SUFFIX && path().ends_with(relative_path)) {
        rel_len_ = static_cast<std::uint32_t>(relative_path.size()) | REL_IS_SUFFIX;
        return;
    }
    assign_text(path(), relative_path);
}

FileInfo::Extra& FileInfo::extra() {
    if (!extra_) {
        extra_ = std::make_unique<Extra>();
    }
    return *extra_;
}

namespace {
const std::optional<std::string> no_text;
const std::optional<std::uint32_t> no_number;
}  // namespace

// Without an Extra the getters return references to namespace-level empty optionals, so the
// returned reference never dangles.
const std::optional<std::string>& FileInfo::checksum() const noexcept { return extra_ ? extra_->checksum : no_text; }
const std::optional<std::uint32_t>& FileInfo::permissions() const noexcept {
    return extra_ ? extra_->permissions : no_number;
}
const std::optional<std::string>& FileInfo::owner() const noexcept { return extra_ ? extra_->owner : no_text; }
const std::optional<std::string>& FileInfo::group() const noexcept { return extra_ ? extra_->group : no_text; }

// Setting a field to null must not allocate the side record just to hold "absent".
void FileInfo::set_checksum(std::optional<std::string> value) {
    if (value || extra_) extra().checksum = std::move(value);
}
void FileInfo::set_permissions(std::optional<std::uint32_t> value) {
    if (value || extra_) extra().permissions = value;
}
void FileInfo::set_owner(std::optional<std::string> value) {
    if (value || extra_) extra().owner = std::move(value);
}
void FileInfo::set_group(std::optional<std::string> value) {
    if (value || extra_) extra().group = std::move(value);
}

std::string FileInfo::display_size() const {
    if (is_directory) {
        return "-";
    }
    return format_size(size);
}

std::string FileInfo::extension() const {
    const std::string_view name = filename();
    // rfind takes the last dot: "photo.tar.GZ" gives ".gz", "README" gives "", and ".bashrc" gives
    // the whole name.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    std::string result(name.substr(dot));
    // ASCII folding only: extensions are compared against user lists such as
    // ".jpg", and byte-wise folding never breaks a multi-byte UTF-8 sequence.
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return result;
}

std::string_view FileInfo::filename() const noexcept {
    const std::string_view rel = relative_path();
    // Both separators count, so "a\b/c.txt" and "a/b\c.txt" both give "c.txt".
    const std::size_t cut = rel.find_last_of("/\\");
    return cut == std::string_view::npos ? rel : rel.substr(cut + 1);
}

std::size_t FileInfo::heap_bytes() const noexcept {
    // Counts the path bytes and, only when stored separately, the relative path bytes; the Text
    // header is not included.
    std::size_t bytes = text_ != nullptr ? std::size_t{path_len_} + ((rel_len_ & REL_IS_SUFFIX) != 0 ? 0 : rel_len_) : 0;
    if (extra_) {
        bytes += sizeof(Extra) + string_heap(extra_->checksum) + string_heap(extra_->owner) +
                 string_heap(extra_->group);
    }
    return bytes;
}

}  // namespace tw
