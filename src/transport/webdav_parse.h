#pragma once

// The WebDAV transport's reader of PROPFIND answers (outside input), kept
// apart from the transport so that it can be exercised on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::detail {

struct WebDavEntry {
    std::string relative;  // decoded, below the transport's address, no "/" at either end
    bool folder = false;
    std::int64_t size = 0;
    double modified_time = 0.0;
};

// The entries of a PROPFIND multistatus `body` answering a request for `path`,
// for a transport whose address has the path `base_path` (decoded, no
// trailing "/"). Entries whose href lies outside that address are logged and
// left out; the entry of `path` itself comes first. Throws IoError for a body
// that is not XML.
std::vector<WebDavEntry> parse_propfind(std::string_view body, std::string_view base_path, const std::string& path);

// The name of `entry` when it lies directly in the folder `folder` (both
// relative to the transport's address); nullopt for the folder itself, and
// with `unsafe` set for anything that does not belong there.
std::optional<std::string> webdav_child_name(const std::string& folder, const std::string& entry, bool& unsafe);

}  // namespace tw::detail
