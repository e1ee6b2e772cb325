/*
 * Turns a Windows path into its "\\?\" long form by pure string work. Slashes become backslashes,
 * a relative path is joined to `cwd`, and "." and ".." parts are folded without climbing above the
 * drive or share root. The result gets "\\?\" in front, or "\\?\UNC\" in place of the two leading
 * backslashes of a UNC path.
 */
#include "platform/platform.h"

#include <vector>

namespace tw::platform {
namespace {

constexpr std::string_view kLongPrefix = "\\\\?\\";
constexpr std::string_view kUncLongPrefix = "\\\\?\\UNC\\";

bool is_drive_letter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string backslashed(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
    return out;
}

}  // namespace

std::string windows_long_path(std::string_view path, std::string_view cwd) {
    // A path already in that form is returned as it is.
    if (path.starts_with(kLongPrefix)) {
        return std::string(path);
    }
    std::string p = backslashed(path);
    const std::string base = backslashed(cwd);

    // Make the path absolute the way Windows does: "\x" takes the current
    // drive, "x" and "C:x" (same drive) take the current directory.
    const bool unc = p.starts_with("\\\\");
    const bool drive_absolute = p.size() >= 3 && is_drive_letter(p[0]) && p[1] == ':' && p[2] == '\\';
    if (!unc && !drive_absolute) {
        if (p.starts_with("\\")) {
            // Takes the drive from the first two characters of cwd: with cwd "C:\work", "\x"
            // becomes "C:\x".
            p = base.substr(0, 2) + p;
        } else if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') {
            // With cwd "C:\work", "C:x" becomes "C:\work\x".
            p = base + "\\" + p.substr(2);
        } else {
            p = base + "\\" + p;
        }
    }

    // Split off the root that ".." may never climb above: "C:" or "\\server\share".
    std::string root;
    std::string_view rest;
    if (p.starts_with("\\\\")) {
        std::size_t server_end = p.find('\\', 2);
        std::size_t share_end = server_end == std::string::npos ? std::string::npos : p.find('\\', server_end + 1);
        // For "\\srv\share\a\..\b" the root is "\\srv\share" and the rest "\a\..\b"; without a
        // backslash after the share the whole path is the root.
        root = p.substr(0, share_end);
        rest = share_end == std::string::npos ? std::string_view{} : std::string_view(p).substr(share_end);
    } else {
        root = p.substr(0, 2);
        rest = std::string_view(p).substr(2);
    }

    // The parts are views into p, so p must stay unchanged until they have been joined.
    std::vector<std::string_view> parts;
    while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of('\\');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        std::size_t end = rest.find('\\');
        std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (part == ".") {
            continue;
        }
        // A ".." at the root is dropped: "C:\..\x" folds to "C:\x".
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }

    std::string folded = root;
    // With no parts left, a backslash is still added, so "C:" ends as "C:\", the drive's root.
    if (parts.empty()) {
        folded += '\\';
    }
    for (std::string_view part : parts) {
        folded += '\\';
        folded += part;
    }
    if (folded.starts_with("\\\\")) {
        // "\\srv\share\b" becomes "\\?\UNC\srv\share\b".
        return std::string(kUncLongPrefix) + folded.substr(2);
    }
    return std::string(kLongPrefix) + folded;
}

}  // namespace tw::platform
