#pragma once

// The badge the sync page shows per profile: when a backup last succeeded and
// whether the latest run failed, as a level and a Korean sentence. Pure
// functions of the two history rows and the current time; thread-safe.

#include <optional>
#include <string>

#include "models/datetime.h"
#include "utils/json_io.h"

namespace tw {

struct BackupHealth {
    std::string level;  // "ok", "warn", "stale", "fail" or "never"
    std::string text;
};

// "방금 전" under a minute (and for a time in the future), then whole
// minutes, hours or days ("3분 전", "24시간 전", "2일 전"); empty when `time`
// is missing.
std::string ago_text(std::optional<DateTime> time, DateTime now);

// `last_success` and `last_exec` are execution history rows (as returned by
// get_last_success / get_last_execution) or nothing; only their
// "started_at" and, of the latest, "status" are read. A "started_at" that
// cannot be read counts as missing.
BackupHealth compute_health(const std::optional<ordered_json>& last_success,
                            const std::optional<ordered_json>& last_exec, DateTime now);
// As above, at the current time.
BackupHealth compute_health(const std::optional<ordered_json>& last_success,
                            const std::optional<ordered_json>& last_exec);

}  // namespace tw
