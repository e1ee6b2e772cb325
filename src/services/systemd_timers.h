#pragma once

// The Linux form of OS-scheduled runs: one systemd user timer and its service
// per profile, in the user's unit folder, so that the user's systemd manager
// starts `--cli run <profile id>` at the scheduled times while the desktop
// program is closed. Enabling and disabling go through `systemctl --user`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/sync_profile.h"

namespace tw {

// $XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user without it.
std::string systemd_user_unit_dir();

// The units' name without extension: "tarnwick-", the profile id with every
// character other than ASCII letters, digits, '_' and '-' made '_' (cut to
// 40 characters), "-", and 12 hexadecimal digits of the id's SHA-256, so
// that ids that differ only in replaced characters never share units.
std::string systemd_unit_name(std::string_view profile_id);

// One word of an ExecStart= line that systemd reads back as exactly `arg`:
// in double quotes, with backslashes, quotes and control characters escaped
// and '%' and '$' doubled so that no specifier or variable is expanded.
std::string systemd_quote_argument(std::string_view arg);

struct SystemdUnits {
    std::string name;     // systemd_unit_name(profile id)
    std::string service;  // text of <name>.service
    std::string timer;    // text of <name>.timer
    // Fixed times that are not HH:MM within a day; left out of the timer.
    std::vector<std::string> invalid_times;
};

// The unit texts for the profile's schedule, launching `program_path`: an
// interval (`interval_minutes`, 0 taken as 30, at least 1) as a timer that
// fires that long after it starts and after each run; fixed times as one
// daily calendar event each. Both catch up on a time missed while the
// machine was off. None for other schedule types or without any valid time.
std::optional<SystemdUnits> build_systemd_units(const SyncProfile& profile, std::string_view program_path);

// Not thread-safe: the owner calls it from one thread at a time. Every
// failure is logged and turned into a false result; nothing is thrown.
class SystemdTimers {
public:
    // The user's unit folder and the running executable.
    SystemdTimers();
    SystemdTimers(std::string unit_dir, std::string program_path);

    // Replaces the profile's units by those of its schedule (written
    // atomically), reloads the user manager and enables and starts the
    // timer. False, with the reason logged, when the schedule gives no
    // timer, a file cannot be written, or no user systemd manager answers;
    // the files then stay for a later attempt.
    bool create_or_update(const SyncProfile& profile);
    // Stops and disables the timer where a manager answers, then removes
    // both files; missing files are fine.
    void delete_units(const std::string& profile_id);
    // The profile's timer file is present.
    bool exists(const std::string& profile_id) const;
    // Starts the profile's service at once; false without its units or a manager.
    bool run_now(const std::string& profile_id);

    const std::string& unit_dir() const noexcept { return unit_dir_; }

private:
    const std::string unit_dir_;
    const std::string program_path_;
};

}  // namespace tw
