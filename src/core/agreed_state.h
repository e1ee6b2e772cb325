#pragma once

// The last state both sides of a target agreed on, per path, and how a
// finished target changes it. Two-way planning reads it to tell an edit from
// a deletion, one-way planning to accept times a target cannot keep; after a
// target runs, only the rows that change are written back. Value types and a
// pure function; no I/O. An AgreedPair is filled by one thread and then safe
// to read from several.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data/snapshot_store.h"
#include "models/file_scan.h"
#include "models/sync_action.h"

namespace tw {

// One side of the stored pair: as loaded from the snapshot store, or built
// from plain entries.
class AgreedSide {
public:
    using Entry = SnapshotIndex::Entry;

    AgreedSide() = default;
    explicit AgreedSide(SnapshotIndex index) : index_(std::move(index)) {}
    explicit AgreedSide(const std::vector<SnapshotEntry>& entries);

    const Entry* find(std::string_view key) const {
        if (const Entry* entry = index_.find(key)) {
            return entry;
        }
        const auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    bool empty() const noexcept { return index_.empty() && entries_.empty(); }
    // fn(path, entry) for every row.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        index_.for_each(fn);
        for (const auto& [path, entry] : entries_) {
            fn(std::string_view(path), entry);
        }
    }

private:
    SnapshotIndex index_;
    std::map<std::string, Entry, std::less<>> entries_;
};

struct AgreedPair {
    AgreedSide source;
    AgreedSide target;
    // Whether the engine has read it from the store yet (it does so only
    // when a plan needs it).
    bool loaded = false;
    // The stored rows were not this target's (another path or server) or
    // were given up: planned as a first run, and replaced when saved.
    bool fresh = false;
};

// What a finished write left on the writing side, as that side reports it.
struct WrittenState {
    bool known = false;
    std::int64_t size = 0;
    double mtime = 0.0;
};

enum class AgreedSideName { Source, Target };

// The rows to write and to remove on one side. The rows' paths are views of
// the actions' and scans' own (or of `owned_paths`), so an update is used
// while those live.
struct AgreedSideUpdate {
    std::vector<SnapshotRow> upserts;
    std::vector<std::string> removals;
    // Paths that had to change form (a Windows separator). A deque, so views
    // stay valid as it grows and when it moves.
    std::deque<std::string> owned_paths;
};

// The new agreed state of one side of a target after its actions ran: what a
// finished action left (`written[i]` belongs to `actions[i]`), the current
// state where the sides agree without an action, and the earlier entries
// wherever the plan left a path alone on purpose or an action did not
// finish, so that the next run decides the same way and nothing deleted
// comes back. Rows already as stored are left out. One side at a time: a
// large tree's rows are held only while they are written.
AgreedSideUpdate agreed_side_update(AgreedSideName name, const std::vector<SyncAction>& actions,
                                    const std::vector<WrittenState>& written, const FileScan& source_scan,
                                    const FileScan& target_scan, const AgreedPair& previous);

}  // namespace tw
