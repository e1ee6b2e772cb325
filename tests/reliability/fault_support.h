#pragma once
// What the fault tests share: profiles for any kind of target written the way
// a user's saved profile looks, the run history as the program recorded it,
// the checks every fault ends with (nothing partial under a final name, no
// temporary files, source and target equal), and a small tmpfs the test
// mounts as a destination it can fill up or turn read-only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "models/ssh_connection.h"
#include "utils/json_io.h"

namespace tw::reliability::fault {

namespace fs = std::filesystem;

// ---- profiles --------------------------------------------------------------------

// One profile with one target, given as its endpoint dictionary. Secrets go
// in as plain text: the program reads text that is not an encrypted token as
// it is, so no master key is needed.
struct FaultProfile {
    std::string name = "p";
    std::string sync_mode = "one_way";
    fs::path source;
    ordered_json target;
    int bandwidth_limit = 0;  // MiB/s, 0 unlimited
};
void write_profile(const ProgramHome& home, const FaultProfile& profile);

ordered_json local_target(const fs::path& path);
// An SSH target through `connection`, which must be saved in the program's
// data folder (ConfigStore::save_ssh_connections).
ordered_json ssh_target(const SSHConnection& connection, const fs::path& path);

// ---- the history ------------------------------------------------------------------

struct RunRow {
    std::string status;
    int error_count = 0;
    int files_copied = 0;
};
// Every run the program recorded, oldest first.
std::vector<RunRow> history(const ProgramHome& home);

// The program's text log so far (empty when it wrote none).
std::string log_text(const ProgramHome& home);

// ---- outcome checks ---------------------------------------------------------------

// Files only (folders and other entries left out), by relative path.
std::map<std::string, std::string> files_of(const Tree& tree);

// Faults of a target after a run that met a fault: a file under its final
// name whose content is none of those it may hold (`allowed`: every content
// the source had for that path, or the target's before the run), and any
// temporary file when `temporaries_allowed` is false.
std::vector<std::string> partial_files(const std::map<std::string, std::string>& target,
                                       const std::map<std::string, std::set<std::string>>& allowed,
                                       bool temporaries_allowed);

// Where `target` differs from `source`: missing, different or extra files
// (temporary files count as extra).
std::vector<std::string> differences(const std::map<std::string, std::string>& source,
                                     const std::map<std::string, std::string>& target);

// For a run recorded as `row`: a "success" must have left every source file
// on the target; anything else must have counted an error.
std::vector<std::string> status_faults(const RunRow& row, const std::map<std::string, std::string>& source,
                                       const std::map<std::string, std::string>& target);

// The next run, fault removed: it succeeds (gtest expectations) and leaves
// `target` equal to `source`, with no temporary file left over from the
// faulty run. `read_target` reads a target that is not a local folder;
// `argv_prefix` runs the program through another program (setpriv).
void expect_rerun_completes(const ProgramHome& home, const fs::path& source, const fs::path& target,
                            const std::vector<std::string>& argv_prefix = {});
void expect_rerun_completes(const ProgramHome& home, const fs::path& source,
                            const std::function<std::map<std::string, std::string>()>& read_target);

// ---- helpers ----------------------------------------------------------------------

// Polls `done` every few milliseconds until it holds or `limit` passed;
// whether it held. A limit for a test that would otherwise hang, not a
// measurement.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Waits for a started program; its exit code, or -1 after SIGKILLing it when
// it has not ended within `limit`.
int wait_or_kill(pid_t pid, std::chrono::seconds limit);

// The size of the largest temporary file below `dir` (0 when none).
std::uintmax_t largest_temporary(const fs::path& dir);

// Files below `dir` with their final names (temporary files not counted).
int final_files(const fs::path& dir);

// TW_LONG_FAULTS=1: the cases that cost more time than the ordinary test
// run affords run too.
bool long_form();

// A tmpfs of `size_mib` mounted on `dir` (created when missing), unmounted
// when the object ends. Root only: construct it after checking can_mount().
class TmpfsMount {
public:
    TmpfsMount(fs::path dir, int size_mib);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // Mounts it again read-only or writable, with tmpfs `options` ("size=64m")
    // when given; false while the kernel refuses (a read-only remount is
    // refused while any file there is open for writing).
    bool remount(bool read_only, const std::string& options = {});
    static bool can_mount(std::string& why);

private:
    fs::path dir_;
};

// A folder that any user may enter (the test's usual temporary root is
// private to root), removed with its contents when the object ends.
class OpenDir {
public:
    OpenDir();
    ~OpenDir();
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

}  // namespace tw::reliability::fault
