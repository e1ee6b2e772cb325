/*
 * Produces size and speed texts for people, plus path string arithmetic, all without touching the
 * file system. normalize_path folds local paths with std::filesystem's lexical rules. The join and
 * relative helpers take the separator as an argument, and the rest work on "/" paths only.
 */
#include "utils/path_utils.h"

#include <filesystem>

#include <fmt/format.h>

namespace tw {

std::string format_size(std::int64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    for (const char* unit : kUnits) {
        // Worked examples: 2048 → 2.0 → "2 KB"; 1536 → 1.5 → "1.5 KB". A negative size is already
        // below 1024, so -5 gives "-5 B".
        if (value < 1024.0) {
            if (value == static_cast<double>(static_cast<std::int64_t>(value))) {
                return fmt::format("{} {}", static_cast<std::int64_t>(value), unit);
            }
            return fmt::format("{:.1f} {}", value, unit);
        }
        value /= 1024.0;
    }
    // After the division past TB the value is in PB: 2^50 gives "1.0 PB".
    return fmt::format("{:.1f} PB", value);
}

std::string format_speed(double bytes_per_second) {
    // Written as a negated comparison so that NaN also gives "0 B/s".
    if (!(bytes_per_second > 0.0)) {
        return "0 B/s";
    }
    // The fraction is dropped before formatting: 1536.9 → 1536 → "1.5 KB/s".
    return format_size(static_cast<std::int64_t>(bytes_per_second)) + "/s";
}

std::string to_posix(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

std::string normalize_path(std::string_view path, bool is_remote) {
    if (is_remote) {
        return to_posix(path);
    }
    if (path.empty()) {
        return ".";
    }
    // Worked example: "a/./b/../c/" folds to "a/c/", and the loop below trims it to "a/c".
    // make_preferred turns "/" into "\" only where that is the native separator.
    std::string folded = std::filesystem::path(path).lexically_normal().make_preferred().string();
    // lexically_normal keeps a trailing separator ("a/b/" stays "a/b/"); a
    // normalised folder path does not end in one unless it is the root.
    while (folded.size() > 1 && folded.back() == LOCAL_SEPARATOR) {
        folded.pop_back();
    }
    return folded;
}

std::string join_path_with(char separator, std::string_view base, std::initializer_list<std::string_view> parts) {
    std::string out(base);
    while (!out.empty() && out.back() == separator) {
        out.pop_back();
    }
    for (std::string_view part : parts) {
        const std::size_t first = part.find_first_not_of(separator);
        const std::size_t last = part.find_last_not_of(separator);
        out += separator;
        // A part made only of separators still adds one separator: "/a" + "//" gives "/a/".
        if (first != std::string_view::npos) {
            out.append(part.substr(first, last - first + 1));
        }
    }
    return out;
}

std::string_view trim_trailing_separators(std::string_view path) noexcept {
    // size > 1 keeps a lone "/" so the root stays the root.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

std::string_view trim_separators(std::string_view path) noexcept {
    const std::size_t first = path.find_first_not_of('/');
    if (first == std::string_view::npos) {
        return {};
    }
    return path.substr(first, path.find_last_not_of('/') - first + 1);
}

std::string_view base_name(std::string_view path) noexcept {
    path = trim_trailing_separators(path);
    if (path == "/") {
        return {};
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_path(std::string_view path) noexcept {
    path = trim_trailing_separators(path);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    // A slash at index 0 means the parent is the root: "/a" → "/". The second trim folds doubled
    // separators: "a//b" → "a/" → "a".
    return trim_trailing_separators(path.substr(0, slash == 0 ? 1 : slash));
}

std::string child_path(std::string_view base, std::string_view relative) {
    if (base.empty()) {
        return std::string(relative);
    }
    if (relative.empty()) {
        return std::string(base);
    }
    std::string out(trim_trailing_separators(base));
    // base is non-empty here, and after trimming it ends in "/" only when it is the root, so "/" +
    // "x" gives "/x" rather than "//x".
    if (out.back() != '/') {
        out += '/';
    }
    out.append(relative);
    return out;
}

std::string relative_path_with(char separator, std::string_view path, std::string_view base) {
    std::size_t end = base.size();
    while (end > 0 && base[end - 1] == separator) {
        --end;
    }
    // The prefix ends in one separator so that base "/data" does not match "/database/x". A path
    // equal to base does not match either and comes back unchanged.
    const std::string prefix = std::string(base.substr(0, end)) + separator;
    if (path.starts_with(prefix)) {
        return std::string(path.substr(prefix.size()));
    }
    return std::string(path);
}

}  // namespace tw
