#pragma once

// Date-times of the data model: instants with microsecond precision, written
// and read as local wall-clock time without a zone designator
// ("2024-03-01T09:15:00", ".ffffff" appended only when the microseconds are
// not zero). All functions are thread-safe.

#include <chrono>
#include <string>
#include <string_view>

namespace tw {

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

DateTime now();

// Local time of `t`, "YYYY-MM-DDTHH:MM:SS[.ffffff]".
std::string format_local_iso(DateTime t);

// Reads "YYYY-MM-DD", optionally followed by "T" (or a blank) and
// "HH:MM[:SS[.f]]" with one to six fraction digits, as local time.
// Throws InvalidArgumentError("Invalid isoformat string: '...'") otherwise.
DateTime parse_local_iso(std::string_view text);

}  // namespace tw
