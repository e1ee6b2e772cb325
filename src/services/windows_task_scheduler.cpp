/*
 * Registers a profile's schedule as Windows scheduled tasks by driving the schtasks command
 * through an injectable runner. Free helpers build task names, the launch command line and the
 * /create arguments, and parse /query CSV output. WindowsTaskScheduler combines them: find_tasks
 * lists the tasks whose names start with the profile's base name, and delete_tasks, exists,
 * run_now and create_or_update all go through it. create_or_update first deletes every task found,
 * then creates one task per fixed time or a single interval task. When available_ is false, each
 * member returns without running any command.
 */
#include "services/windows_task_scheduler.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("services.windows_task_scheduler"); }

// Longest part of the profile id, in characters, kept in a task name; the rest is dropped.
constexpr std::size_t kMaxIdLength = 80;


// Accepts only digits after trimming blanks, at most 9 of them, so std::stol cannot overflow. "07"
// gives 7, while "7a", "-1" or "" give nothing.
std::optional<long> whole_number(std::string_view text) {
    text = trim_blanks(text);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stol(std::string(text));
}

// The name from task_name with no suffix argument. The interval task uses it, and parse_task_names
// matches task names against it as a prefix.
std::string base_name(std::string_view profile_id) { return task_name(profile_id); }

// If the process does not start, the result is false with the platform's error. Otherwise ok means
// exit code 0, and the message is stdout and stderr joined by a newline and trimmed;
// parse_task_names reads it on success, and logs show it on failure.
TaskToolResult run_schtasks(const std::vector<std::string>& argv) {
    const platform::ProcessResult result = platform::run_process(argv);
    if (!result.started) {
        return {false, result.error};
    }
    std::string joined = result.out;
    if (!result.err.empty()) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += result.err;
    }
    return {result.exit_code == 0, std::string(trim_blanks(joined))};
}

}  // namespace

std::string task_name(std::string_view profile_id, std::string_view suffix) {
    // Cut by characters, not bytes: a multi-byte character counts once.
    std::string cut;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < profile_id.size() && characters < kMaxIdLength; ++characters) {
        const auto lead = static_cast<unsigned char>(profile_id[i]);
        // Byte length of the character, taken from its lead byte; a stray continuation byte counts
        // as one. The clamp below keeps a truncated sequence at the end from stepping past the
        // text.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, profile_id.size() - i);
        const char c = profile_id[i];
        // Only single-byte letters, digits and _ . - survive; every other character, whatever its
        // byte length, becomes one '_'. Example: "a é" becomes "a__".
        const bool keep = length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-');
        cut += keep ? c : '_';
        i += length;
    }
    std::string name = "Tarnwick_" + cut;
    if (!suffix.empty()) {
        name += '_';
        name += suffix;
    }
    return name;
}

std::string launch_command(std::string_view profile_id, std::string_view program_path) {
    // The program path is wrapped in plain quotes, while the profile id goes through the
    // platform's Windows argument quoting.
    return "\"" + std::string(program_path) + "\" --cli run " + platform::windows_quote_argument(profile_id);
}

std::vector<std::string> build_create_args(std::string_view profile_id, const ScheduleConfig& schedule,
                                           std::optional<std::string_view> time_str,
                                           const std::string& launch_cmd) {
    std::string name;
    std::vector<std::string> trigger;
    if (schedule.type == ScheduleType::INTERVAL) {
        // Zero means the 30-minute default; a negative value is raised to 1.
        int minutes = schedule.interval_minutes == 0 ? 30 : schedule.interval_minutes;
        minutes = std::max(minutes, 1);
        name = base_name(profile_id);
        trigger = {"/sc", "minute", "/mo", std::to_string(minutes)};
    } else if (schedule.type == ScheduleType::FIXED_TIME && time_str.has_value()) {
        // Example: " 9:5 " gives hour 9 and minute 5, the task name suffix "0905" and the trigger
        // "/st 09:05". A text without a colon, or with non-digit parts, yields no arguments.
        const std::string_view text = trim_blanks(*time_str);
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            return {};
        }
        const auto hour = whole_number(text.substr(0, colon));
        const auto minute = whole_number(text.substr(colon + 1));
        if (!hour || !minute) {
            return {};
        }
        name = task_name(profile_id, fmt::format("{:02d}{:02d}", *hour, *minute));
        trigger = {"/sc", "daily", "/st", fmt::format("{:02d}:{:02d}", *hour, *minute)};
    } else {
        return {};
    }
    // /f replaces a task of the same name, and /rl LIMITED runs it without elevated rights; the
    // trigger flags are appended last.
    std::vector<std::string> args = {"schtasks", "/create", "/f", "/tn", name, "/tr", launch_cmd, "/rl", "LIMITED"};
    args.insert(args.end(), trigger.begin(), trigger.end());
    return args;
}

std::vector<std::string> parse_task_names(std::string_view query_output, std::string_view base) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < query_output.size()) {
        std::size_t end = query_output.find('\n', start);
        if (end == std::string_view::npos) {
            end = query_output.size();
        }
        std::string_view line = query_output.substr(start, end - start);
        start = end + 1;
        // A /query CSV line begins with the quoted task path, e.g. "\Name_ab_0905",... The quote
        // and the leading root backslash are stripped, and the field ends at the next quote or
        // comma.
        if (!line.empty() && line.front() == '"') {
            line.remove_prefix(1);
        }
        if (!line.empty() && line.front() == '\\') {
            line.remove_prefix(1);
        }
        const std::string_view field = trim_blanks(line.substr(0, line.find_first_of("\",")));
        // A prefix match: every task whose name starts with base is returned, in output order.
        if (!field.empty() && field.substr(0, base.size()) == base) {
            names.emplace_back(field);
        }
    }
    return names;
}

WindowsTaskScheduler::WindowsTaskScheduler()
    : WindowsTaskScheduler(run_schtasks, platform::is_windows(), platform::executable_path()) {}

WindowsTaskScheduler::WindowsTaskScheduler(Runner runner, bool available, std::string program_path)
    : runner_(std::move(runner)), available_(available), program_path_(std::move(program_path)) {}

std::string WindowsTaskScheduler::launch_command(std::string_view profile_id) const {
    return tw::launch_command(profile_id, program_path_);
}

std::vector<std::string> WindowsTaskScheduler::find_tasks(const std::string& profile_id) {
    // Being unavailable, or a failed query, gives an empty list, which exists reads as no task.
    if (!available_) {
        return {};
    }
    const TaskToolResult result = runner_({"schtasks", "/query", "/fo", "csv", "/nh"});
    if (!result.ok) {
        return {};
    }
    return parse_task_names(result.message, base_name(profile_id));
}

void WindowsTaskScheduler::delete_tasks(const std::string& profile_id) {
    for (const std::string& name : find_tasks(profile_id)) {
        const TaskToolResult result = runner_({"schtasks", "/delete", "/f", "/tn", name});
        if (!result.ok) {
            logger()->warn("작업 삭제 실패({}): {}", name, result.message);
        }
    }
}

bool WindowsTaskScheduler::exists(const std::string& profile_id) {
    return !find_tasks(profile_id).empty();
}

bool WindowsTaskScheduler::run_now(const std::string& profile_id) {
    const std::vector<std::string> names = find_tasks(profile_id);
    if (names.empty()) {
        return false;
    }
    // Only the first matching task is started, even when a profile has one task per fixed time.
    const TaskToolResult result = runner_({"schtasks", "/run", "/tn", names.front()});
    if (!result.ok) {
        logger()->warn("작업 즉시 실행 실패: {}", result.message);
    }
    return result.ok;
}

bool WindowsTaskScheduler::create_or_update(const SyncProfile& profile) {
    if (!available_) {
        return false;
    }
    // Existing tasks go first, so times removed from the profile leave no task behind.
    delete_tasks(profile.id);
    const std::string command = launch_command(profile.id);
    int created = 0;
    bool all_ok = true;
    if (profile.schedule.type == ScheduleType::FIXED_TIME) {
        for (const std::string& time : profile.schedule.fixed_times) {
            const std::vector<std::string> args = build_create_args(profile.id, profile.schedule, time, command);
            if (args.empty()) {
                // A time that does not parse is skipped without clearing all_ok.
                continue;
            }
            const TaskToolResult result = runner_(args);
            if (result.ok) {
                ++created;
            } else {
                logger()->error("OS 작업 생성 실패({}/{}): {}", profile.name, time, result.message);
                all_ok = false;
            }
        }
    } else if (profile.schedule.type == ScheduleType::INTERVAL) {
        const TaskToolResult result =
            runner_(build_create_args(profile.id, profile.schedule, std::nullopt, command));
        if (result.ok) {
            ++created;
        } else {
            logger()->error("OS 작업 생성 실패({}): {}", profile.name, result.message);
            all_ok = false;
        }
    } else {
        return false;
    }
    if (created > 0) {
        logger()->info("Windows 작업 등록: {} ({}개)", profile.name, created);
    }
    // True only when no creation failed and at least one task was made; fixed times that all fail
    // to parse therefore give false.
    return all_ok && created > 0;
}

}  // namespace tw
