/*
 * Adds or removes the log-in entry: on Windows through the platform's run-at-logon call, elsewhere
 * by writing or deleting an XDG autostart file. The file's Exec= line comes from
 * desktop_exec_argument, which applies two layers of escaping. Errors inside set_startup_entry are
 * raised as exceptions and turned into a logged false result at its single catch.
 */
#include "services/startup_entry.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tw {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("services.startup"); }

constexpr std::string_view kValueName = "Tarnwick";

// Written beside the target and renamed over it: a session that starts while
// we write finds the old entry or the new one.
void write_entry(const std::filesystem::path& path, const std::string& text) {
    std::error_code ec;
    // Missing parent folders, such as a fresh autostart folder, are created first.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        throw_platform_error(ec.value(), path.parent_path().string());
    }
    const std::string temp = path.string() + ".tmp";
    if (const int err = platform::write_file_synced(temp, text, false); err != 0) {
        throw_platform_error(err, temp);
    }
    if (const int err = platform::replace_file(temp, path.string()); err != 0) {
        // On a failed rename the temp file is removed, and any error from that removal is ignored
        // so the rename's error is the one thrown.
        std::filesystem::remove(temp, ec);
        throw_platform_error(err, path.string());
    }
    // The folder is synced so that the rename itself is durable.
    platform::sync_directory(path.parent_path().string());
}

void set_linux_entry(bool enabled, const std::string& program_path) {
    const std::filesystem::path path = autostart_entry_path();
    if (enabled) {
        write_entry(path, autostart_entry(program_path));
        return;
    }
    std::error_code ec;
    // std::filesystem::remove reports a missing file as false without setting an error, so
    // removing an absent entry does not throw.
    std::filesystem::remove(path, ec);
    if (ec) {
        throw_platform_error(ec.value(), path.string());
    }
}

}  // namespace

std::string autostart_entry_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset or relative XDG_CONFIG_HOME falls back to ~/.config.
    const std::filesystem::path base = config != nullptr && *config == '/'
                                           ? std::filesystem::path(config)
                                           : std::filesystem::path(platform::home_dir()) / ".config";
    return (base / "autostart" / "tarnwick.desktop").string();
}

std::string desktop_exec_argument(std::string_view arg) {
    // First the quoting rule of Exec=, then the file's string escapes: a
    // launcher undoes them in the opposite order.
    std::string quoted = "\"";
    // Example: a"b% becomes "a\"b%%" after this loop and "a\\"b%%" after the next one, where only
    // the backslash is doubled again.
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (const char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_entry(std::string_view program_path) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tarnwick\n"
        "Comment=File sync and backup\n"
        "Exec={} --minimized\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_exec_argument(program_path));
}

bool set_startup_entry(bool enabled, const std::string& program_path) {
    try {
        if (platform::is_windows()) {
            std::string error;
            // The path is wrapped in double quotes so that a path with spaces stays one argument.
            const std::string command = "\"" + program_path + "\" --minimized";
            if (!platform::set_run_at_logon(kValueName, command, enabled, error)) {
                throw std::runtime_error(error);
            }
        } else {
            set_linux_entry(enabled, program_path);
        }
        logger()->info(enabled ? "시작프로그램 등록 완료" : "시작프로그램 해제 완료");
        return true;
    } catch (const std::exception& e) {
        logger()->warn("시작프로그램 설정 실패: {}", e.what());
        return false;
    }
}

}  // namespace tw
