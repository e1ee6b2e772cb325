/*
 * Converts each typed run event to and from its EventData payload. Encoding builds an object with
 * fixed keys. Decoding reads every key through text, count, real and index_of, which fall back to
 * empty, zero or no index when a key is absent or of another type, so from() never fails on a
 * partial payload. TargetDone::of and RunEnded::of first summarise a TargetResult or SyncResult
 * into event form, and RunEnded nests one TargetDone per target.
 */
#include "core/progress_events.h"

#include <algorithm>

#include "models/sync_action.h"

namespace tw::progress {

namespace {

std::string text(const EventData& data, const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts integers and floating numbers alike; a float such as 12.9 is truncated toward zero to 12
// rather than rejected.
std::int64_t count(const EventData& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_number()) {
        return 0;
    }
    return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

// An integer payload reads here too, converted to double, since is_number covers both kinds.
double real(const EventData& data, const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Only an integer counts as an index: a float or string target_index gives nullopt, which the
// event types with a plain int index turn into 0 through value_or.
std::optional<int> index_of(const EventData& data) {
    const auto it = data.find("target_index");
    if (it == data.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<int>();
}

// Leaves the key out when there is no index, so a decoder sees it absent and gets nullopt, keeping
// a run-wide failure apart from one of target 0.
EventData with_index(EventData data, const std::optional<int>& index) {
    if (index) {
        data["target_index"] = *index;
    }
    return data;
}

}  // namespace

EventData RunStarted::to_data() const {
    return {{"profile_id", profile_id}, {"profile_name", profile_name}, {"targets", targets}};
}
RunStarted RunStarted::from(const EventData& d) {
    return {text(d, "profile_id"), text(d, "profile_name"), static_cast<int>(count(d, "targets"))};
}

// The side is always written as "source"; from() does not read it back.
EventData ScanCompleted::to_data() const { return {{"profile_id", profile_id}, {"side", "source"}, {"count", count}}; }
// progress::count is named in full because inside this member the field count hides the helper.
ScanCompleted ScanCompleted::from(const EventData& d) { return {text(d, "profile_id"), progress::count(d, "count")}; }

EventData TotalSize::to_data() const { return {{"profile_id", profile_id}, {"total_bytes", total_bytes}}; }
TotalSize TotalSize::from(const EventData& d) { return {text(d, "profile_id"), count(d, "total_bytes")}; }

EventData Position::to_data() const {
    return {{"profile_id", profile_id},
            {"target_index", target_index},
            {"file", file},
            {"files_done", files_done},
            {"files_total", files_total}};
}
Position Position::from(const EventData& d) {
    return {text(d, "profile_id"), index_of(d).value_or(0), text(d, "file"), count(d, "files_done"),
            count(d, "files_total")};
}

EventData FileStarted::to_data() const {
    return {{"profile_id", profile_id}, {"target_index", target_index}, {"file", file}, {"action", action},
            {"size", size}};
}
FileStarted FileStarted::from(const EventData& d) {
    return {text(d, "profile_id"), index_of(d).value_or(0), text(d, "file"), text(d, "action"), count(d, "size")};
}

EventData FileDone::to_data() const {
    return {{"profile_id", profile_id}, {"target_index", target_index}, {"file", file},  {"action", action},
            {"status", status},         {"bytes", bytes},               {"speed", speed}};
}
FileDone FileDone::from(const EventData& d) {
    return {text(d, "profile_id"), index_of(d).value_or(0), text(d, "file"), text(d, "action"),
            text(d, "status"),     count(d, "bytes"),       real(d, "speed")};
}

TargetDone TargetDone::of(const std::string& profile_id, const TargetResult& r) {
    TargetDone done;
    done.profile_id = profile_id;
    done.target_index = r.target_index;
    done.label = r.target_label;
    done.status = r.status;
    done.copied = r.files_copied;
    done.deleted = r.files_deleted;
    done.errors = r.errors;
    done.bytes = r.bytes_transferred;
    done.deletions_held = r.deletions_held;
    // Keeps at most REASONS_SHOWN messages: with 5 errors and a limit of 3, reasons holds messages
    // 0 to 2; with 1 error, just that one.
    const std::size_t shown = std::min(r.error_messages.size(), REASONS_SHOWN);
    done.reasons.assign(r.error_messages.begin(), r.error_messages.begin() + static_cast<std::ptrdiff_t>(shown));
    return done;
}

EventData TargetDone::to_data() const {
    EventData data{{"profile_id", profile_id}, {"target_index", target_index}, {"label", label},
                   {"status", status},         {"copied", copied},             {"deleted", deleted},
                   {"errors", errors},         {"bytes", bytes},               {"deletions_held", deletions_held}};
    data["reasons"] = reasons;
    return data;
}

TargetDone TargetDone::from(const EventData& d) {
    TargetDone done;
    done.profile_id = text(d, "profile_id");
    done.target_index = index_of(d).value_or(0);
    done.label = text(d, "label");
    done.status = text(d, "status");
    done.copied = count(d, "copied");
    done.deleted = count(d, "deleted");
    done.errors = count(d, "errors");
    done.bytes = count(d, "bytes");
    done.deletions_held = count(d, "deletions_held");
    // Non-string elements are dropped rather than failing the decode, so reasons can come back
    // shorter than the array.
    if (const auto it = d.find("reasons"); it != d.end() && it->is_array()) {
        for (const auto& reason : *it) {
            if (reason.is_string()) {
                done.reasons.push_back(reason.get<std::string>());
            }
        }
    }
    return done;
}

RunEnded RunEnded::of(const SyncResult& result) {
    RunEnded ended;
    ended.profile_id = result.profile_id;
    ended.profile_name = result.profile_name;
    // A cancelled run reports "cancelled" whatever overall_status says, and RunEnded::cancelled
    // tests exactly that string.
    ended.status = result.cancelled ? "cancelled" : result.overall_status();
    ended.copied = result.total_copied();
    ended.deleted = result.total_deleted();
    ended.errors = result.total_errors();
    ended.bytes = result.total_bytes();
    ended.files_scanned = result.files_scanned;
    ended.deletions_held = result.total_deletions_held();
    ended.files_done = result.actions_done;
    ended.files_total = result.actions_planned;
    ended.duration = result.duration_seconds();
    ended.error = result.error;
    for (const TargetResult& r : result.target_results) {
        ended.targets.push_back(TargetDone::of(result.profile_id, r));
        // When the run itself has no error, the first message of the first target whose status is
        // not "success" takes its place, and later targets cannot replace it. Targets A success, B
        // partial with ["x"], C failed with ["y"] give error "x"; a successful target's messages
        // are never used.
        if (ended.error.empty() && !r.error_messages.empty() && r.status != "success") {
            ended.error = r.error_messages.front();
        }
    }
    return ended;
}

EventData RunEnded::to_data() const {
    EventData list = EventData::array();
    for (const TargetDone& t : targets) {
        list.push_back(t.to_data());
    }
    // Totals are written under "total_*" keys while the nested target entries use plain names;
    // from() reads these same keys, so both sides must change together.
    return {{"profile_id", profile_id},
            {"profile_name", profile_name},
            {"status", status},
            {"total_copied", copied},
            {"total_deleted", deleted},
            {"total_errors", errors},
            {"total_bytes", bytes},
            {"files_scanned", files_scanned},
            {"deletions_held", deletions_held},
            {"files_done", files_done},
            {"files_total", files_total},
            {"duration", duration},
            {"error", error},
            {"target_results", std::move(list)}};
}

RunEnded RunEnded::from(const EventData& d) {
    RunEnded ended;
    ended.profile_id = text(d, "profile_id");
    ended.profile_name = text(d, "profile_name");
    ended.status = text(d, "status");
    ended.copied = count(d, "total_copied");
    ended.deleted = count(d, "total_deleted");
    ended.errors = count(d, "total_errors");
    ended.bytes = count(d, "total_bytes");
    ended.files_scanned = count(d, "files_scanned");
    ended.deletions_held = count(d, "deletions_held");
    ended.files_done = count(d, "files_done");
    ended.files_total = count(d, "files_total");
    ended.duration = real(d, "duration");
    ended.error = text(d, "error");
    // Entries that are not objects are skipped; each object decodes through TargetDone::from with
    // its defaults.
    if (const auto it = d.find("target_results"); it != d.end() && it->is_array()) {
        for (const auto& t : *it) {
            if (t.is_object()) {
                ended.targets.push_back(TargetDone::from(t));
            }
        }
    }
    return ended;
}

EventData RunError::to_data() const {
    return with_index({{"profile_id", profile_id}, {"error", error}}, target_index);
}
// The index stays optional here, so a payload without one decodes as a failure of the whole run.
RunError RunError::from(const EventData& d) { return {text(d, "profile_id"), index_of(d), text(d, "error")}; }

EventData Notice::to_data() const {
    // Exactly one of "warning" or "message" is written, chosen by the flag.
    return with_index({{"profile_id", profile_id}, {warning ? "warning" : "message", message}}, target_index);
}
Notice Notice::from(const EventData& d) {
    // A non-empty warning wins over message. An empty warning text reads as a plain message, so a
    // warning with empty text decodes as warning=false with an empty message.
    const std::string warning = text(d, "warning");
    return {text(d, "profile_id"), index_of(d), warning.empty() ? text(d, "message") : warning, !warning.empty()};
}

}  // namespace tw::progress
