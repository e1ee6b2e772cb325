/*
 * Turns the engine's run, target and action calls into events on a shared bus, each stamped with
 * the profile id. It also keeps running totals for mark() and stats(). Methods that change the
 * totals take the mutex in a scope of their own and emit only outside it, so a bus listener that
 * calls stats() does not deadlock. Per-file payloads are built only when the bus reports a
 * subscriber for that event. reset() is meant to come before a run's other calls, because it
 * clears every total.
 */
#include "core/progress_reporter.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/progress_events.h"

namespace tw {

ProgressReporter::ProgressReporter(std::shared_ptr<EventBus> bus, std::string profile_id, std::string profile_name)
    : bus_(std::move(bus)), profile_id_(std::move(profile_id)), profile_name_(std::move(profile_name)) {}

// Assigning a fresh Stats also empties current_files and target_states, so one run's in-flight
// files and per-target counts cannot leak into the next.
void ProgressReporter::reset(const DateTime& start_time) {
    std::lock_guard lock(mutex_);
    stats_ = Stats{};
    stats_.start_time = start_time;
}

void ProgressReporter::run_error(const std::string& error) {
    bus_->emit(EventType::SYNC_ERROR, progress::RunError{profile_id_, std::nullopt, error}.to_data());
}

void ProgressReporter::run_started(std::size_t targets) {
    bus_->emit(EventType::SYNC_STARTED,
               progress::RunStarted{profile_id_, profile_name_, static_cast<int>(targets)}.to_data());
}

void ProgressReporter::target_connected(int target_index, const std::string& label) {
    bus_->emit(EventType::SSH_CONNECTED, {{"profile_id", profile_id_}, {"target_index", target_index}, {"label", label}});
}

void ProgressReporter::scan_started() {
    bus_->emit(EventType::SCAN_STARTED, {{"profile_id", profile_id_}, {"side", "source"}});
}

bool ProgressReporter::wants_scan_progress() const {
    return bus_->has_subscribers(EventType::SCAN_PROGRESS);
}

void ProgressReporter::scan_progress(std::size_t count, const std::string& current_dir) {
    bus_->emit(EventType::SCAN_PROGRESS, {{"profile_id", profile_id_}, {"count", count}, {"current_dir", current_dir}});
}

// The count is stored before SCAN_COMPLETED goes out, so a listener reading stats() on that event
// already sees files_scanned.
void ProgressReporter::scan_completed(std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        stats_.files_scanned = static_cast<std::int64_t>(count);
    }
    bus_->emit(EventType::SCAN_COMPLETED,
               progress::ScanCompleted{profile_id_, static_cast<std::int64_t>(count)}.to_data());
}

void ProgressReporter::notice(const std::string& message) {
    bus_->emit(EventType::STATUS_UPDATE, progress::Notice{profile_id_, std::nullopt, message, false}.to_data());
}

void ProgressReporter::total_size(std::int64_t total_bytes) {
    {
        std::lock_guard lock(mutex_);
        stats_.total_bytes = total_bytes;
    }
    bus_->emit(EventType::SYNC_TOTAL_SIZE, progress::TotalSize{profile_id_, total_bytes}.to_data());
}

// The counts are written into the result before RunEnded::of reads it, so the SYNC_COMPLETED
// payload carries them; emitting first would send stale values.
void ProgressReporter::run_completed(SyncResult& result) {
    {
        std::lock_guard lock(mutex_);
        result.actions_done = stats_.files_done;
        result.actions_planned = stats_.files_total;
    }
    bus_->emit(EventType::SYNC_COMPLETED, progress::RunEnded::of(result).to_data());
}

void ProgressReporter::stall_warning(std::int64_t idle_seconds) {
    bus_->emit(EventType::STATUS_UPDATE,
               progress::Notice{profile_id_, std::nullopt,
                                fmt::format("전송 정체 감지({}초) — 서버 응답 지연 가능", idle_seconds), true}
                   .to_data());
}

void ProgressReporter::stall_abort(std::int64_t idle_seconds) {
    run_error(fmt::format("전송이 {}초간 정체되어 취소했습니다. 재실행 시 이어집니다.", idle_seconds));
}

void ProgressReporter::target_error(int target_index, const std::string& error) {
    bus_->emit(EventType::SYNC_ERROR, progress::RunError{profile_id_, target_index, error}.to_data());
}

void ProgressReporter::target_warning(int target_index, const std::string& warning) {
    bus_->emit(EventType::STATUS_UPDATE, progress::Notice{profile_id_, target_index, warning, true}.to_data());
}

// files_total adds up over targets: two targets reporting 3 and 5 actions give 8, whatever order
// they start in.
void ProgressReporter::target_started(int target_index, int count) {
    {
        // The whole run's total grows as each target learns its plan.
        std::lock_guard lock(mutex_);
        stats_.files_total += count;
    }
    // Position 0 of count marks a target that has planned its actions but finished none of them.
    bus_->emit(EventType::SYNC_PROGRESS,
               progress::Position{profile_id_, target_index, fmt::format("변경사항 {}개 감지", count), 0, count}
                   .to_data());
}

// target_states is left alone here, so stats() shows no entry for this target unless something
// else created one.
void ProgressReporter::nothing_to_do(int target_index, const std::string& label) {
    progress::TargetDone done;
    done.profile_id = profile_id_;
    done.target_index = target_index;
    done.label = label;
    done.status = "success";
    bus_->emit(EventType::SYNC_TARGET_DONE, done.to_data());
}

void ProgressReporter::target_done(const TargetResult& result) {
    bus_->emit(EventType::SYNC_TARGET_DONE, progress::TargetDone::of(profile_id_, result).to_data());
    std::lock_guard lock(mutex_);
    // operator[] creates the entry if it is missing. Assigning the result's counts replaces
    // whatever file_done had added for this target.
    TargetState& state = stats_.target_states[result.target_index];
    state.done = true;
    state.copied = result.files_copied;
    state.errors = result.errors;
    state.bytes = result.bytes_transferred;
}

// The path is added to the target's in-flight list on every call. A path started twice is listed
// twice until file_done removes it twice.
void ProgressReporter::file_started(int target_index, const SyncAction& action, int position, int count) {
    const std::string file(action.file_path());
    // Per-file events cost a payload each; skip building the ones nobody reads.
    if (bus_->has_subscribers(EventType::SYNC_FILE_STARTED)) {
        bus_->emit(EventType::SYNC_FILE_STARTED,
                   progress::FileStarted{profile_id_, target_index, file, std::string(to_string(action.action_type)),
                                         action.file_size()}
                       .to_data());
    }
    {
        std::lock_guard lock(mutex_);
        ++stats_.files_started;
        // operator[] creates an empty list for a new target index; stats() keeps that key even
        // after the list empties again.
        stats_.current_files[target_index].push_back(file);
    }
    if (bus_->has_subscribers(EventType::SYNC_PROGRESS)) {
        bus_->emit(EventType::SYNC_PROGRESS,
                   progress::Position{profile_id_, target_index, file, position, count}.to_data());
    }
}

void ProgressReporter::file_done(int target_index, const SyncAction& action) {
    const std::string file(action.file_path());
    if (bus_->has_subscribers(EventType::SYNC_FILE_DONE)) {
        bus_->emit(EventType::SYNC_FILE_DONE,
                   progress::FileDone{profile_id_, target_index, file, std::string(to_string(action.action_type)),
                                      std::string(to_string(action.status)), action.bytes_transferred,
                                      action.transfer_speed}
                       .to_data());
    }
    std::lock_guard lock(mutex_);
    // files_done counts every outcome, so files_done against files_total measures position even
    // when actions fail.
    ++stats_.files_done;
    auto& in_flight = stats_.current_files[target_index];
    // Only the first matching entry is erased, which keeps duplicate in-flight paths balanced one
    // for one.
    if (auto it = std::find(in_flight.begin(), in_flight.end(), file); it != in_flight.end()) {
        in_flight.erase(it);
    }
    TargetState& state = stats_.target_states[target_index];
    // A DONE COPY of 100 bytes adds 1 to files_copied and state.copied and 100 to bytes_done and
    // state.bytes. A DONE DELETE adds its bytes only to bytes_done. Statuses other than DONE or
    // FAILED count only toward files_done.
    if (action.status == ActionStatus::DONE) {
        stats_.bytes_done += action.bytes_transferred;
        if (action.action_type == ActionType::COPY || action.action_type == ActionType::UPDATE) {
            ++stats_.files_copied;
            ++state.copied;
            state.bytes += action.bytes_transferred;
        } else if (action.action_type == ActionType::DELETE) {
            ++stats_.files_deleted;
        }
    } else if (action.status == ActionStatus::FAILED) {
        ++stats_.errors;
        ++state.errors;
    }
}

// The file was never added to current_files, so nothing is erased; it still counts as finished and
// as an error.
void ProgressReporter::action_failed_unstarted(int target_index) {
    std::lock_guard lock(mutex_);
    ++stats_.files_done;
    ++stats_.errors;
    ++stats_.target_states[target_index].errors;
}

void ProgressReporter::action_error() {
    std::lock_guard lock(mutex_);
    ++stats_.errors;
}

// Only reset() clears this sum, so it grows over the whole run and is not a figure for one
// transfer.
void ProgressReporter::bytes_moving(std::int64_t grown) {
    std::lock_guard lock(mutex_);
    stats_.bytes_moving += grown;
}

// Two marks that compare equal mean that no file started and no bytes moved between the looks.
ProgressMark ProgressReporter::mark() const {
    std::lock_guard lock(mutex_);
    return ProgressMark{stats_.files_started, stats_.bytes_done, stats_.bytes_moving};
}

ordered_json ProgressReporter::stats() const {
    std::lock_guard lock(mutex_);
    ordered_json out;
    out["total_bytes"] = stats_.total_bytes;
    out["bytes_done"] = stats_.bytes_done;
    // Bytes moved so far, transfers still running included: what a live
    // progress display shows while one large file is on its way.
    out["bytes_moved"] = stats_.bytes_moving;
    out["files_scanned"] = stats_.files_scanned;
    out["files_total"] = stats_.files_total;
    out["files_done"] = stats_.files_done;
    out["files_copied"] = stats_.files_copied;
    out["files_deleted"] = stats_.files_deleted;
    out["errors"] = stats_.errors;
    // Before any reset() the start time is JSON null rather than a formatted string.
    out["start_time"] = stats_.start_time ? ordered_json(format_local_iso(*stats_.start_time)) : ordered_json();
    ordered_json current = ordered_json::object();
    // Target indices become string keys because JSON object keys are strings; for example, target
    // 2 appears under "2".
    for (const auto& [index, files] : stats_.current_files) {
        current[std::to_string(index)] = files;
    }
    out["current_files"] = std::move(current);
    ordered_json states = ordered_json::object();
    for (const auto& [index, state] : stats_.target_states) {
        states[std::to_string(index)] = {
            {"copied", state.copied}, {"errors", state.errors}, {"bytes", state.bytes}, {"done", state.done}};
    }
    out["target_states"] = std::move(states);
    return out;
}

}  // namespace tw
