#pragma once

// Making a file name fit the longest name a file system takes, for names we
// derive from a user's own (temporary files, versions, conflict copies, the
// trash), so that a file whose name is already as long as it can be is
// handled like any other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// The longest file name (one path component) the file systems we write to
// take: 255 bytes on Linux, 255 UTF-16 units on Windows (never fewer than
// the UTF-8 bytes of the same name).
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// `name` cut to at most max_bytes: unchanged when it fits, else its longest
// prefix that leaves room for "~" and eight hex digits of a hash of the whole
// name, so that two long names sharing a prefix still differ. The cut never
// splits a UTF-8 sequence. max_bytes must be at least 9.
inline std::string fit_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) {
        return std::string(name);
    }
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a: stable across runs and builds
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    constexpr std::size_t MARK = 9;  // "~" and eight hex digits
    std::size_t keep = max_bytes - MARK;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;  // name[keep] continues a character begun before the cut
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(name.substr(0, keep));
    out += '~';
    for (int shift = 28; shift >= 0; shift -= 4) {
        out += HEX[(hash >> shift) & 0xF];
    }
    return out;
}

}  // namespace tw
