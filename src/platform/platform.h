#pragma once

// The seam to the operating system: the few calls that differ between Windows
// and other systems. Everything else in Tarnwick is portable C++ and never
// tests _WIN32 itself. Each function says what it does off Windows.

#include <string>
#include <string_view>

namespace tw::platform {

// The per-user data folder: $APPDATA/Tarnwick, else Tarnwick under the home
// directory. Not created here.
std::string app_data_dir();

// Windows: the "\\?\" (or "\\?\UNC\") form that lifts the 260-character
// limit, made from an absolute, normalised path. Elsewhere: `path` unchanged.
std::string long_path(std::string_view path);
// The Windows rule itself, as pure string work so that it is testable on every
// system: `cwd` stands in for the process's current directory.
std::string windows_long_path(std::string_view path, std::string_view cwd);

// Renames `src` over `dst` in one step, replacing an existing `dst`
// atomically, so a reader sees the old file or the new one and a crash never
// leaves neither: POSIX rename; on Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH. Returns 0, or the
// failure as an errno value (POSIX) / a Windows error code.
int replace_file(const std::string& src, const std::string& dst) noexcept;

// Writes `bytes` to `path` (created, or truncated when present) and forces
// them to the disk before returning, so that a rename which follows can never
// expose a file whose data is still only in memory. With `owner_only` a new
// file is readable by its owner alone from the start. Returns 0, or the
// failure as an errno value (POSIX) / a Windows error code.
int write_file_synced(const std::string& path, std::string_view bytes, bool owner_only) noexcept;
// Makes a completed rename in `dir` durable; best effort (some file systems
// refuse to sync a directory, and Windows has nothing to do).
void sync_directory(const std::string& dir) noexcept;

// Moves `path` to the desktop's trash / recycle bin. Never deletes permanently
// and never throws; false with a reason in `error` when the trash could not
// take the file (or there is none).
bool move_to_trash(const std::string& path, std::string& error);

// Windows DPAPI for the current user. dpapi_available() is false elsewhere,
// and the other two then throw.
bool dpapi_available() noexcept;
std::string dpapi_protect(std::string_view data);    // throws "CryptProtectData 실패"
std::string dpapi_unprotect(std::string_view blob);  // throws "CryptUnprotectData 실패"

// Makes a file owner read/write only (mode 600); best effort, never throws.
void restrict_to_owner(const std::string& path) noexcept;

}  // namespace tw::platform
