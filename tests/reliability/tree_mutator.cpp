#include "tree_mutator.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace tw::reliability {

namespace fs = std::filesystem;

TreeMutator::TreeMutator(fs::path source, std::uint32_t seed) : source_(std::move(source)), rng_(seed) {}

std::string TreeMutator::new_name(bool for_file) {
    const std::string n = std::to_string(counter_++);
    switch (pick(11)) {
        case 0: return "f" + n;
        case 1: return "with space " + n;
        case 2: return "it's \"quoted\" " + n;
        case 3: return "line\nbreak " + n;
        case 4: return "한글 파일 " + n;
        case 5: return std::string("raw\xff\xfe bytes ") + n;  // not UTF-8
        case 6: {
            const std::size_t longest = for_file ? kLongestFileName : 255;
            std::string name = "long " + n + " ";
            while (name.size() + 3 <= longest && chance(0.5)) {
                name += "긴";
            }
            name.resize(longest, 'L');
            return name;
        }
        case 7: return ".hidden " + n;
        case 8: return " lead and trail " + n + " ";
        case 9: return "-dash " + n + ".txt";
        default: return "plain" + n + ".dat";
    }
}

std::string TreeMutator::random_content() {
    const std::size_t roll = pick(100);
    const std::size_t size = roll < 10   ? 0
                             : roll < 70 ? pick(2000)
                             : roll < 95 ? 2000 + pick(62000)
                                         : 64000 + pick(240000);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(pick(256));
    }
    return bytes;
}

std::uint32_t TreeMutator::random_mode() {
    static constexpr std::uint32_t kModes[] = {0644, 0600, 0640, 0664, 0755, 0700, 0444};
    return kModes[pick(std::size(kModes))];
}

std::int64_t TreeMutator::random_time() { return 1500000000 + static_cast<std::int64_t>(pick(200000000)); }

// At least 2 s away, so that every comparison of times tells the files apart.
std::int64_t TreeMutator::time_shift() {
    const auto magnitude = static_cast<std::int64_t>(2 + pick(1000000));
    return chance(0.5) ? magnitude : -magnitude;
}

std::vector<std::string> TreeMutator::files(const Tree& tree) const {
    std::vector<std::string> out;
    for (const auto& [rel, e] : tree) {
        if (e.kind == Kind::File) {
            out.push_back(rel);
        }
    }
    return out;
}

std::vector<std::string> TreeMutator::dirs(const Tree& tree, bool with_root) const {
    std::vector<std::string> out;
    if (with_root) {
        out.emplace_back();
    }
    for (const auto& [rel, e] : tree) {
        // Deep folders take no further nesting: paths stay below PATH_MAX.
        if (e.kind == Kind::Dir && rel.size() < 2400) {
            out.push_back(rel);
        }
    }
    return out;
}

void TreeMutator::note(const std::string& what, const std::string& rel, const std::string& extra) {
    changes_.push_back(what + " " + printable(rel) + (extra.empty() ? "" : " " + extra));
}

void TreeMutator::new_file(const std::string& rel) {
    const std::string content = random_content();
    write_file(source_ / rel, content, random_mode(), random_time(), random_nsec());
    note("new file", rel, fmt::format("({} bytes)", content.size()));
}

void TreeMutator::build_initial() {
    changes_.clear();
    fs::create_directories(source_);
    std::vector<std::string> folders{""};
    for (int i = 0; i < 4; ++i) {
        const std::string d = child(folders[pick(folders.size())], new_name(false));
        fs::create_directories(source_ / d);
        note("new folder", d);
        folders.push_back(d);
    }
    for (int i = 0; i < 14; ++i) {
        new_file(child(folders[pick(folders.size())], new_name(true)));
    }
    std::string deep;
    for (int level = 0; level < 40; ++level) {
        deep = child(deep, fmt::format("deep level {:02}", level));
    }
    new_file(child(deep, new_name(true)));
}

void TreeMutator::mutate(const std::vector<fs::path>& targets) {
    changes_.clear();
    const std::size_t count = 1 + pick(5);
    for (std::size_t i = 0; i < count; ++i) {
        one_change(targets);
    }
}

void TreeMutator::one_change(const std::vector<fs::path>& targets) {
    const Tree tree = snapshot(source_);
    const std::vector<std::string> all_files = files(tree);
    const std::vector<std::string> all_dirs = dirs(tree, true);
    const std::vector<std::string> real_dirs = dirs(tree, false);
    const std::string any_file = all_files.empty() ? std::string() : all_files[pick(all_files.size())];
    const std::string any_dir = all_dirs[pick(all_dirs.size())];

    switch (pick(15)) {
        case 0:
        case 1:
        case 2: {  // new file, sometimes in a new folder
            std::string dir = any_dir;
            if (chance(0.3)) {
                dir = child(dir, new_name(false));
            }
            new_file(child(dir, new_name(true)));
            return;
        }
        case 3:
        case 4: {  // changed content and time
            if (any_file.empty()) {
                break;
            }
            const Entry& old = tree.at(any_file);
            const std::string content = random_content();
            write_file(source_ / any_file, content, old.mode, old.mtime_sec + time_shift(), random_nsec());
            note("changed", any_file, fmt::format("({} -> {} bytes)", old.size, content.size()));
            return;
        }
        case 5: {  // same size, same time, other bytes: a quick comparison cannot see it
            if (any_file.empty() || tree.at(any_file).size == 0) {
                break;
            }
            const Entry& old = tree.at(any_file);
            std::string content = old.content;
            content[pick(content.size())] ^= static_cast<char>(1 + pick(255));
            write_file(source_ / any_file, content, old.mode, old.mtime_sec, old.mtime_nsec);
            note("same size and time, other bytes", any_file);
            return;
        }
        case 6: {
            if (any_file.empty()) {
                break;
            }
            fs::remove(source_ / any_file);
            note("deleted", any_file);
            return;
        }
        case 7: {  // renamed file or folder, to another place
            const bool folder = chance(0.4) && !real_dirs.empty();
            const std::string from = folder ? real_dirs[pick(real_dirs.size())] : any_file;
            if (from.empty()) {
                break;
            }
            std::string into = any_dir;
            if (into == from || into.starts_with(from + "/")) {
                into.clear();
            }
            const std::string to = child(into, new_name(!folder));
            fs::rename(source_ / from, source_ / to);
            note("renamed", from, "-> " + printable(to));
            return;
        }
        case 8: {  // a file becomes a folder of the same name
            if (any_file.empty()) {
                break;
            }
            fs::remove(source_ / any_file);
            fs::create_directory(source_ / any_file);
            new_file(child(any_file, new_name(true)));
            note("file became folder", any_file);
            return;
        }
        case 9: {  // a folder becomes a file of the same name
            if (real_dirs.empty()) {
                break;
            }
            const std::string d = real_dirs[pick(real_dirs.size())];
            if (fs::path(d).filename().string().size() > kLongestFileName) {
                break;  // a file may not have that long a name yet
            }
            fs::remove_all(source_ / d);
            new_file(d);
            note("folder became file", d);
            return;
        }
        case 10: {
            const std::string d = child(any_dir, new_name(false));
            fs::create_directories(source_ / d);
            note("empty folder", d);
            return;
        }
        case 11: {  // permissions only
            if (any_file.empty()) {
                break;
            }
            const std::uint32_t mode = random_mode();
            ::chmod((source_ / any_file).c_str(), mode);
            note("permissions only", any_file, fmt::format("{:o} -> {:o}", tree.at(any_file).mode, mode));
            return;
        }
        case 12: {  // permissions with new content
            if (any_file.empty()) {
                break;
            }
            const Entry& old = tree.at(any_file);
            const std::uint32_t mode = random_mode();
            write_file(source_ / any_file, random_content(), mode, old.mtime_sec + time_shift(), random_nsec());
            note("changed with permissions", any_file, fmt::format("{:o} -> {:o}", old.mode, mode));
            return;
        }
        case 13: {  // time only
            if (any_file.empty()) {
                break;
            }
            const Entry& old = tree.at(any_file);
            set_mtime(source_ / any_file, old.mtime_sec + time_shift(), old.mtime_nsec);
            note("time only", any_file);
            return;
        }
        case 14: {  // a file that only the targets have
            const std::string rel = child(chance(0.5) ? std::string() : any_dir, new_name(true));
            const std::string content = random_content();
            const std::int64_t t = random_time();
            for (const fs::path& target : targets) {
                try {
                    write_file(target / rel, content, 0644, t, 0);
                } catch (const std::exception&) {
                    // A target that holds a file where this folder would go
                    // (one-way keeps such files) gets none.
                }
            }
            note("target-only file", rel);
            return;
        }
    }
    new_file(child(any_dir, new_name(true)));  // the change picked had nothing to act on
}

}  // namespace tw::reliability

// ---- two-way steps -----------------------------------------------------------

namespace tw::reliability {

namespace {

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + printable(path.string()));
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

}  // namespace

void TreeMutator::write_new(const fs::path& root, const std::string& side, const std::string& rel) {
    const std::string content = random_content();
    write_file(root / rel, content, random_mode(), random_time(), random_nsec());
    note("new file on " + side, rel, fmt::format("({} bytes)", content.size()));
}

void TreeMutator::mutate_both_sides(const fs::path& other) {
    changes_.clear();
    const std::size_t count = 1 + pick(5);
    for (std::size_t i = 0; i < count; ++i) {
        one_two_sided_change(other);
    }
}

void TreeMutator::one_two_sided_change(const fs::path& other) {
    const bool on_source = chance(0.5);
    const fs::path root = on_source ? source_ : other;
    const fs::path opposite = on_source ? other : source_;
    const std::string side = on_source ? "source" : "target";
    const Tree tree = snapshot(root);
    const Tree opposite_tree = snapshot(opposite);
    const std::vector<std::string> all_files = files(tree);
    const std::vector<std::string> all_dirs = dirs(tree, true);
    const std::vector<std::string> real_dirs = dirs(tree, false);
    const std::string any_file = all_files.empty() ? std::string() : all_files[pick(all_files.size())];
    const std::string any_dir = all_dirs[pick(all_dirs.size())];
    // A file that both sides hold, for the changes that touch both.
    std::vector<std::string> shared;
    for (const std::string& rel : all_files) {
        const auto o = opposite_tree.find(rel);
        if (o != opposite_tree.end() && o->second.kind == Kind::File) {
            shared.push_back(rel);
        }
    }
    const std::string any_shared = shared.empty() ? std::string() : shared[pick(shared.size())];

    switch (pick(11)) {
        case 0:
        case 1: {  // new file, sometimes in a new folder
            std::string dir = any_dir;
            if (chance(0.3)) {
                dir = child(dir, new_name(false));
            }
            write_new(root, side, child(dir, new_name(true)));
            return;
        }
        case 2:
        case 3: {  // changed content and time
            if (any_file.empty()) {
                break;
            }
            const Entry& old = tree.at(any_file);
            const std::string content = random_content();
            write_file(root / any_file, content, old.mode, old.mtime_sec + time_shift(), random_nsec());
            note("changed on " + side, any_file, fmt::format("({} -> {} bytes)", old.size, content.size()));
            return;
        }
        case 4: {  // same size and time, other bytes: a quick comparison cannot see it
            if (any_file.empty() || tree.at(any_file).size == 0) {
                break;
            }
            const Entry& old = tree.at(any_file);
            std::string content = old.content;
            content[pick(content.size())] ^= static_cast<char>(1 + pick(255));
            write_file(root / any_file, content, old.mode, old.mtime_sec, old.mtime_nsec);
            note("same size and time, other bytes on " + side, any_file);
            return;
        }
        case 5: {
            if (any_file.empty()) {
                break;
            }
            fs::remove(root / any_file);
            note("deleted on " + side, any_file);
            return;
        }
        case 6: {  // renamed file or folder, to another place
            const bool folder = chance(0.4) && !real_dirs.empty();
            const std::string from = folder ? real_dirs[pick(real_dirs.size())] : any_file;
            if (from.empty()) {
                break;
            }
            std::string into = any_dir;
            if (into == from || into.starts_with(from + "/")) {
                into.clear();
            }
            const std::string to = child(into, new_name(!folder));
            fs::rename(root / from, root / to);
            note("renamed on " + side, from, "-> " + printable(to));
            return;
        }
        case 7: {  // the same edit on both sides
            if (any_shared.empty()) {
                break;
            }
            const Entry& old = tree.at(any_shared);
            const std::string content = random_content();
            const std::int64_t t = old.mtime_sec + time_shift();
            const std::int64_t ns = random_nsec();
            write_file(root / any_shared, content, old.mode, t, ns);
            write_file(opposite / any_shared, content, old.mode, t, ns);
            note("same edit on both sides", any_shared);
            return;
        }
        case 8: {  // different edits of one file on both sides
            if (any_shared.empty()) {
                break;
            }
            const Entry& old = tree.at(any_shared);
            write_file(root / any_shared, random_content(), old.mode, old.mtime_sec + time_shift(), random_nsec());
            write_file(opposite / any_shared, random_content(), old.mode, old.mtime_sec + time_shift(), random_nsec());
            note("different edits on both sides", any_shared);
            return;
        }
        case 9: {  // edited here, deleted on the other side
            if (any_shared.empty()) {
                break;
            }
            const Entry& old = tree.at(any_shared);
            write_file(root / any_shared, random_content(), old.mode, old.mtime_sec + time_shift(), random_nsec());
            fs::remove(opposite / any_shared);
            note("edited on " + side + ", deleted on the other side", any_shared);
            return;
        }
        case 10: {  // time only
            if (any_file.empty()) {
                break;
            }
            const Entry& old = tree.at(any_file);
            set_mtime(root / any_file, old.mtime_sec + time_shift(), old.mtime_nsec);
            note("time only on " + side, any_file);
            return;
        }
    }
    write_new(root, side, child(any_dir, new_name(true)));  // the change picked had nothing to act on
}

std::vector<std::string> TreeMutator::edit_while_running(const fs::path& other,
                                                         const std::vector<std::string>& source_files,
                                                         const std::vector<std::string>& other_files) {
    changes_.clear();
    std::vector<std::string> removed;
    const std::size_t count = 1 + pick(3);
    for (std::size_t i = 0; i < count; ++i) {
        const bool on_source = chance(0.5);
        const fs::path root = on_source ? source_ : other;
        const std::string side = on_source ? "source" : "target";
        const std::vector<std::string>& known = on_source ? source_files : other_files;
        const std::size_t kind = known.empty() ? 0 : pick(3);
        if (kind == 0) {
            std::string name = "during run " + new_name(true);
            name.resize(std::min<std::size_t>(name.size(), 255));  // a name's limit
            write_new(root, side, name);
            continue;
        }
        const std::string rel = known[pick(known.size())];
        std::string old;
        try {
            old = read_whole(root / rel);
        } catch (const std::exception&) {
            continue;  // gone already (an earlier change of this step)
        }
        removed.push_back(old);
        if (kind == 1) {
            write_file(root / rel, random_content(), 0644, random_time(), random_nsec());
            note("rewritten during the run on " + side, rel);
        } else {
            fs::remove(root / rel);
            note("deleted during the run on " + side, rel);
        }
    }
    return removed;
}

}  // namespace tw::reliability
