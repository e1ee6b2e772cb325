#pragma once

// Whether two local folders are one another or nest, judged on the paths the
// system resolves them to (links followed, "." and ".." gone), so that a link
// to the source used as a target is seen for what it is. A mirror whose
// target holds its source deletes the source's own files; a copy whose target
// lies in its source copies the target into itself on every run.

#include <string>

namespace tw {

enum class FolderOverlap { NONE, SAME, TARGET_INSIDE_SOURCE, SOURCE_INSIDE_TARGET };

// `relative` receives, for TARGET_INSIDE_SOURCE, the target's path below the
// source with "/" between components. Folders that do not exist yet are
// resolved as far as they exist. Never throws.
FolderOverlap folder_overlap(const std::string& source, const std::string& target, std::string* relative = nullptr);

}  // namespace tw
