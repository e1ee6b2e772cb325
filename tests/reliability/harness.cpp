/*
 * Runs the program under test and other tools as child processes, and captures and compares folder
 * trees for the reliability tests. ProgramHome keeps a run inside one root: env() points the data
 * folder, home and XDG data folder there and sets the display variables empty, write_profiles
 * fills profiles.json, and command and start_command build each command line as launcher, program,
 * "--cli", then the arguments. After a run, database_fault and history_fault read the program's
 * SQLite database. snapshot walks a tree with lstat into a map that tree_changes compares, and
 * printable escapes paths for messages.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "cli_harness.h"
#include "data/sqlite.h"
#include "utils/json_io.h"

extern char** environ;

namespace tw::reliability {

// These three helpers pass their arguments straight to the shared test child-process code.
int wait_process(pid_t pid) { return test::wait_child(pid); }

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    return test::run_child(argv, env);
}

pid_t start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const fs::path& log) {
    return test::start_child(argv, env, log);
}

// ---- the program under test ---------------------------------------------------

ProgramHome::ProgramHome(fs::path root) : root_(std::move(root)) {
    // Creating data_dir also creates root_/appdata, which env() names as APPDATA; the share folder
    // is what XDG_DATA_HOME names.
    fs::create_directories(data_dir());
    fs::create_directories(root_ / "home" / ".local" / "share");
}

std::map<std::string, std::string> ProgramHome::env() const {
    // Every path lies under root_, so the program's data folder and home resolve inside the test's
    // own folder.
    return {{"APPDATA", (root_ / "appdata").string()},
            {"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}};
}

void ProgramHome::write_profiles(const std::vector<Profile>& profiles) const {
    ordered_json list = ordered_json::array();
    int index = 0;
    for (const Profile& p : profiles) {
        // The first target is target_endpoint when set, else the local target; more_targets follow
        // it in order.
        ordered_json targets = ordered_json::array(
            {p.target_endpoint ? *p.target_endpoint : ordered_json{{"type", "local"}, {"path", p.target.string()}}});
        for (const fs::path& more : p.more_targets) {
            targets.push_back({{"type", "local"}, {"path", more.string()}});
        }
        // The index is incremented before use, so the first profile's id ends in 000000000001 and
        // the second's in 000000000002. The same list rewritten gets the same ids.
        ordered_json profile = {{"id", fmt::format("00000000-0000-4000-8000-{:012d}", ++index)},
                                {"name", p.name},
                                {"source", {{"type", "local"}, {"path", p.source.string()}}},
                                {"targets", std::move(targets)},
                                {"sync_mode", p.sync_mode},
                                {"filter_rules", {{"exclude_hidden", false}}},
                                {"allow_bulk_delete", true},
                                {"bandwidth_limit", p.bandwidth_limit}};
        // Extra keys are assigned last, so an extra "sync_mode" replaces p.sync_mode's value.
        for (const auto& [key, value] : p.extra.items()) {
            profile[key] = value;
        }
        list.push_back(std::move(profile));
    }
    // Truncation replaces the whole file; a failed open or write shows in the stream state checked
    // below.
    std::ofstream out(data_dir() / "profiles.json", std::ios::binary | std::ios::trunc);
    out << dump_json(ordered_json{{"profiles", list}}, 2);
    if (!out) {
        throw std::runtime_error("cannot write profiles.json");
    }
}

std::vector<std::string> ProgramHome::program_argv() const {
    // The launcher words come first, e.g. setpriv's options and "--", then the program path.
    std::vector<std::string> argv = launcher_;
    argv.push_back(test::tarnwick_program());
    return argv;
}

std::vector<std::string> without_capabilities() {
    // Not root: an empty prefix. Root: setpriv clears the bounding and inheritable capability sets
    // before running the program.
    if (::geteuid() != 0) {
        return {};
    }
    return {"setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"};
}

ProcessResult ProgramHome::run(const std::string& profile) const {
    return command({"run", "--", profile});
}

pid_t ProgramHome::start_run(const std::string& profile, const fs::path& log) const {
    return start_command({"run", "--", profile}, log);
}

std::optional<std::string> ProgramHome::database_fault() const {
    // Checked before opening, so a run killed before the database existed counts as sound.
    if (!fs::exists(db_path())) {
        return std::nullopt;
    }
    sqlite::Connection db(db_path().string());
    sqlite::Statement check(db, "PRAGMA integrity_check");
    if (check.step() && check.column_text(0) == "ok") {
        return std::nullopt;
    }
    return "integrity_check: " + check.column_text(0);
}

std::optional<std::string> ProgramHome::history_fault(const std::string& earlier) const {
    sqlite::Connection db(db_path().string());
    sqlite::Statement rows(db, "SELECT status FROM executions ORDER BY started_at, rowid");
    std::vector<std::string> statuses;
    while (rows.step()) {
        statuses.push_back(rows.column_text(0));
    }
    // Every row but the last must be `earlier` and the last "success". Example: statuses
    // [interrupted, success] with earlier "interrupted" give want [interrupted, success], a match;
    // no rows give want [success], a fault.
    std::vector<std::string> want(statuses.empty() ? 0 : statuses.size() - 1, earlier);
    want.push_back("success");
    if (statuses == want) {
        return std::nullopt;
    }
    return fmt::format("history statuses [{}], expected [{}]", fmt::join(statuses, ", "), fmt::join(want, ", "));
}

ProcessResult ProgramHome::command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = program_argv();
    // "--cli" sits between the program path and the caller's arguments on every command line.
    argv.emplace_back("--cli");
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env());
}

pid_t ProgramHome::start_command(const std::vector<std::string>& args, const fs::path& log) const {
    std::vector<std::string> argv = program_argv();
    argv.emplace_back("--cli");
    argv.insert(argv.end(), args.begin(), args.end());
    return start_process(argv, env(), log);
}

// ---- folder trees ----------------------------------------------------------------

namespace {

// Recursive; lstat keeps links unfollowed, so a link stays Kind::Other with no size or content.
// The mode is masked to 07777, keeping permission, setuid, setgid and sticky bits; a file's bytes
// are read whole into memory.
void walk(const fs::path& dir, const std::string& prefix, Tree& tree) {
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) {
            throw std::runtime_error(fmt::format("lstat {}: {}", printable(rel), std::strerror(errno)));
        }
        Entry entry;
        entry.mode = st.st_mode & 07777;
        entry.mtime_sec = st.st_mtim.tv_sec;
        entry.mtime_nsec = st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) {
            entry.kind = Kind::File;
            entry.size = static_cast<std::uint64_t>(st.st_size);
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            entry.content = std::move(bytes).str();
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = Kind::Dir;
        }
        // The folder's own entry is stored before its children; descent happens only for a real
        // folder as lstat saw it.
        tree[rel] = std::move(entry);
        if (S_ISDIR(st.st_mode)) {
            walk(e.path(), rel, tree);
        }
    }
}

}  // namespace

std::vector<std::string> links_of(const Tree& tree) {
    std::vector<std::string> out;
    for (const auto& [rel, e] : tree) {
        if (e.kind == Kind::Other) {
            out.push_back(rel);
        }
    }
    return out;
}

Tree snapshot(const fs::path& root) {
    Tree tree;
    // An absent root yields an empty tree rather than an error.
    if (fs::exists(fs::symlink_status(root))) {
        walk(root, "", tree);
    }
    return tree;
}

std::vector<std::string> tree_changes(const Tree& before, const Tree& after) {
    std::vector<std::string> out;
    // Two passes: removed and changed paths in before's order, then made paths in after's order.
    // "Changed" uses Entry's defaulted ==, so kind, mode, time, size or bytes each count.
    for (const auto& [rel, b] : before) {
        const auto a = after.find(rel);
        if (a == after.end()) {
            out.push_back("removed " + printable(rel));
        } else if (a->second != b) {
            out.push_back("changed " + printable(rel));
        }
    }
    for (const auto& [rel, a] : after) {
        if (!before.contains(rel)) {
            out.push_back("made " + printable(rel));
        }
    }
    return out;
}

std::string printable(const std::string& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        // Whole UTF-8 sequences pass unchanged; stray bytes are escaped.
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence is valid only when all its bytes are present and each after the first has the
        // form 10xxxxxx.
        bool valid = len > 0 && i + static_cast<std::size_t>(len) <= path.size();
        for (int k = 1; valid && k < len; ++k) {
            valid = (static_cast<unsigned char>(path[i + static_cast<std::size_t>(k)]) >> 6) == 0x2;
        }
        // Only the lead byte is escaped; the next iteration looks at the following byte afresh.
        // Example: "a\xffb" becomes "a\xffb" in quotes, with the escape written as text.
        if (!valid) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.append(path, i, static_cast<std::size_t>(len));
            // Skips the rest of the sequence; minus one because the loop's ++i adds the last step.
            i += static_cast<std::size_t>(len) - 1;
        }
    }
    return "\"" + out + "\"";
}

void set_mtime(const fs::path& path, std::int64_t sec, std::int64_t nsec) {
    // Access and modification times are both set; AT_SYMLINK_NOFOLLOW gives a link its own time.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error(fmt::format("utimensat: {}", std::strerror(errno)));
    }
}

void write_file(const fs::path& path, const std::string& content, std::uint32_t mode, std::int64_t mtime_sec,
                std::int64_t mtime_nsec) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + printable(path.string()));
        }
    }
    // The mode is applied after writing, so a read-only mode such as 0444 still gets its content.
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error(std::string("chmod: ") + std::strerror(errno));
    }
    set_mtime(path, mtime_sec, mtime_nsec);
}

void open_folders(const fs::path& root) {
    // An explicit stack replaces recursion; lstat skips anything that is not a real folder,
    // including links to folders.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        // Only the owner's rwx bits are added, other bits kept; this must precede listing, since a
        // folder without them cannot be read.
        if ((st.st_mode & S_IRWXU) != S_IRWXU && ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
            throw std::runtime_error(fmt::format("chmod {}: {}", printable(dir.string()), std::strerror(errno)));
        }
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            if (e.is_directory() && !e.is_symlink()) {
                pending.push_back(e.path());
            }
        }
    }
}

void copy_tree(const fs::path& from, const fs::path& to) {
    // "--" ends cp's options, so a path starting with a dash is taken as a path; a nonzero exit
    // throws with cp's stderr.
    const ProcessResult r = run_process({"cp", "-a", "--", from.string(), to.string()});
    if (r.code != 0) {
        throw std::runtime_error("cp -a failed: " + r.err);
    }
}

bool is_temporary(const std::string& rel) {
    return rel.ends_with(".tarnwick.tmp") || rel.ends_with(".tarnwick.delta.tmp");
}

std::string random_bytes(std::mt19937& rng, std::size_t size) {
    std::string bytes(size, '\0');
    // Only whole 4-byte words are filled, in host byte order: for size 10, bytes 0 to 7 come from
    // rng and bytes 8 and 9 stay zero.
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::uint32_t word = rng();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    return bytes;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // When the file cannot be opened nothing is copied, so the result is empty instead of an
    // exception.
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

}  // namespace tw::reliability
