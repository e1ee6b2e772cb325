#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/datetime.h"
#include "models/enums.h"
#include "models/filter_rule.h"
#include "models/sync_endpoint.h"
#include "models/uuid.h"
#include "utils/json_io.h"

namespace tw {

// When a profile runs. A value type; not thread-safe.
struct ScheduleConfig {
    ScheduleType type = ScheduleType::MANUAL;
    int interval_minutes = 30;             // period of an INTERVAL schedule
    std::vector<std::string> fixed_times{};  // "HH:MM" local times of a FIXED_TIME schedule
    bool auto_start = false;               // stored and edited only
    bool pause_on_battery = false;         // stored and edited only
    bool check_network = true;             // stored and edited only
    bool use_os_scheduler = false;         // also register with the OS task scheduler

    ordered_json to_dict() const;
    static ScheduleConfig from_dict(const ordered_json& d, std::string_view context = "ScheduleConfig");

    bool operator==(const ScheduleConfig&) const = default;
};

// One sync job: one source, any number of targets. A value type; not
// thread-safe (runs take their own copy).
struct SyncProfile {
    std::string id = new_uuid();
    std::string name{};
    SyncEndpoint source{};
    std::vector<SyncEndpoint> targets{};  // in the user's order, disabled ones included
    SyncMode sync_mode = SyncMode::ONE_WAY;
    ConflictPolicy conflict_policy = ConflictPolicy::NEWER;
    // A DeletePolicy text; from_dict refuses any other.
    std::string delete_policy = "move_to_trash";
    std::string compare_mode = "quick";  // a CompareMode text, stored only and not checked
    bool versioning_enabled = true;
    FilterRules filter_rules{};
    ScheduleConfig schedule{};
    bool is_active = true;
    bool use_checksum = false;
    bool preserve_timestamps = true;
    bool delete_to_trash = true;  // stored only; delete_policy decides
    double max_delete_ratio = 0.3;  // 0 to 1; from_dict refuses any other
    bool allow_bulk_delete = false;
    int concurrent_transfers = 4;  // stored only
    int bandwidth_limit = 0;       // whole MB/s; 0 = the default_bandwidth_limit setting
    std::optional<DateTime> last_sync_time{};
    DateTime created_at = tw::now();

    // The enabled targets in list order; a target's index in a run is its
    // position here, not in `targets`.
    std::vector<SyncEndpoint> active_targets() const;
    // The source or any target (enabled or not) is remote.
    bool has_remote() const noexcept;
    // More than one enabled target.
    bool is_multi_target() const noexcept;

    // Throws when an endpoint secret cannot be encrypted (see SyncEndpoint).
    ordered_json to_dict() const;
    // Missing keys take the defaults, unknown keys are ignored, a missing or
    // empty id gets a fresh one. Throws InvalidArgumentError naming the field
    // (with its path, e.g. "SyncProfile.targets[1].type") for a wrong type,
    // an enumeration text outside its set (delete_policy included) or a
    // max_delete_ratio outside 0..1.
    static SyncProfile from_dict(const ordered_json& d, std::string_view context = "SyncProfile");

    bool operator==(const SyncProfile&) const = default;
};

}  // namespace tw
