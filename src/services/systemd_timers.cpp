/*
 * Turns a profile's schedule into the text of a systemd user service and timer, and manages those
 * files and the user manager through systemctl. build_systemd_units produces the names and texts
 * without touching disk. SystemdTimers writes them into its unit folder, each through a temp file
 * renamed into place, then reloads, enables and restarts the timer. Values written into unit files
 * go through plain_value or systemd_quote_argument, and commands run systemctl with an argument
 * vector and a 30-second limit. Unit names come only from systemd_unit_name, so the create,
 * delete, exists and run paths find the same files for an id.
 */
#include "services/systemd_timers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("services.systemd_timers"); }

// Caps the readable part of the unit name; the appended digest still separates long ids that share
// their first 40 characters.
constexpr std::size_t kMaxIdLength = 40;
// Matches the 30 seconds stated in systemctl_message's timeout text.
constexpr int kSystemctlTimeoutMs = 30000;


// Accepts one or two ASCII digits after trimming, below `limit`: "7" gives 7 and "09" gives 9,
// while "60" with limit 60, "123" or "-1" give nothing. The length check keeps stoi within range.
std::optional<int> number_below(std::string_view text, int limit) {
    text = trim_blanks(text);
    if (text.empty() || text.size() > 2 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int value = std::stoi(std::string(text));
    return value < limit ? std::optional<int>(value) : std::nullopt;
}

// "H:M" with blanks allowed, as the calendar form "HH:MM:00".
std::optional<std::string> calendar_time(std::string_view text) {
    // Example: " 7:5 " gives "07:05:00", while "24:00", "7" and "7:5:0" give nothing, the last
    // because "5:0" is not all digits.
    text = trim_blanks(text);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto hour = number_below(text.substr(0, colon), 24);
    const auto minute = number_below(text.substr(colon + 1), 60);
    if (!hour || !minute) {
        return std::nullopt;
    }
    return fmt::format("{:02d}:{:02d}:00", *hour, *minute);
}

// A value systemd shows as it is: no line breaks (a line ending in a
// backslash would continue on the next one) and no specifiers.
std::string plain_value(std::string_view text) {
    // Control characters become spaces, '%' is doubled and '\' becomes '/': "a<tab>b 50%" gives "a
    // b 50%%", and the result is trimmed.
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += ' ';
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\\') {
            out += '/';
        } else {
            out += c;
        }
    }
    return std::string(trim_blanks(out));
}

std::string systemctl_message(const platform::ProcessResult& result) {
    // The reason is chosen in this order: the process never started, it timed out, its own output,
    // and last its exit code when it printed nothing.
    if (!result.started) {
        return result.error;
    }
    if (result.timed_out) {
        return "systemctl --user did not answer within 30 seconds";
    }
    std::string joined = result.out;
    if (!result.err.empty()) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += result.err;
    }
    joined = std::string(trim_blanks(joined));
    return joined.empty() ? fmt::format("systemctl exited with {}", result.exit_code) : joined;
}

// `systemctl --user` with the arguments as a vector: unit names never pass
// through a shell.
bool systemctl(std::vector<std::string> args, std::string& message) {
    // Example: {"daemon-reload"} runs systemctl --user daemon-reload.
    args.insert(args.begin(), {"systemctl", "--user"});
    const platform::ProcessResult result = platform::run_process(args, kSystemctlTimeoutMs);
    if (result.started && !result.timed_out && result.exit_code == 0) {
        return true;
    }
    message = systemctl_message(result);
    return false;
}

// The new text in a file beside the target, then renamed over it: a reader
// (the systemd manager) sees the old unit or the new one, never half of it.
bool write_atomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
    const std::string temp = path.string() + ".tmp";
    if (const int err = platform::write_file_synced(temp, text, false); err != 0) {
        error = platform_error_text(err, temp);
        return false;
    }
    if (const int err = platform::replace_file(temp, path.string()); err != 0) {
        std::error_code ignored;
        // Removing the temp file is best effort; the rename's error is what gets reported.
        std::filesystem::remove(temp, ignored);
        error = platform_error_text(err, path.string());
        return false;
    }
    platform::sync_directory(path.parent_path().string());
    return true;
}

}  // namespace

std::string systemd_user_unit_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is to be ignored, as every XDG reader does.
    const std::filesystem::path base = config != nullptr && *config == '/'
                                           ? std::filesystem::path(config)
                                           : std::filesystem::path(platform::home_dir()) / ".config";
    return (base / "systemd" / "user").string();
}

std::string systemd_unit_name(std::string_view profile_id) {
    std::string safe;
    // Example: "my profile" gives "tarnwick-my_profile-" followed by 12 digest digits; the digest
    // covers the whole id, not the cut one.
    for (const char c : profile_id.substr(0, std::min(profile_id.size(), kMaxIdLength))) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        safe += keep ? c : '_';
    }
    return "tarnwick-" + safe + "-" + digest_hex("sha256", profile_id).substr(0, 12);
}

std::string systemd_quote_argument(std::string_view arg) {
    std::string out = "\"";
    for (const char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        // Example: 50%$ gives "50%%$$", and a tab gives \x09 inside the quotes.
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\x{:02x}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::optional<SystemdUnits> build_systemd_units(const SyncProfile& profile, std::string_view program_path) {
    SystemdUnits units;
    units.name = systemd_unit_name(profile.id);
    std::string triggers;
    if (profile.schedule.type == ScheduleType::INTERVAL) {
        // 0 becomes 30, and a negative value such as -5 becomes 1 through the max.
        const int minutes = std::max(profile.schedule.interval_minutes == 0 ? 30 : profile.schedule.interval_minutes, 1);
        // Example with 30: OnActiveSec=30min and OnUnitActiveSec=30min, so the first run comes 30
        // minutes after the timer starts and each later one 30 minutes after the previous
        // activation.
        triggers = fmt::format("OnActiveSec={0}min\nOnUnitActiveSec={0}min\n", minutes);
    } else if (profile.schedule.type == ScheduleType::FIXED_TIME) {
        for (const std::string& time : profile.schedule.fixed_times) {
            if (const auto at = calendar_time(time)) {
                triggers += "OnCalendar=*-*-* " + *at + "\n";
            } else {
                units.invalid_times.push_back(time);
            }
        }
    }
    // No triggers covers other schedule types, and fixed-time profiles whose times are all invalid
    // or whose list is empty.
    if (triggers.empty()) {
        return std::nullopt;
    }
    const std::string description = plain_value("Tarnwick: " + profile.name);
    // The service is oneshot and runs the command-line run for the profile id, with both the
    // program and the id quoted for systemd.
    units.service = fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart={} --cli run {}\n",
        description, systemd_quote_argument(program_path), systemd_quote_argument(profile.id));
    units.timer = fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "\n"
        "[Timer]\n"
        "{}"
        "Persistent=true\n"
        "Unit={}.service\n"
        "\n"
        "[Install]\n"
        "WantedBy=timers.target\n",
        description, triggers, units.name);
    return units;
}

SystemdTimers::SystemdTimers() : SystemdTimers(systemd_user_unit_dir(), platform::executable_path()) {}

SystemdTimers::SystemdTimers(std::string unit_dir, std::string program_path)
    : unit_dir_(std::move(unit_dir)), program_path_(std::move(program_path)) {}

bool SystemdTimers::exists(const std::string& profile_id) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(unit_dir_) / (systemd_unit_name(profile_id) + ".timer"), ec);
}

void SystemdTimers::delete_units(const std::string& profile_id) {
    const std::string name = systemd_unit_name(profile_id);
    const std::filesystem::path dir(unit_dir_);
    std::error_code ec;
    // Either file being present counts, so a leftover single file is also cleaned up; with neither
    // present, no systemctl call is made.
    const bool present = std::filesystem::exists(dir / (name + ".timer"), ec) ||
                         std::filesystem::exists(dir / (name + ".service"), ec);
    if (!present) {
        return;
    }
    std::string message;
    // A failed disable still lets the files be removed below.
    const bool stopped = systemctl({"disable", "--now", name + ".timer"}, message);
    if (!stopped) {
        logger()->warn("작업 삭제 실패({}): {}", name, message);
    }
    for (const char* extension : {".timer", ".service"}) {
        std::filesystem::remove(dir / (name + extension), ec);
        if (ec) {
            logger()->warn("작업 삭제 실패({}): {}", name, ec.message());
        }
    }
    // The reload is sent only when the earlier call succeeded, so a manager that did not answer is
    // not asked again.
    if (stopped) {
        (void)systemctl({"daemon-reload"}, message);
    }
}

bool SystemdTimers::create_or_update(const SyncProfile& profile) {
    const std::optional<SystemdUnits> units = build_systemd_units(profile, program_path_);
    // Each invalid time is logged here, whether or not other times are valid.
    if (profile.schedule.type == ScheduleType::FIXED_TIME) {
        for (const std::string& time : profile.schedule.fixed_times) {
            if (!calendar_time(time)) {
                logger()->error("OS 작업 생성 실패({}/{}): {}", profile.name, time, "시각은 HH:MM 형식이어야 합니다");
            }
        }
    }
    if (!units) {
        // Nothing of the old schedule may keep firing.
        delete_units(profile.id);
        // Realtime and manual profiles also reach this branch and return false without this
        // message.
        if (profile.schedule.type == ScheduleType::FIXED_TIME) {
            logger()->error("OS 작업 생성 실패({}): {}", profile.name, "유효한 시각이 없습니다");
        }
        return false;
    }
    if (program_path_.empty()) {
        // A unit without a program would fail at every due time instead.
        logger()->error("OS 작업 생성 실패({}): {}", profile.name, "실행 파일 경로를 알 수 없습니다");
        return false;
    }
    const std::filesystem::path dir(unit_dir_);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string error;
    // A folder error is formatted like the platform error text and stops the chain before any
    // write.
    if (ec) {
        error = fmt::format("[Errno {}] {}: '{}'", ec.value(), ec.message(), dir.string());
    }
    // The service is written before the timer, so the timer never refers to a missing service, and
    // the reload comes before enable, so the manager knows the new files. The && chain stops at
    // the first failure, whose message is left in error, and files written so far stay.
    if (error.empty() && write_atomically(dir / (units->name + ".service"), units->service, error) &&
        write_atomically(dir / (units->name + ".timer"), units->timer, error) &&
        systemctl({"daemon-reload"}, error) && systemctl({"enable", units->name + ".timer"}, error) &&
        // restart, not start: a timer already running keeps its old triggers.
        systemctl({"restart", units->name + ".timer"}, error)) {
        // Example: three fixed times with one invalid log a count of 2 and return false, even
        // though the timer is live.
        const std::size_t count = profile.schedule.type == ScheduleType::FIXED_TIME
                                      ? profile.schedule.fixed_times.size() - units->invalid_times.size()
                                      : 1;
        logger()->info("systemd 타이머 등록: {} ({}개)", profile.name, count);
        return units->invalid_times.empty();
    }
    logger()->error("OS 작업 생성 실패({}): {}", profile.name, error);
    return false;
}

bool SystemdTimers::run_now(const std::string& profile_id) {
    // The timer file stands for the units; a service file without it is not started.
    if (!exists(profile_id)) {
        return false;
    }
    std::string message;
    // --no-block: the run may take hours; the service starts it and we return.
    if (!systemctl({"start", "--no-block", systemd_unit_name(profile_id) + ".service"}, message)) {
        logger()->warn("작업 즉시 실행 실패: {}", message);
        return false;
    }
    return true;
}

}  // namespace tw
