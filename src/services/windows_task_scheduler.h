#pragma once

// Registers profile schedules as tasks of the Windows Task Scheduler through
// schtasks.exe, so that the command line runs a profile at its times while
// the desktop program is closed. The tasks belong to the current user, need
// no administrator rights and run while that user is logged on. Elsewhere
// every operation does nothing and reports failure or emptiness.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/sync_profile.h"

namespace tw {

// "Tarnwick_" + the profile id with every character other than ASCII letters,
// digits, '_', '.' and '-' made '_', cut to its first 80 characters; a
// non-empty `suffix` follows after an underscore ("0930" for a 09:30 task).
std::string task_name(std::string_view profile_id, std::string_view suffix = "");

// The task's action: `program_path` in double quotes, " --cli run ", and the
// id quoted by the Windows command-line rules, so that it always arrives as
// one argument whatever it holds.
std::string launch_command(std::string_view profile_id, std::string_view program_path);

// The schtasks arguments that create the task for one interval schedule or
// one fixed time (`time_str`, "H:M" with blanks allowed around it): empty for
// a fixed time that is not two numbers, a fixed-time schedule without a time,
// or any other schedule type. The interval is `interval_minutes`, 0 taken as
// 30, at least 1. Hours and minutes are not range-checked: schtasks refuses an
// impossible time and the creation is reported as failed.
std::vector<std::string> build_create_args(std::string_view profile_id, const ScheduleConfig& schedule,
                                           std::optional<std::string_view> time_str,
                                           const std::string& launch_cmd);

// Task names in the output of `schtasks /query /fo csv /nh` that begin with
// `base_name`: of each line the first field, less one leading quote and one
// leading backslash, up to the next quote or comma, trimmed.
std::vector<std::string> parse_task_names(std::string_view query_output, std::string_view base_name);

// What one schtasks invocation did: success when it exited with 0; the two
// outputs joined and trimmed, or why it could not start.
struct TaskToolResult {
    bool ok = false;
    std::string message;
};

// Not thread-safe: the owner (the application container) calls it from one
// thread at a time.
class WindowsTaskScheduler {
public:
    // Runs the tool with the given arguments (argv[0] is "schtasks").
    using Runner = std::function<TaskToolResult(const std::vector<std::string>& argv)>;

    // The real tool through the platform layer, available on Windows only,
    // launching the running executable.
    WindowsTaskScheduler();
    // For tests off Windows: a stand-in for schtasks.exe.
    WindowsTaskScheduler(Runner runner, bool available, std::string program_path);

    bool is_available() const noexcept { return available_; }
    // launch_command() for the program this scheduler launches.
    std::string launch_command(std::string_view profile_id) const;

    // Replaces every task of the profile by those of its schedule. True only
    // when every attempted creation succeeded and at least one task exists.
    bool create_or_update(const SyncProfile& profile);
    // Deletes every task whose name begins with the profile's base name.
    void delete_tasks(const std::string& profile_id);
    bool exists(const std::string& profile_id);
    // Starts the profile's first task at once; false without one.
    bool run_now(const std::string& profile_id);

    // The profile's task names as the tool lists them; empty on failure.
    std::vector<std::string> find_tasks(const std::string& profile_id);

private:
    const Runner runner_;
    const bool available_;
    const std::string program_path_;
};

}  // namespace tw
