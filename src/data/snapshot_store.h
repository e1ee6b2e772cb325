#pragma once

// Per profile and target, the file lists the last run saw on the source and
// on the target, kept in the `file_snapshots` table of tarnwick.db (the file
// the execution history uses). Two-way planning compares the current scans
// with them to tell new, changed and deleted files apart.
//
// Every call opens its own connection and works in one transaction, committed
// when the call succeeds and rolled back when it throws, so a failed save
// leaves the previous snapshot intact. Nothing is cached between calls.
// Database errors propagate as IoError with SQLite's message. Thread-safe:
// several threads and processes may save at once; writers wait for each other
// for up to 5 seconds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/file_scan.h"

namespace tw {

struct SnapshotEntry {
    std::string relative_path;
    std::int64_t size = 0;
    double mtime = 0.0;  // seconds since the Unix epoch
    std::string checksum;
    bool is_directory = false;
};

// A row to write whose path belongs to the caller (a scan's or an action's):
// a large tree's rows are written without copying every path.
struct SnapshotRow {
    std::string_view relative_path;
    std::int64_t size = 0;
    double mtime = 0.0;
};

// Keyed by relative path (the scan key).
using Snapshot = std::unordered_map<std::string, SnapshotEntry>;

// One side of a stored snapshot, read-only and compact (all paths share one
// text block), for planning over trees of hundreds of thousands of files.
// Safe to read from several threads.
class SnapshotIndex {
public:
    SnapshotIndex() = default;
    SnapshotIndex(SnapshotIndex&&) noexcept = default;
    SnapshotIndex& operator=(SnapshotIndex&&) noexcept = default;
    // The index holds views into the text block; a copy would point into
    // the original's.
    SnapshotIndex(const SnapshotIndex&) = delete;
    SnapshotIndex& operator=(const SnapshotIndex&) = delete;

    struct Entry {
        std::int64_t size = 0;
        double mtime = 0.0;
        bool is_directory = false;
    };

    const Entry* find(std::string_view path) const {
        auto it = index_.find(path);
        return it == index_.end() ? nullptr : &rows_[it->second].entry;
    }
    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    // fn(path, entry) for every row, in path order.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        for (const Row& row : rows_) {
            fn(std::string_view(text_.data() + row.offset, row.length), row.entry);
        }
    }

private:
    friend class SnapshotStore;
    struct Row {
        std::size_t offset;
        std::size_t length;
        Entry entry;
    };
    // A vector, not a string: its heap block stays put when the index is
    // moved (a short string would move its text with it and strand the views).
    std::vector<char> text_;
    std::vector<Row> rows_;
    std::unordered_map<std::string_view, std::uint32_t> index_;
};

class SnapshotStore {
public:
    // Opens `db_path`, or tarnwick.db in the per-user data folder (created
    // when missing), and creates the table and its index when they do not
    // exist yet.
    explicit SnapshotStore(std::optional<std::string> db_path = std::nullopt);

    const std::string& db_path() const noexcept { return db_path_; }

    // Replaces the snapshot of (profile, target, side) by `entries`; an empty
    // list leaves that side empty. A path given twice keeps its last entry.
    // `side` is "source" or "target" (InvalidArgumentError otherwise).
    void save_snapshot(const std::string& profile_id, int target_index, std::string_view side,
                       const std::vector<SnapshotEntry>& entries);
    // The same as saving files_to_snapshot(scan), without building the entries.
    void save_scan(const std::string& profile_id, int target_index, std::string_view side, const FileScan& scan);
    // Empty when nothing is stored. A stored null checksum reads as "".
    Snapshot load_snapshot(const std::string& profile_id, int target_index, std::string_view side);
    // The same rows in compact form (checksums left out).
    SnapshotIndex load_index(const std::string& profile_id, int target_index, std::string_view side);
    // Streams stored rows in key order (byte order, as SQLite compares
    // text) without holding them: only the current row is in memory. Each
    // call reads in one transaction of its own; `fn` must not call the store.
    // fn(path, entry) for every row of one side; the views last for the call.
    void for_each_row(const std::string& profile_id, int target_index, std::string_view side,
                      const std::function<void(std::string_view, const SnapshotIndex::Entry&)>& fn) const;
    // fn(path, source_row, target_row) once per path either side holds, the
    // row of a side that lacks the path null.
    void for_each_pair_row(const std::string& profile_id, int target_index,
                           const std::function<void(std::string_view, const SnapshotIndex::Entry*,
                                                    const SnapshotIndex::Entry*)>& fn) const;
    // The rows of `paths` on one side (nullopt where none), looked up one by
    // one in one transaction: for a few paths of a large side.
    std::vector<std::optional<SnapshotIndex::Entry>> find_rows(const std::string& profile_id, int target_index,
                                                               std::string_view side,
                                                               const std::vector<std::string_view>& paths) const;
    std::int64_t count_rows(const std::string& profile_id, int target_index, std::string_view side) const;
    // Changes some rows of one side in one transaction: `upserts` are written
    // (replacing rows of the same path), `removals` deleted; the rest stay.
    void update_snapshot(const std::string& profile_id, int target_index, std::string_view side,
                         const std::vector<SnapshotEntry>& upserts, const std::vector<std::string>& removals);
    void update_snapshot(const std::string& profile_id, int target_index, std::string_view side,
                         const std::vector<SnapshotRow>& upserts, const std::vector<std::string>& removals);
    // Whether either side holds a row for that profile and target.
    bool has_snapshot(const std::string& profile_id, int target_index = 0);
    // Every row of the profile: all targets, both sides.
    void delete_snapshot(const std::string& profile_id);

    // The identity of the target whose pair is stored under (profile,
    // target_index); nullopt when none was recorded (databases of earlier
    // versions record none).
    std::optional<std::string> pair_identity(const std::string& profile_id, int target_index);
    // Records `identity` as the pair's owner, first removing both sides'
    // rows of that target when `drop_rows` (the pair belonged to another).
    void start_pair(const std::string& profile_id, int target_index, const std::string& identity, bool drop_rows);

    // One entry per key of the scan (relative_path = the key, mtime = the
    // modification time, checksum ""), in scan order. Needs no database.
    static std::vector<SnapshotEntry> files_to_snapshot(const FileScan& scan);

private:
    struct Row {
        std::string_view relative_path;
        std::int64_t size;
        double mtime;
        std::string_view checksum;
        bool is_directory;
    };
    void save_rows(const std::string& profile_id, int target_index, std::string_view side, std::vector<Row>& rows);

    // Constant after construction.
    const std::string db_path_;
};

}  // namespace tw
