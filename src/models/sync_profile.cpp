/*
 * Converts schedules and profiles to and from the ordered JSON dictionaries they are stored as,
 * and answers a few questions about a profile's targets. from_dict starts from a
 * default-constructed value and overwrites a field only where JsonFields finds its key, so a
 * missing key keeps the default. Nested objects (the source, each target, the filter rules, the
 * schedule) go to their own from_dict with the field's path as context, so an error names the
 * field, e.g. "SyncProfile.targets[1].type". to_dict writes every field; endpoint secrets are
 * encrypted inside SyncEndpoint::to_dict.
 */
#include "models/sync_profile.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "models/json_fields.h"

namespace tw {

// Enumerations are written as their text through to_string, the form that from_dict's enumeration
// reads back; ordered_json keeps the keys in this order.
ordered_json ScheduleConfig::to_dict() const {
    ordered_json d = ordered_json::object();
    d["type"] = std::string(to_string(type));
    d["interval_minutes"] = interval_minutes;
    d["fixed_times"] = fixed_times;
    d["auto_start"] = auto_start;
    d["pause_on_battery"] = pause_on_battery;
    d["check_network"] = check_network;
    d["use_os_scheduler"] = use_os_scheduler;
    return d;
}

ScheduleConfig ScheduleConfig::from_dict(const ordered_json& d, std::string_view context) {
    const JsonFields f(d, std::string(context));
    // Starts at the defaults, and each read passes the current value as its fallback, so an absent
    // key leaves that default in place.
    ScheduleConfig s;
    s.type = f.enumeration("type", s.type);
    s.interval_minutes = f.integer("interval_minutes", s.interval_minutes);
    s.fixed_times = f.text_list("fixed_times");
    s.auto_start = f.boolean("auto_start", s.auto_start);
    s.pause_on_battery = f.boolean("pause_on_battery", s.pause_on_battery);
    s.check_network = f.boolean("check_network", s.check_network);
    s.use_os_scheduler = f.boolean("use_os_scheduler", s.use_os_scheduler);
    return s;
}

// Keeps list order and drops the disabled ones: with targets [A on, B off, C on] the result is [A,
// C], so C is target 1 of a run, not 2.
std::vector<SyncEndpoint> SyncProfile::active_targets() const {
    std::vector<SyncEndpoint> active;
    std::copy_if(targets.begin(), targets.end(), std::back_inserter(active),
                 [](const SyncEndpoint& target) { return target.enabled; });
    return active;
}

// Unlike the two methods around it, this looks at disabled targets too; the source is checked
// first and the targets are scanned only when it is local.
bool SyncProfile::has_remote() const noexcept {
    return source.is_remote() ||
           std::any_of(targets.begin(), targets.end(), [](const SyncEndpoint& t) { return t.is_remote(); });
}

// Only enabled targets count: three targets with one enabled give 1, so the result is false.
bool SyncProfile::is_multi_target() const noexcept {
    return std::count_if(targets.begin(), targets.end(), [](const SyncEndpoint& t) { return t.enabled; }) > 1;
}

ordered_json SyncProfile::to_dict() const {
    ordered_json target_list = ordered_json::array();
    // Disabled targets are written too, in order, so a load rebuilds the same list; a target whose
    // secret cannot be encrypted throws here, and no dictionary is returned.
    for (const SyncEndpoint& target : targets) {
        target_list.push_back(target.to_dict());
    }
    ordered_json d = ordered_json::object();
    d["id"] = id;
    d["name"] = name;
    d["source"] = source.to_dict();
    d["targets"] = std::move(target_list);
    d["sync_mode"] = std::string(to_string(sync_mode));
    d["conflict_policy"] = std::string(to_string(conflict_policy));
    d["delete_policy"] = delete_policy;
    d["compare_mode"] = compare_mode;
    d["versioning_enabled"] = versioning_enabled;
    d["filter_rules"] = filter_rules.to_dict();
    d["schedule"] = schedule.to_dict();
    d["is_active"] = is_active;
    d["use_checksum"] = use_checksum;
    d["preserve_timestamps"] = preserve_timestamps;
    d["delete_to_trash"] = delete_to_trash;
    d["max_delete_ratio"] = max_delete_ratio;
    d["allow_bulk_delete"] = allow_bulk_delete;
    d["concurrent_transfers"] = concurrent_transfers;
    d["bandwidth_limit"] = bandwidth_limit;
    // An unset time is stored as null, which f.date_time reads back as an empty optional.
    d["last_sync_time"] = date_time_or_null(last_sync_time);
    d["created_at"] = format_local_iso(created_at);
    return d;
}

SyncProfile SyncProfile::from_dict(const ordered_json& d, std::string_view context) {
    const JsonFields f(d, std::string(context));
    SyncProfile p;
    // An empty id counts as missing, so the profile keeps the fresh identifier its default
    // constructor drew.
    if (auto id = f.optional_text("id"); id && !id->empty()) {
        p.id = std::move(*id);
    }
    p.name = f.text("name", p.name);
    // When the key is absent the source stays a default local endpoint with an empty path.
    if (const ordered_json* source = f.find("source")) {
        p.source = SyncEndpoint::from_dict(*source, f.path("source"));
    }
    if (const ordered_json* targets = f.find("targets")) {
        const std::string field = f.path("targets");
        // A targets value that is not an array stops the load with the field's path instead of
        // being skipped.
        if (!targets->is_array()) {
            throw_json_type_error(field, "array", *targets);
        }
        p.targets.reserve(targets->size());
        for (std::size_t i = 0; i < targets->size(); ++i) {
            // The element's index goes into the context, e.g. "SyncProfile.targets[2]" for the
            // third target, so an error inside it says which one.
            p.targets.push_back(SyncEndpoint::from_dict((*targets)[i], fmt::format("{}[{}]", field, i)));
        }
    }
    p.sync_mode = f.enumeration("sync_mode", p.sync_mode);
    p.conflict_policy = f.enumeration("conflict_policy", p.conflict_policy);
    // Kept as its text, but read as the enumeration: the executor deletes
    // permanently for anything but the two gentler policies, so a misspelt
    // one must stop the load rather than delete for good.
    p.delete_policy = to_string(f.enumeration("delete_policy", parse_enum<DeletePolicy>(p.delete_policy)));
    p.compare_mode = f.text("compare_mode", p.compare_mode);
    p.versioning_enabled = f.boolean("versioning_enabled", p.versioning_enabled);
    if (const ordered_json* rules = f.find("filter_rules")) {
        p.filter_rules = FilterRules::from_dict(*rules, f.path("filter_rules"));
    }
    if (const ordered_json* schedule = f.find("schedule")) {
        p.schedule = ScheduleConfig::from_dict(*schedule, f.path("schedule"));
    }
    p.is_active = f.boolean("is_active", p.is_active);
    p.use_checksum = f.boolean("use_checksum", p.use_checksum);
    p.preserve_timestamps = f.boolean("preserve_timestamps", p.preserve_timestamps);
    p.delete_to_trash = f.boolean("delete_to_trash", p.delete_to_trash);
    // A share of the files; a percentage written as 30 would switch the
    // delete protection off without a word.
    p.max_delete_ratio = f.number_between("max_delete_ratio", p.max_delete_ratio, 0.0, 1.0);
    p.allow_bulk_delete = f.boolean("allow_bulk_delete", p.allow_bulk_delete);
    // Neither integer is checked against a range here; the file's values are taken as they are.
    p.concurrent_transfers = f.integer("concurrent_transfers", p.concurrent_transfers);
    p.bandwidth_limit = f.integer("bandwidth_limit", p.bandwidth_limit);
    // An absent or null time leaves the optional empty.
    p.last_sync_time = f.date_time("last_sync_time");
    // Without a stored created_at, the profile keeps the time at which it was constructed during
    // this load.
    if (auto created = f.date_time("created_at")) {
        p.created_at = *created;
    }
    return p;
}

}  // namespace tw
