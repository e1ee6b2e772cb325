#pragma once
// What the reliability tests share: running the built program and other tools
// as child processes, a profile written by hand, and a snapshot of a folder
// tree that two trees can be compared by.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "utils/json_io.h"
namespace tw::reliability {

namespace fs = std::filesystem;

// ---- child processes -----------------------------------------------------------

using ProcessResult = test::ChildResult;

// Runs `argv` (argv[0] is looked up in PATH) with this process's environment
// but `env` in place, stdin from /dev/null, and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Starts `argv` like run_process but returns at once; output goes to `log`.
pid_t start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const fs::path& log);
// Waits for a started process; the exit code, or 128 + signal.
int wait_process(pid_t pid);

// ---- the program under test ---------------------------------------------------

// One data folder, home and trash for the program, all inside `root` (the
// trash on the same file system as the targets, so deletions move there).
class ProgramHome {
public:
    explicit ProgramHome(fs::path root);

    fs::path data_dir() const { return root_ / "appdata" / "Tarnwick"; }
    fs::path db_path() const { return data_dir() / "tarnwick.db"; }
    std::map<std::string, std::string> env() const;

    struct Profile {
        std::string name;
        std::string sync_mode;  // one_way, mirror, ...
        fs::path source;
        fs::path target;
        int bandwidth_limit = 0;  // MiB/s, 0 unlimited
        // In place of the local `target` when set: a whole endpoint object
        // (an SSH or S3 target, say).
        std::optional<ordered_json> target_endpoint{};
        // Further profile keys (conflict_policy, delete_policy...), written
        // over the ones above.
        ordered_json extra = ordered_json::object();
        // Local folders the profile writes besides `target`, in this order.
        std::vector<fs::path> more_targets{};
    };
    // Replaces profiles.json with these profiles, each with a fixed id derived
    // from its position. Hidden entries are included (rsync copies them too)
    // and bulk deletions are allowed (nobody is there to answer).
    void write_profiles(const std::vector<Profile>& profiles) const;

    // `tarnwick --cli run NAME`, waited for.
    ProcessResult run(const std::string& profile) const;
    // The same, started in the background with its output in `log`.
    pid_t start_run(const std::string& profile, const fs::path& log) const;

    // After a run was killed: what PRAGMA integrity_check of the database
    // says when it is not "ok" (nullopt when sound or not yet made).
    std::optional<std::string> database_fault() const;
    // After the rerun: the history's statuses when they are not every run
    // before the last `earlier` ("interrupted" for a killed run) and the
    // last "success"; nullopt when they are.
    std::optional<std::string> history_fault(const std::string& earlier) const;

    // `tarnwick --cli ARGS...`, waited for, or started with its output in `log`.
    ProcessResult command(const std::vector<std::string>& args) const;
    pid_t start_command(const std::vector<std::string>& args, const fs::path& log) const;

    fs::path root() const { return root_; }

    // Words put before the program on every command line from now on, such
    // as without_capabilities(): the program then runs as that command runs it.
    void set_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    // The launcher and the program: what a command line starts with.
    std::vector<std::string> program_argv() const;

private:
    fs::path root_;
    std::vector<std::string> launcher_;
};

// A command prefix that runs a program as root without any capability (as
// far as permission bits go, an ordinary owner of every file the test made),
// or nothing when the tests do not run as root: a folder of mode 000 is then
// as unreadable to the program as to any user. Capabilities come back on
// exec for root, so dropping them on the test's own thread would not do.
std::vector<std::string> without_capabilities();

// ---- folder trees ----------------------------------------------------------------

enum class Kind { File, Dir, Other };

struct Entry {
    Kind kind = Kind::Other;
    std::uint32_t mode = 0;  // permission bits (07777)
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t size = 0;
    std::string content;  // whole bytes of a file

    bool operator==(const Entry&) const = default;
    double mtime() const { return static_cast<double>(mtime_sec) + static_cast<double>(mtime_nsec) * 1e-9; }
};

// Every entry below `root` by relative path ("/"-separated, raw bytes), not
// following links. An absent root is an empty tree.
using Tree = std::map<std::string, Entry>;
Tree snapshot(const fs::path& root);

// The paths of a tree's links (and other entries that are neither file nor
// folder), in tree order.
std::vector<std::string> links_of(const Tree& tree);

// Each entry made, removed or changed (kind, bytes, mode or time) between two
// snapshots of one tree, as "made PATH", "removed PATH", "changed PATH".
std::vector<std::string> tree_changes(const Tree& before, const Tree& after);

// The relative path in a form that survives a terminal: C-style escapes for
// control characters, quotes and non-UTF-8 bytes.
std::string printable(const std::string& path);

// Writes `content` at `path` (parents created) with the given mode and time.
void write_file(const fs::path& path, const std::string& content, std::uint32_t mode, std::int64_t mtime_sec,
                std::int64_t mtime_nsec);
void set_mtime(const fs::path& path, std::int64_t sec, std::int64_t nsec);

// Whether `rel` is one of the program's temporary files (a copy or a delta
// update on its way).
bool is_temporary(const std::string& rel);

// `size` bytes drawn from `rng`: the same seed, the same bytes.
std::string random_bytes(std::mt19937& rng, std::size_t size);

// The bytes of the file at `path`; empty when it cannot be read (a process's
// /proc entries vanish with it).
std::string read_whole(const fs::path& path);

// Copies a tree with every attribute (cp -a); `to` must not exist.
void copy_tree(const fs::path& from, const fs::path& to);

// Gives every folder below `root` that its owner cannot list or enter back
// its owner's read, write and search bits.
void open_folders(const fs::path& root);

}  // namespace tw::reliability
