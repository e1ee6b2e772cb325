/*
 * Computes the values derived from plan and result records. A SyncAction reports the path and size
 * of the file it carries, preferring source_file. A SyncResult folds target_results into totals,
 * an overall status and a duration. Each total is recomputed on every call; nothing is cached.
 */
#include "models/sync_action.h"

#include <algorithm>
#include <numeric>

namespace tw {

std::string_view SyncAction::file_path() const noexcept {
    // The source is preferred; an action holding only a target_file reports the target's path.
    if (source_file) {
        return source_file->relative_path();
    }
    if (target_file) {
        return target_file->relative_path();
    }
    // Neither file present gives an empty view.
    return {};
}

std::int64_t SyncAction::file_size() const noexcept {
    if (source_file) {
        return source_file->size;
    }
    if (target_file) {
        return target_file->size;
    }
    return 0;
}

namespace {

// Adds one member, given as a member pointer, over all results, starting from T{0}. E.g.
// files_copied 3 and 5 give 8, and no results give 0.
template <typename T, typename Field>
T sum(const std::vector<TargetResult>& results, Field field) {
    return std::accumulate(results.begin(), results.end(), T{0},
                           [&](T total, const TargetResult& r) { return total + r.*field; });
}

}  // namespace

int SyncResult::total_copied() const noexcept { return sum<int>(target_results, &TargetResult::files_copied); }
int SyncResult::total_errors() const noexcept { return sum<int>(target_results, &TargetResult::errors); }
// T is std::int64_t, so byte counts are summed in 64 bits.
std::int64_t SyncResult::total_bytes() const noexcept {
    return sum<std::int64_t>(target_results, &TargetResult::bytes_transferred);
}
int SyncResult::total_skipped() const noexcept { return sum<int>(target_results, &TargetResult::files_skipped); }

int SyncResult::total_deleted() const noexcept { return sum<int>(target_results, &TargetResult::files_deleted); }

int SyncResult::total_conflicts() const noexcept { return sum<int>(target_results, &TargetResult::conflicts); }
int SyncResult::total_deletions_held() const noexcept {
    return sum<int>(target_results, &TargetResult::deletions_held);
}

std::string SyncResult::overall_status() const {
    if (target_results.empty()) {
        // A run with no target results counts as failed.
        return "failed";
    }
    const auto all = [&](std::string_view status) {
        return std::all_of(target_results.begin(), target_results.end(),
                           [&](const TargetResult& r) { return r.status == status; });
    };
    if (all("success")) {
        return "success";
    }
    if (all("failed")) {
        return "failed";
    }
    // Any mixture ends here, e.g. success plus failed, and also a set where every result is
    // "blocked" or "pending".
    return "partial";
}

double SyncResult::duration_seconds() const noexcept {
    // Either time missing gives 0 rather than an error. Otherwise, with end 90.5 seconds after
    // start, the result is 90.5.
    if (!start_time || !end_time) {
        return 0.0;
    }
    return std::chrono::duration<double>(*end_time - *start_time).count();
}

}  // namespace tw
