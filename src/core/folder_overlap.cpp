/*
 * Decides whether two local folders coincide or nest by resolving each to its absolute, weakly
 * canonical form and comparing the lists of path components. resolved_parts builds those lists,
 * starts_with tests one as a leading run of the other, and folder_overlap tries equality first,
 * then target under source, then source under target.
 */
#include "core/folder_overlap.h"

#include <filesystem>
#include <vector>

namespace tw {
namespace {

namespace fs = std::filesystem;

// The resolved components of `path`; empty when it cannot be resolved.
std::vector<std::string> resolved_parts(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return {};
    }
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) {
        return {};
    }
    std::vector<std::string> parts;
    for (const fs::path& part : resolved) {
        const std::string text = part.string();
        // A trailing separator gives an empty last component when iterated, so skipping empty and
        // "." parts makes "/a/b/" and "/a/b" compare equal.
        if (!text.empty() && text != ".") {
            parts.push_back(text);
        }
    }
    return parts;
}

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace

FolderOverlap folder_overlap(const std::string& source, const std::string& target, std::string* relative) {
    if (source.empty() || target.empty()) {
        return FolderOverlap::NONE;
    }
    const std::vector<std::string> s = resolved_parts(source);
    const std::vector<std::string> t = resolved_parts(target);
    if (s.empty() || t.empty()) {
        return FolderOverlap::NONE;
    }
    // Checked before the prefix tests, because starts_with also holds for equal lists and would
    // report TARGET_INSIDE_SOURCE.
    if (s == t) {
        return FolderOverlap::SAME;
    }
    if (starts_with(t, s)) {
        if (relative != nullptr) {
            relative->clear();
            // Joins the target's extra components: source parts [/, home, a] and target parts [/,
            // home, a, b, c] give "b/c".
            for (std::size_t i = s.size(); i < t.size(); ++i) {
                if (!relative->empty()) {
                    *relative += '/';
                }
                *relative += t[i];
            }
        }
        return FolderOverlap::TARGET_INSIDE_SOURCE;
    }
    if (starts_with(s, t)) {
        return FolderOverlap::SOURCE_INSIDE_TARGET;
    }
    return FolderOverlap::NONE;
}

}  // namespace tw
