#pragma once

// Size and speed texts for people, and the path rules that every transport
// shares (so the engine's path arithmetic never depends on which tree it drives).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tw {

// The local operating system's separator.
#ifdef _WIN32
inline constexpr char LOCAL_SEPARATOR = '\\';
#else
inline constexpr char LOCAL_SEPARATOR = '/';
#endif

// "0 B", "1023 B", "1 KB", "1.5 KB", … "1.0 PB": divided by 1024 until below
// 1024 (up to TB), whole numbers without a fraction, else one decimal; beyond
// TB always one decimal in PB.
std::string format_size(std::int64_t bytes);
// "0 B/s" for 0 or less, else format_size of the whole part plus "/s".
std::string format_speed(double bytes_per_second);

// Every "\" turned into "/".
std::string to_posix(std::string_view path);
// Remote paths: to_posix. Local paths: "." and ".." folded, duplicate
// separators dropped, separators made native (lexical only; no file access).
std::string normalize_path(std::string_view path, bool is_remote);

// The base without its trailing separators, then for each part one separator
// and the part without separators around it: "/" + "a" → "/a", "" + "a" → "/a",
// "/data/" + "x/" + "/y" → "/data/x/y".
std::string join_path_with(char separator, std::string_view base, std::initializer_list<std::string_view> parts);
// What follows base-without-trailing-separators plus one separator, or the
// path unchanged when it does not start with that prefix.
std::string relative_path_with(char separator, std::string_view path, std::string_view base);

// Paths of trees that separate with "/" (every remote tree). One rule for
// all of them: separators at the end name no component; the root ("/", or
// any run of separators alone) stays the root; "a//b" is left as written.

// Without the separators at its end: "/a/b/" → "/a/b", "///" → "/", "" → "".
std::string_view trim_trailing_separators(std::string_view path) noexcept;
// Without separators at either end, the form of a path below a tree's top:
// "/a/b/" → "a/b", "/" → "".
std::string_view trim_separators(std::string_view path) noexcept;
// The last component: "/a/b/" → "b", "a//b" → "b"; "" for "" and the root.
std::string_view base_name(std::string_view path) noexcept;
// All but the last component, without separators at its end: "/a/b/" →
// "/a", "/a" → "/", "a" → ""; the root is its own parent.
std::string_view parent_path(std::string_view path) noexcept;
// `relative` below `base`: "/a/" + "x" → "/a/x", "/" + "x" → "/x". An empty
// base gives `relative` alone (listings of a tree's top name their entries
// by relative path), an empty `relative` the base as written.
std::string child_path(std::string_view base, std::string_view relative);

inline std::string join_path(std::string_view base, std::initializer_list<std::string_view> parts,
                             char separator = LOCAL_SEPARATOR) {
    return join_path_with(separator, base, parts);
}
inline std::string relative_path(std::string_view path, std::string_view base, char separator = LOCAL_SEPARATOR) {
    return relative_path_with(separator, path, base);
}

}  // namespace tw
