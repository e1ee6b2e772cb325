#pragma once

// The records ReadDirectoryChangesW fills in, decoded as pure byte work so
// that the decoding is testable on every system. Each record is
// FILE_NOTIFY_INFORMATION: the offset of the next record (0 for the last),
// the action, the name's length in bytes, then the name in UTF-16LE relative
// to the watched folder with "\" between its parts. All numbers are 32-bit
// little-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tw::platform {

namespace notify_detail {

inline std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace notify_detail

// UTF-16LE bytes (an odd last byte is ignored) to UTF-8 with "\" turned into
// "/"; an unpaired surrogate becomes U+FFFD.
inline std::string windows_relative_name(std::string_view utf16le) {
    std::string out;
    const std::size_t units = utf16le.size() / 2;
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        return static_cast<unsigned char>(utf16le[2 * i]) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(utf16le[2 * i + 1])) << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        } else if (cp == '\\') {
            cp = '/';
        }
        notify_detail::append_utf8(out, cp);
    }
    return out;
}

// The changes in one filled buffer, in order. A record with an unknown
// action is skipped; one that runs past the end of the buffer ends the list.
inline std::vector<FolderChange> windows_folder_changes(std::string_view records) {
    constexpr std::size_t kHeader = 12;
    std::vector<FolderChange> changes;
    std::size_t at = 0;
    while (at + kHeader <= records.size()) {
        const std::uint32_t next = notify_detail::read_u32(records, at);
        const std::uint32_t action = notify_detail::read_u32(records, at + 4);
        const std::uint32_t name_bytes = notify_detail::read_u32(records, at + 8);
        if (name_bytes > records.size() - at - kHeader) {
            break;
        }
        FolderChange change;
        bool known = true;
        switch (action) {
            case 1: change.kind = FolderChange::Kind::Created; break;   // FILE_ACTION_ADDED
            case 2: change.kind = FolderChange::Kind::Deleted; break;   // FILE_ACTION_REMOVED
            case 3: change.kind = FolderChange::Kind::Modified; break;  // FILE_ACTION_MODIFIED
            case 4: change.kind = FolderChange::Kind::MovedOut; break;  // FILE_ACTION_RENAMED_OLD_NAME
            case 5: change.kind = FolderChange::Kind::MovedIn; break;   // FILE_ACTION_RENAMED_NEW_NAME
            default: known = false; break;
        }
        if (known && name_bytes > 0) {
            change.relative_path = windows_relative_name(records.substr(at + kHeader, name_bytes));
            changes.push_back(std::move(change));
        }
        if (next == 0) {
            break;
        }
        at += next;
    }
    return changes;
}

}  // namespace tw::platform
