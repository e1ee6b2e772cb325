#pragma once

// Keep-both conflict resolution: the target's version of a file is kept under
// a new name beside it before the source version replaces it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "transport/base_transport.h"

namespace tw {

// "{dir}/{name} (conflict-{side}-{YYYYMMDD-HHMMSS}){ext}" at `when` in local
// time, joined with the local separator; name and ext are split before the
// last point (".env" has no extension). Two copies of one file in the same
// second share a name. A name that would pass the longest a file system
// takes is shortened at the end of its stem (fit_name).
std::string generate_conflict_name_at(std::string_view relative_path, std::string_view side,
                                      std::chrono::system_clock::time_point when);
// The same, now.
std::string generate_conflict_name(std::string_view relative_path, std::string_view side = "source");

// Copies file_path to base_path joined with its conflict name, on the same
// transport, and returns the copy's full path. Never throws: a failure is
// logged and gives nullopt, and the caller goes on with the overwrite.
// Thread-safe as far as the transport is.
std::optional<std::string> create_conflict_copy(BaseTransport& transport, const std::string& base_path,
                                                const std::string& file_path, std::string_view relative_path,
                                                std::string_view side = "source");

}  // namespace tw
