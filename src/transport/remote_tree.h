#pragma once

// Shared by the transports whose listings arrive as one flat list of paths
// (S3 keys, rclone's recursive lsjson): checking remote names, and turning the
// list back into the top-down walk the contract promises.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base_transport.h"
#include "utils/path_utils.h"

namespace tw {

// Whether `relative` ("/"-separated) is safe to use below a scanned folder:
// no empty, "." or ".." segment and no NUL, so it can never name a place
// outside that folder. Remote names are outside input.
bool is_safe_relative(std::string_view relative) noexcept;

// A directory tree gathered from a flat listing. Not thread-safe; one walk.
class RemoteTree {
public:
    // A file at `relative` (checked with is_safe_relative beforehand); its
    // folders are added as well.
    void add_file(std::string_view relative, std::int64_t size, double modified_time);
    void add_dir(std::string_view relative);

    // Yields the top (`base`) and then every folder, parents first, with
    // paths as child_path(base, ...). Names the visitor removes from `subdirs`
    // are not descended into; a visitor returning false ends the walk.
    void walk(std::string_view base, bool with_info, const WalkVisitor& visit) const;

private:
    struct Dir {
        std::set<std::string> subdirs;
        std::vector<FileInfo> files;  // path = relative path below the top, for now
    };
    Dir& dir(std::string_view relative);

    std::map<std::string, Dir> dirs_;  // by relative path; "" is the top
};

}  // namespace tw
