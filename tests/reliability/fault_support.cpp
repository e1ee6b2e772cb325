/*
 * Implements the helpers the fault tests share. It writes a one-profile profiles.json into the
 * program's data folder and reads back the run history from the program's SQLite database and its
 * text log. It turns folder snapshots into path-to-content maps, which partial_files, differences
 * and status_faults check. expect_rerun_completes runs profile "p" once more and applies those
 * checks. Process helpers poll with wait_until and then reap or SIGKILL a started run, while
 * TmpfsMount and OpenDir own a mount and a temporary folder and undo them in their destructors.
 */
#include "fault_support.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_harness.h"
#include "data/sqlite.h"

namespace tw::reliability::fault {

void write_profile(const ProgramHome& home, const FaultProfile& p) {
    // The file always holds exactly one profile with a fixed id and exactly one target, and hidden
    // files are not excluded.
    const ordered_json profile = {{"id", "00000000-0000-4000-8000-000000000001"},
                                  {"name", p.name},
                                  {"source", {{"type", "local"}, {"path", p.source.string()}}},
                                  {"targets", ordered_json::array({p.target})},
                                  {"sync_mode", p.sync_mode},
                                  {"filter_rules", {{"exclude_hidden", false}}},
                                  {"allow_bulk_delete", true},
                                  {"bandwidth_limit", p.bandwidth_limit}};
    // Truncating replaces any earlier profiles.json, so a second call before a rerun swaps the
    // target.
    std::ofstream out(home.data_dir() / "profiles.json", std::ios::binary | std::ios::trunc);
    out << dump_json(ordered_json{{"profiles", ordered_json::array({profile})}}, 2);
    // Checked after the write, so a failed open and a failed write both throw.
    if (!out) {
        throw std::runtime_error("cannot write profiles.json");
    }
}

ordered_json local_target(const fs::path& path) { return {{"type", "local"}, {"path", path.string()}}; }

ordered_json ssh_target(const SSHConnection& connection, const fs::path& path) {
    return {{"type", "ssh"}, {"path", path.string()}, {"connection_id", connection.id}};
}

std::vector<RunRow> history(const ProgramHome& home) {
    std::vector<RunRow> rows;
    // No database yet means no run was recorded, so the result is an empty list.
    if (!fs::exists(home.db_path())) {
        return rows;
    }
    sqlite::Connection db(home.db_path().string());
    // rowid breaks ties between runs with the same started_at, which keeps the oldest-first order
    // stable.
    sqlite::Statement select(db, "SELECT status, error_count, files_copied FROM executions ORDER BY started_at, rowid");
    while (select.step()) {
        rows.push_back({select.column_text(0), static_cast<int>(select.column_int64(1)),
                        static_cast<int>(select.column_int64(2))});
    }
    return rows;
}

std::string log_text(const ProgramHome& home) {
    std::ifstream in(home.data_dir() / "logs" / "tarnwick.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

std::map<std::string, std::string> files_of(const Tree& tree) {
    std::map<std::string, std::string> files;
    for (const auto& [rel, entry] : tree) {
        if (entry.kind == Kind::File) {
            files[rel] = entry.content;
        }
    }
    return files;
}

std::vector<std::string> partial_files(const std::map<std::string, std::string>& target,
                                       const std::map<std::string, std::set<std::string>>& allowed,
                                       bool temporaries_allowed) {
    std::vector<std::string> faults;
    for (const auto& [rel, content] : target) {
        // Temporary names are judged by name only. When temporaries are allowed they are skipped
        // whatever their content.
        if (is_temporary(rel)) {
            if (!temporaries_allowed) {
                faults.push_back(fmt::format("temporary file left: {} ({} bytes)", printable(rel), content.size()));
            }
            continue;
        }
        const auto it = allowed.find(rel);
        // A final name passes only when its content equals one recorded for that path. For
        // example, a 2 MiB file cut off at 256 KiB matches none and is reported.
        if (it == allowed.end() || !it->second.contains(content)) {
            faults.push_back(fmt::format("content that never existed under the final name {} ({} bytes)",
                                         printable(rel), content.size()));
        }
    }
    return faults;
}

std::vector<std::string> differences(const std::map<std::string, std::string>& source,
                                     const std::map<std::string, std::string>& target) {
    std::vector<std::string> out;
    for (const auto& [rel, content] : source) {
        const auto it = target.find(rel);
        if (it == target.end()) {
            out.push_back("missing on the target: " + printable(rel));
        } else if (it->second != content) {
            out.push_back(fmt::format("different on the target: {} ({} bytes, source {})", printable(rel),
                                      it->second.size(), content.size()));
        }
    }
    // A second pass finds names that only the target has.
    for (const auto& [rel, content] : target) {
        if (!source.contains(rel)) {
            out.push_back("extra on the target: " + printable(rel));
        }
    }
    return out;
}

std::vector<std::string> status_faults(const RunRow& row, const std::map<std::string, std::string>& source,
                                       const std::map<std::string, std::string>& target) {
    std::vector<std::string> faults;
    if (row.status == "success") {
        // Contents are partial_files' to judge: a source changed after its
        // copy ended leaves a whole earlier content, which is no fault.
        for (const auto& [rel, content] : source) {
            if (!target.contains(rel)) {
                faults.push_back("history says success, yet missing on the target: " + printable(rel));
            }
        }
    } else if (row.status != "partial" && row.status != "failed") {
        faults.push_back("history status " + row.status + " after the run ended");
    } else if (row.error_count == 0) {
        faults.push_back("history status " + row.status + " with no error counted");
    }
    return faults;
}

void expect_rerun_completes(const ProgramHome& home, const fs::path& source,
                            const std::function<std::map<std::string, std::string>()>& read_target) {
    // Reruns "p", the name write_profile gives by default.
    const ProcessResult rerun = home.run("p");
    EXPECT_EQ(rerun.code, 0) << rerun.out << rerun.err;
    // Each difference is its own failure, so all of them are reported rather than only the first.
    for (const std::string& d : differences(files_of(snapshot(source)), read_target())) {
        ADD_FAILURE() << "after the next run: " << d;
    }
    const std::vector<RunRow> rows = history(home);
    // ASSERT returns here when no row exists, before rows.back() could read from an empty vector.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, "success");
}

void expect_rerun_completes(const ProgramHome& home, const fs::path& source, const fs::path& target,
                            const std::vector<std::string>& argv_prefix) {
    // Without a prefix, the program runs as usual and the local folder is read through the other
    // overload.
    if (argv_prefix.empty()) {
        expect_rerun_completes(home, source, [&] { return files_of(snapshot(target)); });
        return;
    }
    std::vector<std::string> argv = argv_prefix;
    // The prefix program then runs the program's binary with "--cli run -- p", in the home's
    // environment.
    argv.insert(argv.end(), {test::tarnwick_program(), "--cli", "run", "--", "p"});
    const ProcessResult rerun = run_process(argv, home.env());
    EXPECT_EQ(rerun.code, 0) << rerun.out << rerun.err;
    for (const std::string& d : differences(files_of(snapshot(source)), files_of(snapshot(target)))) {
        ADD_FAILURE() << "after the next run: " << d;
    }
    const std::vector<RunRow> rows = history(home);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, "success");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // steady_clock is used so that wall-clock changes neither stretch nor cut the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // done is tested before the deadline, so a condition that already holds returns true even
        // with a zero limit.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int wait_or_kill(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    // WNOHANG reaps the child as soon as it has ended; status is filled only by that successful
    // call.
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // A death by signal maps to 128 plus the signal number. SIGKILL gives 137, so only a timeout
    // returns -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::uintmax_t largest_temporary(const fs::path& dir) {
    std::uintmax_t largest = 0;
    std::error_code ec;
    // An error ends the walk quietly; a missing folder gives 0.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (is_temporary(it->path().filename().string())) {
            std::error_code size_ec;
            const std::uintmax_t size = it->file_size(size_ec);
            // An entry whose size cannot be read, such as a file that vanished, is skipped rather
            // than counted as 0.
            largest = size_ec ? largest : std::max(largest, size);
        }
    }
    return largest;
}

int final_files(const fs::path& dir) {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code type_ec;
        // type_ec keeps an entry that vanished from ending the walk; that entry is simply not
        // counted.
        if (it->is_regular_file(type_ec) && !is_temporary(it->path().filename().string())) {
            ++count;
        }
    }
    return count;
}

bool long_form() {
    const char* value = std::getenv("TW_LONG_FAULTS");
    // Only the exact value "1" turns the long cases on.
    return value != nullptr && std::string(value) == "1";
}

TmpfsMount::TmpfsMount(fs::path dir, int size_mib) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // The size is in MiB, so 16 gives size=16m; mode 0755 lets other users enter.
    const std::string options = fmt::format("size={}m,mode=0755", size_mib);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        // errno is read right after the failed mount, before anything else can change it.
        throw std::runtime_error(fmt::format("mount tmpfs on {}: {}", dir_.string(), std::strerror(errno)));
    }
}

TmpfsMount::~TmpfsMount() {
    // Lazily: a program the test gave up on may still hold a file there.
    ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount(bool read_only, const std::string& options) {
    // Empty options pass null rather than an empty string.
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (read_only ? static_cast<unsigned long>(MS_RDONLY) : 0UL),
                   options.empty() ? nullptr : options.c_str()) == 0;
}

bool TmpfsMount::can_mount(std::string& why) {
    // Only the effective user id is checked.
    if (::geteuid() != 0) {
        why = "mounting a tmpfs needs root";
        return false;
    }
    return true;
}

OpenDir::OpenDir() {
    std::string templ = (fs::temp_directory_path() / "tarnwick-fault-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, which the
    // permissions call below widens.
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
    // replace sets exactly 0755, so other users can enter the folder.
    fs::permissions(path_, static_cast<fs::perms>(0755), fs::perm_options::replace);
}

OpenDir::~OpenDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Folders that a test made unreadable or unwritable get owner rights back first, or
        // remove_all could not enter or empty them. Symlinked folders are left alone.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // Errors are swallowed, because the destructor must not throw.
    fs::remove_all(path_, ec);
}

}  // namespace tw::reliability::fault
