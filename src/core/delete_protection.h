#pragma once

// Judges whether the deletions planned for one target look like an accident
// (a source that is suddenly empty, or an unusually large share of the files)
// before any of them runs. Immutable after construction, so thread-safe.

#include <cstdint>
#include <string>

namespace tw {

struct DeleteAnalysis {
    // The larger of the source and target file counts.
    std::int64_t total_files = 0;
    std::int64_t delete_count = 0;
    // delete_count / total_files, 0 when there are no files.
    double delete_ratio = 0.0;
    // The source has no files while the target has some.
    bool is_source_empty = false;
    // Deletions must not run.
    bool blocked = false;
    // Deletions need a decision (asked, or held back in unattended runs).
    bool warning = false;
    // The text shown or logged; empty when safe.
    std::string message;

    bool is_safe() const noexcept { return !blocked && !warning; }
};

class DeleteProtection {
public:
    explicit DeleteProtection(double max_delete_ratio = 0.3, std::int64_t max_delete_count = 100,
                              bool block_if_source_empty = true);

    // Counts are files in the filtered source scan, in the target scan, and
    // the DELETE actions planned for that target. The thresholds are strict:
    // exactly max_delete_count deletions, or a ratio equal to
    // max_delete_ratio, pass. The ratio is only judged when there are more
    // than 10 files, so small trees warn on the count alone.
    DeleteAnalysis analyze(std::int64_t source_count, std::int64_t target_count,
                           std::int64_t planned_deletions) const;

private:
    const double max_delete_ratio_;
    const std::int64_t max_delete_count_;
    const bool block_if_source_empty_;
};

}  // namespace tw
