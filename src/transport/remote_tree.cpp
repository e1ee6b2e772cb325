/*
 * Rebuilds a folder tree from flat lists of relative paths and replays it as a top-down walk.
 * add_file and add_dir both go through dir(), which creates missing ancestors and records each
 * folder's name in its parent's subdirs. walk visits the map's folders in key order and skips any
 * that lie below a name the visitor removed. is_safe_relative is the check callers apply to remote
 * names before adding them.
 */
#include "transport/remote_tree.h"

#include <algorithm>

namespace tw {

// Splits on '/' and rejects any empty, "." or ".." segment, so leading, trailing and doubled
// slashes fail too. Examples: "a/b.txt" passes; "/a", "a/", "a//b" and "a/../b" do not.
bool is_safe_relative(std::string_view relative) noexcept {
    if (relative.empty() || relative.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view segment =
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// Creates missing ancestors recursively before inserting the folder itself. Example: dir("a/b") on
// an empty tree creates "" with subdirs {a}, then "a" with subdirs {b}, then "a/b". std::map keeps
// references valid across later inserts.
RemoteTree::Dir& RemoteTree::dir(std::string_view relative) {
    auto it = dirs_.find(std::string(relative));
    if (it != dirs_.end()) {
        return it->second;
    }
    if (!relative.empty()) {
        const std::size_t slash = relative.rfind('/');
        const std::string_view parent = slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
        const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
        dir(parent).subdirs.emplace(name);
    }
    return dirs_[std::string(relative)];
}

// A path with no slash belongs to the top, "". walk later reads each file's relative_path() back
// as its name.
void RemoteTree::add_file(std::string_view relative, std::int64_t size, double modified_time) {
    const std::size_t slash = relative.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    dir(parent).files.emplace_back(relative, name, size, modified_time, false, false);
}

void RemoteTree::add_dir(std::string_view relative) {
    dir(relative);
}

void RemoteTree::walk(std::string_view base, bool with_info, const WalkVisitor& visit) const {
    std::set<std::string> pruned;
    // Tests the path itself and then each shorter prefix that ends before a '/'. Example: with "a"
    // pruned, "a/b/c" tests "a/b/c", then "a/b", then "a", and is skipped.
    auto is_pruned = [&](const std::string& relative) {
        for (std::size_t slash = relative.size(); slash != std::string::npos && slash > 0;
             slash = relative.rfind('/', slash - 1)) {
            if (pruned.count(relative.substr(0, slash)) != 0) {
                return true;
            }
        }
        return false;
    };
    // The top comes first even when nothing was listed, like a walk of an
    // empty folder.
    static const Dir EMPTY;
    auto top = dirs_.find("");
    std::vector<std::pair<std::string, const Dir*>> order;
    order.emplace_back("", top == dirs_.end() ? &EMPTY : &top->second);
    for (const auto& [relative, node] : dirs_) {
        if (!relative.empty()) {
            order.emplace_back(relative, &node);
        }
    }
    // std::map order puts every folder after its parent (a prefix sorts first).
    for (const auto& [relative, node] : order) {
        if (!relative.empty() && is_pruned(relative)) {
            continue;
        }
        WalkStep step;
        step.dir = child_path(base, relative);
        step.subdirs.assign(node->subdirs.begin(), node->subdirs.end());
        if (with_info) {
            step.files.reserve(node->files.size());
            for (const FileInfo& f : node->files) {
                FileInfo info(child_path(base, f.path()), f.relative_path(), f.size, f.modified_time);
                step.files.push_back(std::move(info));
            }
        } else {
            for (const FileInfo& f : node->files) {
                step.file_names.emplace_back(f.relative_path());
            }
        }
        // The offered names are copied before the visitor can edit step.subdirs; each name missing
        // afterwards is pruned together with everything below it.
        const std::vector<std::string> offered = step.subdirs;
        if (!visit(step)) {
            return;
        }
        for (const std::string& name : offered) {
            if (std::find(step.subdirs.begin(), step.subdirs.end(), name) == step.subdirs.end()) {
                pruned.insert(relative.empty() ? name : relative + "/" + name);
            }
        }
    }
}

}  // namespace tw
