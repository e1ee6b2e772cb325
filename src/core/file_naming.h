#pragma once

// Name arithmetic shared by the version store, conflict copies and temporary
// files: the first two put a time stamp between a file's name and its
// extension, all must stay within the longest name a file system takes.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "models/datetime.h"
#include "utils/name_fit.h"
#include "utils/path_utils.h"

namespace tw::naming {

inline bool is_separator(char c) noexcept { return c == '/' || c == LOCAL_SEPARATOR; }

// (directory part, file name) of a relative path, split at its last separator;
// the directory part is "" for a file in the top folder.
inline std::pair<std::string_view, std::string_view> split_dir(std::string_view relative_path) noexcept {
    std::size_t cut = relative_path.size();
    while (cut > 0 && !is_separator(relative_path[cut - 1])) {
        --cut;
    }
    std::string_view dir = relative_path.substr(0, cut);
    while (!dir.empty() && is_separator(dir.back())) {
        dir.remove_suffix(1);
    }
    return {dir, relative_path.substr(cut)};
}

// (stem, extension) split before the last point. Points at the start of the
// name do not begin an extension, so ".bashrc" is all stem; "archive.tar.gz"
// gives ".gz".
inline std::pair<std::string_view, std::string_view> split_extension(std::string_view file_name) noexcept {
    std::size_t first = 0;
    while (first < file_name.size() && file_name[first] == '.') {
        ++first;
    }
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot < first) {
        return {file_name, {}};
    }
    return {file_name.substr(0, dot), file_name.substr(dot)};
}

// `path` with `suffix` appended to its last component, the component
// shortened by fit_name where the whole would pass MAX_NAME_BYTES: how
// temporary files are named beside the file they will replace.
inline std::string with_name_suffix(std::string_view path, std::string_view suffix) {
    std::size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1])) {
        --cut;
    }
    const std::string_view name = path.substr(cut);
    if (name.size() + suffix.size() <= MAX_NAME_BYTES) {
        return std::string(path).append(suffix);
    }
    return std::string(path.substr(0, cut)).append(fit_name(name, MAX_NAME_BYTES - suffix.size())).append(suffix);
}

// Local wall-clock time of `when` as "YYYYMMDD" + between + "HHMMSS".
inline std::string local_stamp(std::chrono::system_clock::time_point when, char between) {
    using namespace std::chrono;
    // "YYYY-MM-DDTHH:MM:SS" (no fraction, as the time is whole seconds).
    const std::string iso = format_local_iso(time_point_cast<microseconds>(floor<seconds>(when)));
    std::string out;
    out.reserve(15);
    out.append(iso, 0, 4).append(iso, 5, 2).append(iso, 8, 2);
    out += between;
    out.append(iso, 11, 2).append(iso, 14, 2).append(iso, 17, 2);
    return out;
}

}  // namespace tw::naming
