#pragma once

// The last state both sides of a target agreed on, per path, and how a
// finished target changes it. Two-way planning reads it to tell an edit from
// a deletion, one-way planning to accept times a target cannot keep; after a
// target runs, only the rows that change are written back. Value types and a
// function of them; the only I/O is reading a stored pair's rows.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/snapshot_store.h"
#include "models/file_scan.h"
#include "models/sync_action.h"

namespace tw {

enum class AgreedSideName { Source, Target };

// One side of an agreed pair held in memory, built from plain entries.
class AgreedSide {
public:
    using Entry = SnapshotIndex::Entry;

    AgreedSide() = default;
    explicit AgreedSide(const std::vector<SnapshotEntry>& entries);

    const Entry* find(std::string_view key) const {
        const auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    // fn(path, entry) for every row, in key order.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        for (const auto& [path, entry] : entries_) {
            fn(std::string_view(path), entry);
        }
    }

private:
    std::map<std::string, Entry, std::less<>> entries_;
};

// Where a pair's rows are kept when they are read from the store. The store
// must outlive the pair.
struct AgreedStore {
    AgreedStore(const SnapshotStore& store, std::string profile_id, int target_index)
        : store(&store), profile_id(std::move(profile_id)), target_index(target_index) {}
    const SnapshotStore* store;
    std::string profile_id;
    int target_index;
};

// Which sides of a stored pair already hold, for every path a plan leaves
// without an action, the row a save would write there. Two-way planning reads
// every stored row beside the scans and so knows it; a save of such a side
// then reads only the rows of the actions' paths.
struct AgreedSettled {
    bool source = false;
    bool target = false;
};

// The last state both sides of a target agreed on. Its rows are either held
// in `source` and `target`, or, when `stored` is set, read from the store as
// streams in key order whenever they are needed: a tree of a million files
// is planned and saved without its rows in memory. Reading a stored pair
// opens a connection of its own each time, so several threads may read it.
struct AgreedPair {
    using Entry = SnapshotIndex::Entry;

    AgreedSide source;
    AgreedSide target;
    // Whether the engine has read it from the store yet (it does so only
    // when a plan needs it).
    bool loaded = false;
    // The stored rows were not this target's (another path or server) or
    // were given up: planned as a first run, and replaced when saved.
    bool fresh = false;
    std::optional<AgreedStore> stored = std::nullopt;
    // Set by the plan made from these rows and the scans a save will use.
    AgreedSettled settled{};

    // No row on either side: a first run.
    bool empty() const;
    std::int64_t count(AgreedSideName side) const;
    // fn(path, source_row, target_row) once per path either side holds, in
    // key order; the row of a side that lacks the path is null. The path
    // view lasts for the call.
    void for_each(const std::function<void(std::string_view, const Entry*, const Entry*)>& fn) const;
    // fn(path, row) for every row of one side, in key order.
    void for_each_row(AgreedSideName side, const std::function<void(std::string_view, const Entry&)>& fn) const;
    // The rows of `keys` on one side (nullopt where none), in the same order.
    std::vector<std::optional<Entry>> find(AgreedSideName side, const std::vector<std::string_view>& keys) const;
};

// What a finished write left on the writing side, as that side reports it.
struct WrittenState {
    bool known = false;
    std::int64_t size = 0;
    double mtime = 0.0;
};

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
// comes back. Rows already as stored are left out, whatever wrote them. One
// side at a time, its stored rows read as a stream: a large tree's rows are
// held only while they are written, and only those that change.
AgreedSideUpdate agreed_side_update(AgreedSideName name, const std::vector<SyncAction>& actions,
                                    const std::vector<WrittenState>& written, const FileScan& source_scan,
                                    const FileScan& target_scan, const AgreedPair& previous);

}  // namespace tw
