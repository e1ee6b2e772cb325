/*
 * Builds a source directory tree and then changes it, and sometimes its targets, with seeded
 * random edits, recording a readable line for each change in changes_. Each editing step first
 * snapshots a root into a Spot and picks one plain file and one folder from it, then draws a
 * change. The kinds of change that the one-way and two-way steps share go through common_edit, and
 * a change that finds nothing to act on falls back to writing a new file. Filters states one set
 * of exclusion rules three ways: as a check on a relative path, as JSON, and as rsync arguments.
 * Hazards appear only after enable_hazards and draw from hazard_pick and hazard_chance; their
 * names are ones is_hazard recognises, so the ordinary edits skip them.
 */
#include "tree_mutator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace tw::reliability {

namespace fs = std::filesystem;

// The hazard generator's seed comes from the same seed, so one seed fixes a whole run while the
// two streams still differ.
TreeMutator::TreeMutator(fs::path source, std::uint32_t seed)
    : source_(std::move(source)), rng_(seed), hazard_rng_(seed ^ 0x9e3779b9u) {}

// ---- filters -------------------------------------------------------------------

namespace {

// Splits on '/' and keeps empty pieces: "a/b" gives {"a","b"}, "a/" gives {"a",""}, and "" gives
// {""}. The result is therefore never empty, and callers may take back() safely.
std::vector<std::string> components(const std::string& rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t slash = rel.find('/', start);
        out.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

}  // namespace

// A component that is exactly "build" excludes the path, file or folder, at any depth; this match
// is case-sensitive. With exclude_hidden, any component starting with '.' excludes it too. Folders
// are judged by their components alone.
bool Filters::excludes(const std::string& rel, bool is_dir) const {
    const std::vector<std::string> parts = components(rel);
    for (const std::string& c : parts) {
        if ((exclude_hidden && c.starts_with('.')) || c == "build") {
            return true;
        }
    }
    if (is_dir) {
        return false;
    }
    // The extension starts at the name's last point, unless that point
    // opens the name; compared without regard to case.
    const std::string& name = parts.back();
    const std::size_t dot = name.rfind('.');
    // For ".bak" the point opens the name, so no extension is found. Such a name is left out only
    // as a hidden entry.
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    std::string ext = name.substr(dot);
    // Example: "x.BaK" becomes ".bak" and is excluded; "a.tar.bak" yields ".bak" as well, because
    // rfind takes the last point.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".bak";
}

// The same rules as excludes, stated as JSON. ordered_json keeps the keys in the order written
// here. Any change to excludes has to be made here and in rsync_args too.
ordered_json Filters::rules() const {
    return {{"exclude_extensions", {".bak"}}, {"exclude_folders", {"build"}}, {"exclude_hidden", exclude_hidden}};
}

std::vector<std::string> Filters::rsync_args() const {
    // An rsync pattern with no slash matches a name at any depth, as excludes does. The bracket
    // classes match ".bak" in any case, matching the tolower comparison.
    std::vector<std::string> args{"--exclude=build", "--exclude=*.[bB][aA][kK]"};
    if (exclude_hidden) {
        args.emplace_back("--exclude=.*");
    }
    return args;
}

std::string TreeMutator::new_name(bool for_file) {
    // The counter rises on every call, whatever form is drawn, so no two names from one mutator
    // are equal.
    const std::string n = std::to_string(counter_++);
    // pick(11) yields 0 to 10; the default branch covers 10.
    switch (pick(11)) {
        case 0: return "f" + n;
        case 1: return "with space " + n;
        case 2: return "it's \"quoted\" " + n;
        case 3: return "line\nbreak " + n;
        case 4: return "한글 파일 " + n;
        case 5: return std::string("raw\xff\xfe bytes ") + n;  // not UTF-8
        case 6: {
            // Folder names get the full 255 bytes, while file names are limited to
            // kLongestFileName.
            const std::size_t longest = for_file ? kLongestFileName : 255;
            std::string name = "long " + n + " ";
            // Each added syllable is three bytes in UTF-8, so the +3 test keeps the name within
            // the limit. resize then pads with 'L' up to exactly `longest` bytes.
            while (name.size() + 3 <= longest && chance(0.5)) {
                name += "긴";
            }
            name.resize(longest, 'L');
            return name;
        }
        // Unlike ".hazard " names, these are not hazards, so the ordinary edits may still touch
        // them.
        case 7: return ".hidden " + n;
        case 8: return " lead and trail " + n + " ";
        case 9: return "-dash " + n + ".txt";
        default: return "plain" + n + ".dat";
    }
}

std::string TreeMutator::random_content() {
    // Sizes drawn: 10% empty, 60% under 2000 bytes, 25% from 2000 to 63999, and 5% from 64000 to
    // 303999. Every byte is drawn from 0 to 255.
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
    // 0444 gives a read-only file. Each of the seven modes has the same chance.
    return kModes[pick(std::size(kModes))];
}

// Seconds from 1500000000 up to, but not including, 1700000000. The nanoseconds come separately
// from random_nsec.
std::int64_t TreeMutator::random_time() { return 1500000000 + static_cast<std::int64_t>(pick(200000000)); }

// At least 2 s away, so that every comparison of times tells the files apart.
std::int64_t TreeMutator::time_shift() {
    // Magnitude runs from 2 to 1000001 seconds and is applied in either direction with even odds.
    const auto magnitude = static_cast<std::int64_t>(2 + pick(1000000));
    return chance(0.5) ? magnitude : -magnitude;
}

std::vector<std::string> TreeMutator::files(const Tree& tree) const {
    std::vector<std::string> out;
    for (const auto& [rel, e] : tree) {
        // Hazard paths are left out, so no ordinary edit picks a left-out file, a link or a locked
        // folder.
        if (e.kind == Kind::File && !is_hazard(rel)) {
            out.push_back(rel);
        }
    }
    return out;
}

std::vector<std::string> TreeMutator::dirs(const Tree& tree, bool with_root) const {
    std::vector<std::string> out;
    if (with_root) {
        // The empty string stands for the root itself.
        out.emplace_back();
    }
    for (const auto& [rel, e] : tree) {
        // Deep folders take no further nesting: paths stay below PATH_MAX.
        if (e.kind == Kind::Dir && rel.size() < 2400 && !is_hazard(rel)) {
            out.push_back(rel);
        }
    }
    return out;
}

void TreeMutator::note(const std::string& what, const std::string& rel, const std::string& extra) {
    // The path goes through printable, because names may hold line breaks or bytes that are not
    // UTF-8.
    changes_.push_back(what + " " + printable(rel) + (extra.empty() ? "" : " " + extra));
}

void TreeMutator::build_initial() {
    changes_.clear();
    fs::create_directories(source_);
    std::vector<std::string> folders{""};
    // Each folder goes under a folder drawn from those made so far, the root included, so nesting
    // can form.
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
    // Builds the relative path "deep level 00/.../deep level 39" with two-digit levels. It holds
    // one file, well under the 2400-character limit that dirs uses.
    for (int level = 0; level < 40; ++level) {
        deep = child(deep, fmt::format("deep level {:02}", level));
    }
    new_file(child(deep, new_name(true)));
}

void TreeMutator::mutate(const std::vector<fs::path>& targets) {
    changes_.clear();
    // Makes one to five changes. Each one takes a fresh snapshot, so later changes see the earlier
    // ones.
    const std::size_t count = 1 + pick(5);
    for (std::size_t i = 0; i < count; ++i) {
        one_change(targets);
    }
}

TreeMutator::Spot TreeMutator::spot(const fs::path& root) {
    // Snapshots the root once; every choice in this Spot comes from that one view.
    Spot at{root, snapshot(root), {}, {}, {}};
    const std::vector<std::string> all_files = files(at.tree);
    const std::vector<std::string> all_dirs = dirs(at.tree, true);
    at.real_dirs = dirs(at.tree, false);
    // An empty any_file means the tree has no non-hazard file. Edits that need a file check this
    // and decline.
    at.any_file = all_files.empty() ? std::string() : all_files[pick(all_files.size())];
    // all_dirs always holds the root, so this draw always has something to choose.
    at.any_dir = all_dirs[pick(all_dirs.size())];
    return at;
}

// Returns false when the drawn file is missing, so the caller can try its own cases or fall back.
// `where` is appended to each note, for example " on target".
bool TreeMutator::common_edit(Edit edit, const Spot& at, const std::string& where) {
    const std::string& any_file = at.any_file;
    switch (edit) {
        case Edit::NewFile: {  // sometimes in a new folder
            std::string dir = at.any_dir;
            if (chance(0.3)) {
                dir = child(dir, new_name(false));
            }
            // The new file takes a random mode and time from write_new.
            write_new(at.root, where, child(dir, new_name(true)));
            return true;
        }
        case Edit::Changed: {  // content and time
            if (any_file.empty()) {
                return false;
            }
            const Entry& old = at.tree.at(any_file);
            const std::string content = random_content();
            // Mode is kept, and the time moves by at least 2 s, so content and time both differ
            // from before.
            write_file(at.root / any_file, content, old.mode, old.mtime_sec + time_shift(), random_nsec());
            note("changed" + where, any_file, fmt::format("({} -> {} bytes)", old.size, content.size()));
            return true;
        }
        case Edit::OtherBytes: {  // same size and time: a quick comparison cannot see it
            // An empty file has no byte to flip.
            if (any_file.empty() || at.tree.at(any_file).size == 0) {
                return false;
            }
            const Entry& old = at.tree.at(any_file);
            std::string content = old.content;
            // XOR with a value from 1 to 255 is never zero, so the chosen byte always changes.
            // Size, mode, seconds and nanoseconds all stay as they were.
            content[pick(content.size())] ^= static_cast<char>(1 + pick(255));
            write_file(at.root / any_file, content, old.mode, old.mtime_sec, old.mtime_nsec);
            note("same size and time, other bytes" + where, any_file);
            return true;
        }
        case Edit::Deleted: {
            if (any_file.empty()) {
                return false;
            }
            fs::remove(at.root / any_file);
            note("deleted" + where, any_file);
            return true;
        }
        case Edit::Renamed: {  // a file or folder, to another place
            // A folder is moved 40% of the time, but only when one exists; otherwise a file is
            // moved.
            const bool folder = chance(0.4) && !at.real_dirs.empty();
            const std::string from = folder ? at.real_dirs[pick(at.real_dirs.size())] : any_file;
            if (from.empty()) {
                return false;
            }
            std::string into = at.any_dir;
            // A folder cannot be moved into itself or into a folder below it. In that case the
            // destination becomes the root.
            if (into == from || into.starts_with(from + "/")) {
                into.clear();
            }
            // The new name obeys the file-name limit when a file moves and the folder limit when a
            // folder moves.
            const std::string to = child(into, new_name(!folder));
            fs::rename(at.root / from, at.root / to);
            note("renamed" + where, from, "-> " + printable(to));
            return true;
        }
        case Edit::TimeOnly: {
            if (any_file.empty()) {
                return false;
            }
            const Entry& old = at.tree.at(any_file);
            // Only the seconds change; content, mode and nanoseconds stay.
            set_mtime(at.root / any_file, old.mtime_sec + time_shift(), old.mtime_nsec);
            note("time only" + where, any_file);
            return true;
        }
    }
    // Reached only by an Edit value outside the listed ones.
    return false;
}

void TreeMutator::one_change(const std::vector<fs::path>& targets) {
    const Spot at = spot(source_);
    const Tree& tree = at.tree;
    const std::vector<std::string>& real_dirs = at.real_dirs;
    const std::string& any_file = at.any_file;
    const std::string& any_dir = at.any_dir;

    // The draw picks the change; those the two-way steps make too are shared.
    constexpr std::optional<Edit> kCommon[15] = {
        Edit::NewFile,    Edit::NewFile, Edit::NewFile, Edit::Changed,  Edit::Changed,  // 0-4
        Edit::OtherBytes, Edit::Deleted, Edit::Renamed, {},             {},             // 5-9
        {},               {},            {},            Edit::TimeOnly, {}};            // 10-14
    const std::size_t roll = pick(15);
    // A shared edit that declines has no case in the switch, so it ends at the fallback new file.
    if (kCommon[roll] && common_edit(*kCommon[roll], at, "")) {
        return;
    }
    switch (roll) {
        case 8: {  // a file becomes a folder of the same name
            if (any_file.empty()) {
                break;
            }
            // Removes the file and creates a folder of the same name. A new file goes inside, so
            // the folder is not empty.
            fs::remove(source_ / any_file);
            fs::create_directory(source_ / any_file);
            write_new(source_, "", child(any_file, new_name(true)));
            note("file became folder", any_file);
            return;
        }
        case 9: {  // a folder becomes a file of the same name
            if (real_dirs.empty()) {
                break;
            }
            const std::string d = real_dirs[pick(real_dirs.size())];
            // Folder names may reach 255 bytes, but a file must fit kLongestFileName.
            if (fs::path(d).filename().string().size() > kLongestFileName) {
                break;  // a file may not have that long a name yet
            }
            fs::remove_all(source_ / d);
            write_new(source_, "", d);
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
            // Only the mode changes; content and time are untouched, and the note shows both modes
            // in octal.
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
            // New content, a new mode and a time shifted by at least 2 s, all at once.
            write_file(source_ / any_file, random_content(), mode, old.mtime_sec + time_shift(), random_nsec());
            note("changed with permissions", any_file, fmt::format("{:o} -> {:o}", old.mode, mode));
            return;
        }
        case 14: {  // a file that only the targets have
            // Half the time at the root; otherwise inside the chosen folder, whose path is taken
            // from the source.
            const std::string rel = child(chance(0.5) ? std::string() : any_dir, new_name(true));
            const std::string content = random_content();
            const std::int64_t t = random_time();
            for (const fs::path& target : targets) {
                try {
                    // Every target gets identical bytes, mode 0644 and the same whole-second time.
                    // The source gets nothing.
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
    // Also reached when a shared edit in one of the common slots declined.
    write_new(source_, "", child(any_dir, new_name(true)));  // the change picked had nothing to act on
}

}  // namespace tw::reliability

// ---- two-way steps -----------------------------------------------------------

namespace tw::reliability {

namespace {

std::string read_or_throw(const fs::path& path) {
    // Reads the whole file as binary. An empty file gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + printable(path.string()));
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

}  // namespace

void TreeMutator::write_new(const fs::path& root, const std::string& where, const std::string& rel) {
    const std::string content = random_content();
    // Mode, seconds and nanoseconds are all drawn at random, independently of any existing file.
    write_file(root / rel, content, random_mode(), random_time(), random_nsec());
    note("new file" + where, rel, fmt::format("({} bytes)", content.size()));
}

void TreeMutator::mutate_both_sides(const fs::path& other) {
    changes_.clear();
    // One to five changes, each against fresh snapshots of both roots.
    const std::size_t count = 1 + pick(5);
    for (std::size_t i = 0; i < count; ++i) {
        one_two_sided_change(other);
    }
}

void TreeMutator::one_two_sided_change(const fs::path& other) {
    // Picks the side to edit with even odds; `opposite` is the other root.
    const bool on_source = chance(0.5);
    const fs::path root = on_source ? source_ : other;
    const fs::path opposite = on_source ? other : source_;
    const std::string side = on_source ? "source" : "target";
    const Spot at = spot(root);
    const Tree& tree = at.tree;
    const Tree opposite_tree = snapshot(opposite);
    // A file that both sides hold, for the changes that touch both.
    std::vector<std::string> shared;
    // Candidates are this side's non-hazard files whose path is also a plain file on the other
    // side. A path that is a folder over there does not count.
    for (const std::string& rel : files(tree)) {
        const auto o = opposite_tree.find(rel);
        if (o != opposite_tree.end() && o->second.kind == Kind::File) {
            shared.push_back(rel);
        }
    }
    const std::string any_shared = shared.empty() ? std::string() : shared[pick(shared.size())];

    // Indexed by the 0-10 draw; slots 7 to 9 hold the edits that touch both sides.
    constexpr std::optional<Edit> kCommon[11] = {
        Edit::NewFile, Edit::NewFile, Edit::Changed, Edit::Changed, Edit::OtherBytes, Edit::Deleted,  // 0-5
        Edit::Renamed, {},            {},            {},            Edit::TimeOnly};                   // 6-10
    const std::size_t roll = pick(11);
    if (kCommon[roll] && common_edit(*kCommon[roll], at, " on " + side)) {
        return;
    }
    switch (roll) {
        case 7: {  // the same edit on both sides
            if (any_shared.empty()) {
                break;
            }
            const Entry& old = tree.at(any_shared);
            const std::string content = random_content();
            // Content, mode, seconds and nanoseconds are all identical on the two sides, so both
            // end up agreeing.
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
            // Each side gets its own content and its own time shift; both keep the mode from this
            // side's entry.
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
            // This side gets new content and a shifted time, while the other side loses the file.
            write_file(root / any_shared, random_content(), old.mode, old.mtime_sec + time_shift(), random_nsec());
            fs::remove(opposite / any_shared);
            note("edited on " + side + ", deleted on the other side", any_shared);
            return;
        }
    }
    write_new(root, " on " + side, child(at.any_dir, new_name(true)));  // the change picked had nothing to act on
}

// Returns the earlier content of each file it rewrites or deletes, read just before the change. A
// path picked twice adds two entries.
std::vector<std::string> TreeMutator::edit_while_running(const fs::path& other,
                                                         const std::vector<std::string>& source_files,
                                                         const std::vector<std::string>& other_files) {
    changes_.clear();
    std::vector<std::string> removed;
    // One to three edits. Each picks a side with even odds and a file from the list the caller
    // gave for that side.
    const std::size_t count = 1 + pick(3);
    for (std::size_t i = 0; i < count; ++i) {
        const bool on_source = chance(0.5);
        const fs::path root = on_source ? source_ : other;
        const std::string side = on_source ? "source" : "target";
        const std::vector<std::string>& known = on_source ? source_files : other_files;
        // With no known files, the only choice is 0, a new file.
        const std::size_t kind = known.empty() ? 0 : pick(3);
        if (kind == 0) {
            std::string name = "during run " + new_name(true);
            // The prefix can push the name past 255 bytes, so it is cut there.
            name.resize(std::min<std::size_t>(name.size(), 255));  // a name's limit
            write_new(root, " on " + side, name);
            continue;
        }
        const std::string rel = known[pick(known.size())];
        std::string old;
        try {
            old = read_or_throw(root / rel);
        } catch (const std::exception&) {
            continue;  // gone already (an earlier change of this step)
        }
        removed.push_back(old);
        if (kind == 1) {
            // A rewrite uses mode 0644 and a random time, not the old ones.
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

// ---- hazards -----------------------------------------------------------------------

namespace tw::reliability {

bool TreeMutator::is_hazard(const std::string& rel) {
    // A path is a hazard when any component is "build" or starts with one of these prefixes. A
    // hazard anywhere above a path marks everything below it.
    for (const std::string& c : components(rel)) {
        if (c == "build" || c.starts_with("link ") || c.starts_with("locked ") || c.starts_with(".hazard ") ||
            c.starts_with("excluded ")) {
            return true;
        }
    }
    return false;
}

void TreeMutator::enable_hazards(HazardOptions options) {
    // Links made later point at `outside` or at its folder "inner", so both exist before any
    // hazard is drawn.
    fs::create_directories(options.outside / "inner");
    hazards_ = std::move(options);
}

// A name the filters leave out: below a folder "build", a file "build", a
// ".bak" file in either case, or a hidden file (left out only when the
// filters leave hidden entries out).
std::string TreeMutator::excluded_name() {
    switch (hazard_pick(5)) {
        case 0: return "build/" + hazard_name("excluded");
        case 1: return "build";
        case 2: return hazard_name("excluded") + ".bak";
        case 3: return hazard_name("excluded") + ".BaK";
        default: return hazard_name(".hazard");
    }
}

void TreeMutator::unlock_all(const std::vector<fs::path>& roots) {
    // Covers the source and every root passed in.
    std::vector<fs::path> all{source_};
    all.insert(all.end(), roots.begin(), roots.end());
    for (const fs::path& root : all) {
        for (const auto& [rel, e] : snapshot(root)) {
            // A folder lacking any of the owner's read, write and search bits gets 0755 back, so
            // its owner can list, enter and empty it again.
            if (e.kind == Kind::Dir && (e.mode & 0700) != 0700) {
                ::chmod((root / rel).c_str(), 0755);
            }
        }
    }
}

void TreeMutator::add_hazards(const std::vector<fs::path>& targets, bool allow_locked) {
    changes_.clear();
    // Without enable_hazards this does nothing, except that changes_ is left empty.
    if (!hazards_) {
        return;
    }
    std::vector<fs::path> sides{source_};
    sides.insert(sides.end(), targets.begin(), targets.end());
    for (const fs::path& root : sides) {
        for (const auto& [rel, e] : snapshot(root)) {
            // Folders of mode 000 on every side reopen with 70% odds each, so a locked folder
            // usually lasts only a few steps.
            if (e.kind == Kind::Dir && e.mode == 0 && hazard_chance(0.7)) {
                ::chmod((root / rel).c_str(), 0755);
                note("opened again on " + std::string(root == source_ ? "source" : "target"), rel);
            }
        }
    }
    // Then one to three new hazards.
    const std::size_t count = 1 + hazard_pick(3);
    for (std::size_t i = 0; i < count; ++i) {
        one_hazard(targets, allow_locked);
    }
}

void TreeMutator::one_hazard(const std::vector<fs::path>& targets, bool allow_locked) {
    const HazardOptions& options = *hazards_;
    const std::vector<std::string> main_dirs = dirs(snapshot(source_), true);
    // The folder comes from the source's non-hazard folders, the root included. The same relative
    // folder is used on whichever side the hazard goes to.
    const std::string dir = main_dirs[hazard_pick(main_dirs.size())];
    // The side a one-sided hazard goes to: the source, or one of `targets`.
    std::size_t side_index = targets.empty() || hazard_chance(0.5) ? 0 : 1 + hazard_pick(targets.size());
    const auto side_root = [&](std::size_t index) { return index == 0 ? source_ : targets[index - 1]; };
    const auto side_name = [&](std::size_t index) {
        return index == 0 ? std::string("source") : fmt::format("target {}", index);
    };
    const auto content = [&] {
        std::string bytes(hazard_pick(3000), '\0');
        for (char& c : bytes) {
            c = static_cast<char>(hazard_pick(256));
        }
        return bytes;
    };
    const auto time = [&] { return 1500000000 + static_cast<std::int64_t>(hazard_pick(200000000)); };
    // A write the other side's tree refuses (a file where a folder would go)
    // is simply not made.
    const auto try_write = [&](const fs::path& path, const std::string& bytes) {
        try {
            write_file(path, bytes, 0644, time(), 0);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto make_link = [&](const fs::path& root, const std::string& rel) {
        // Points at `outside` or at "inner", with even odds; 30% of the time it points instead at
        // a folder inside the same tree, if one exists.
        fs::path to = options.outside / (hazard_chance(0.5) ? "" : "inner");
        if (hazard_chance(0.3)) {  // a folder of the same tree
            const std::vector<std::string> here = dirs(snapshot(root), false);
            if (!here.empty()) {
                to = root / here[hazard_pick(here.size())];
            }
        }
        std::error_code ec;
        fs::create_directories((root / rel).parent_path(), ec);
        // The error_code overloads make a failed link return false instead of throwing.
        fs::create_directory_symlink(to, root / rel, ec);
        return !ec;
    };

    // A case that breaks ends at the fallback below: a left-out file on the source.
    switch (hazard_pick(7)) {
        case 0: {  // a file the filters leave out, on one side
            const std::string rel = child(dir, excluded_name());
            if (try_write(side_root(side_index) / rel, content())) {
                note("left-out file on " + side_name(side_index), rel);
            }
            return;
        }
        case 1: {  // the same left-out path on every side, other bytes each
            const std::string rel = child(dir, excluded_name());
            // Index 0 to targets.size() covers the source and every target. The note is made even
            // if some writes fail.
            for (std::size_t i = 0; i <= targets.size(); ++i) {
                try_write(side_root(i) / rel, content());
            }
            note("left-out file on every side", rel);
            return;
        }
        case 2: {  // a left-out file edited or deleted
            const fs::path root = side_root(side_index);
            std::vector<std::string> excluded;
            for (const auto& [rel, e] : snapshot(root)) {
                // Left-out files only. Paths through a locked folder or a link are skipped.
                if (e.kind == Kind::File && is_hazard(rel) && rel.find("locked ") == std::string::npos &&
                    rel.find("link ") == std::string::npos) {
                    excluded.push_back(rel);
                }
            }
            if (excluded.empty()) {
                break;
            }
            const std::string rel = excluded[hazard_pick(excluded.size())];
            // 30% deletion; otherwise new bytes with mode 0644.
            if (hazard_chance(0.3)) {
                fs::remove(root / rel);
                note("left-out file deleted on " + side_name(side_index), rel);
            } else if (try_write(root / rel, content())) {
                note("left-out file changed on " + side_name(side_index), rel);
            }
            return;
        }
        case 3: {  // a folder link on one side
            const std::string rel = child(dir, hazard_name("link"));
            if (make_link(side_root(side_index), rel)) {
                note("folder link on " + side_name(side_index), rel);
            }
            return;
        }
        case 4: {  // a link on one side, a folder of files of that name on another
            if (targets.empty()) {
                break;
            }
            // The link goes on the source only when both_sides allows it and a coin says so;
            // otherwise on a target. The folder then goes to a target when the link is on the
            // source, and to the source otherwise.
            const std::size_t link_side = options.both_sides && hazard_chance(0.5) ? 0 : 1 + hazard_pick(targets.size());
            const std::size_t folder_side = link_side == 0 ? 1 + hazard_pick(targets.size()) : 0;
            const std::string rel = child(dir, hazard_name("link"));
            if (!make_link(side_root(link_side), rel)) {
                break;
            }
            // A file inside makes the path a folder with content on that side, facing the link on
            // the other.
            try_write(side_root(folder_side) / rel / hazard_name("file"), content());
            note(fmt::format("folder link on {}, a folder of that name on {}", side_name(link_side),
                             side_name(folder_side)),
                 rel);
            return;
        }
        case 5: {  // a folder nobody may list, holding files
            if (!options.locked_folders || !allow_locked) {
                break;
            }
            // On the source unless both_sides allows the chosen side.
            const std::size_t index = options.both_sides ? side_index : 0;
            const fs::path root = side_root(index);
            const std::string rel = child(dir, hazard_name("locked"));
            // One or two files are written first, since a folder of mode 000 cannot be filled
            // afterwards.
            const std::size_t files = 1 + hazard_pick(2);
            for (std::size_t i = 0; i < files; ++i) {
                try_write(root / rel / ("f" + std::to_string(i)), content());
            }
            // The note is made only when chmod succeeds. add_hazards may reopen such folders
            // later.
            if (::chmod((root / rel).c_str(), 0) == 0) {
                note("folder of mode 000 on " + side_name(index), rel);
            }
            return;
        }
        case 6: {  // a link removed
            const fs::path root = side_root(side_index);
            std::vector<std::string> links;
            for (const auto& [rel, e] : snapshot(root)) {
                // Symbolic links count; other Kind::Other entries do not.
                if (e.kind == Kind::Other && fs::is_symlink(fs::symlink_status(root / rel))) {
                    links.push_back(rel);
                }
            }
            if (links.empty()) {
                break;
            }
            const std::string rel = links[hazard_pick(links.size())];
            fs::remove(root / rel);
            note("link removed on " + side_name(side_index), rel);
            return;
        }
    }
    // Reached whenever the drawn case had nothing to act on.
    const std::string rel = child(dir, excluded_name());
    if (try_write(source_ / rel, content())) {
        note("left-out file on source", rel);
    }
}

}  // namespace tw::reliability
