#pragma once

// The rclone transport's readers of `rclone lsjson` output (outside input: a
// remote's names come through it as they are), kept apart from the transport
// so that they can be exercised on their own. Each throws IoError for output
// that is not JSON.

#include <string>

#include "models/file_info.h"
#include "transport/remote_tree.h"

namespace tw::detail {

// The entries of `lsjson` for the folder `path`; unsafe names are logged and
// left out.
std::vector<FileInfo> parse_lsjson_dir(const std::string& output, const std::string& path);

// Adds the entries of `lsjson -R` to `tree`; an entry whose path is unsafe
// or does not end in its name is logged and left out.
void parse_lsjson_tree(const std::string& output, RemoteTree& tree);

// The entry of `lsjson --stat` for `path`; NotFoundError for empty output or
// an empty list.
FileInfo parse_lsjson_stat(const std::string& output, const std::string& path);

}  // namespace tw::detail
