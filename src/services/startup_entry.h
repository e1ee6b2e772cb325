#pragma once

// Starting the desktop program (minimised) when the user logs in. Windows:
// the value "Tarnwick" under the current user's Run key. Linux: an XDG
// autostart entry, $XDG_CONFIG_HOME/autostart/tarnwick.desktop.

#include <string>
#include <string_view>

namespace tw {

// $XDG_CONFIG_HOME/autostart/tarnwick.desktop, ~/.config/... without it.
std::string autostart_entry_path();

// One argument of a desktop entry's Exec= value, as the value is stored in
// the file: in double quotes with '"', '`', '$' and '\\' escaped, '%' doubled
// (no field code), and then the string escapes of the file format applied,
// so that a launcher reads back exactly `arg`.
std::string desktop_exec_argument(std::string_view arg);

// The autostart entry that launches `program_path` with --minimized.
std::string autostart_entry(std::string_view program_path);

// Adds (enabled) or removes the log-in entry for `program_path` and logs
// "시작프로그램 등록 완료" / "시작프로그램 해제 완료"; any failure logs the
// warning "시작프로그램 설정 실패: {error}" and gives false. Removing an
// entry that is not there is no error. Never throws.
bool set_startup_entry(bool enabled, const std::string& program_path);

}  // namespace tw
