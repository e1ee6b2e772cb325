#pragma once

// The plan and outcome records of a run. None of them has a dictionary form:
// the engine builds its event payloads and history rows from their fields.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/datetime.h"
#include "models/enums.h"
#include "models/file_info.h"

namespace tw {

// A text that few records have (an error, a user's choice): one pointer
// when absent, where std::optional<std::string> costs 40 bytes in every
// record. Reads and assigns like that optional. A value type.
class RareText {
public:
    RareText() = default;
    RareText(std::nullopt_t) noexcept {}
    RareText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
    RareText(const char* text) : RareText(std::string(text)) {}
    RareText(const std::optional<std::string>& text) : text_(text ? std::make_unique<std::string>(*text) : nullptr) {}
    RareText(const RareText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    RareText& operator=(const RareText& other) {
        if (this != &other) {
            text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        }
        return *this;
    }
    RareText(RareText&&) noexcept = default;
    RareText& operator=(RareText&&) noexcept = default;

    explicit operator bool() const noexcept { return text_ != nullptr; }
    bool has_value() const noexcept { return text_ != nullptr; }
    const std::string& operator*() const noexcept { return *text_; }
    const std::string* operator->() const noexcept { return text_.get(); }
    std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }
    operator std::optional<std::string>() const {  // where an optional text is taken
        return text_ ? std::optional<std::string>(*text_) : std::nullopt;
    }
    bool operator==(const RareText& other) const {
        return text_ && other.text_ ? *text_ == *other.text_ : text_ == other.text_;
    }

private:
    std::unique_ptr<std::string> text_;
};

// One planned step for one target. A plan may hold one per file of a large
// tree for the whole run, so the record is flat and small (160 bytes): the
// files are held inline, sharing FileInfo's text with the scan, and the texts
// few actions have cost a pointer each. A value type; not thread-safe.
struct SyncAction {
    ActionType action_type = ActionType::COPY;
    Direction direction = Direction::SOURCE_TO_TARGET;
    ActionStatus status = ActionStatus::PENDING;
    int target_index = 0;  // index in SyncProfile::active_targets()
    // The file to read: a source file for SOURCE_TO_TARGET, a target file
    // for TARGET_TO_SOURCE.
    std::optional<FileInfo> source_file{};
    // The file to be replaced or deleted, when one exists.
    std::optional<FileInfo> target_file{};
    RareText error_message{};
    std::int64_t bytes_transferred = 0;
    double transfer_speed = 0.0;  // bytes per second
    // A user's choice for a CONFLICT: "source_wins", "target_wins" or "skip".
    RareText resolution{};

    // relative_path of source_file, else of target_file, else "".
    std::string_view file_path() const noexcept;
    // size of source_file, else of target_file, else 0.
    std::int64_t file_size() const noexcept;
};

// Outcome for one target (target_index -1 and label "source" for the check of
// the source). A value type; not thread-safe.
struct TargetResult {
    int target_index = 0;
    std::string target_label{};
    int files_copied = 0;
    int files_deleted = 0;
    int files_skipped = 0;
    // Conflicts the plan met, resolved (a conflict copy, a winner) or left
    // for the user; conflict_paths names the first few.
    int conflicts = 0;
    std::vector<std::string> conflict_paths{};
    int errors = 0;
    // Deletions the plan asked for that this run held back (the bulk-delete
    // question answered no, or a listing that could not be read whole).
    int deletions_held = 0;
    std::int64_t bytes_transferred = 0;
    std::string status = "pending";  // "pending", "success", "partial", "failed" or "blocked"
    std::vector<std::string> error_messages{};
};

// Outcome of one run. A value type; not thread-safe.
struct SyncResult {
    std::string profile_id{};
    std::string profile_name{};
    std::optional<DateTime> start_time{};
    std::optional<DateTime> end_time{};
    int files_scanned = 0;  // files in the filtered source scan
    int scan_skipped = 0;   // source entries the scan left out as unreadable
    // Source entries left out on purpose, by reason: the profile's filters
    // (hidden entries counted apart), symbolic links (never followed), and
    // entries that are neither files nor folders (FIFOs, sockets, devices).
    int filtered_out = 0;
    int hidden_skipped = 0;
    int links_skipped = 0;
    int special_skipped = 0;
    // The run was cancelled (by the caller, a signal or the stall monitor);
    // the counts are what was reached.
    bool cancelled = false;
    // Actions finished (any outcome) and planned, over all targets: how far
    // a cancelled run got.
    std::int64_t actions_done = 0;
    std::int64_t actions_planned = 0;
    // Why the run as a whole failed (a transport that could not be built or
    // connected, an unexpected error); empty otherwise.
    std::string error{};
    std::vector<TargetResult> target_results{};  // in completion order

    int total_copied() const noexcept;
    int total_errors() const noexcept;
    std::int64_t total_bytes() const noexcept;
    int total_skipped() const noexcept;
    int total_deleted() const noexcept;
    int total_conflicts() const noexcept;
    int total_deletions_held() const noexcept;
    // "failed" without results, "success" when all succeeded, "failed" when
    // all failed, otherwise "partial".
    std::string overall_status() const;
    // end - start in seconds when both are set, else 0.
    double duration_seconds() const noexcept;
};

}  // namespace tw
