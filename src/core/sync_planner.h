#pragma once

// Planning of one target: the actions that bring the two scans to what the
// sync mode asks for, given the last state both sides agreed on. Free
// functions over plain values; no I/O, no shared state, safe to call from
// several threads at once.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/agreed_state.h"
#include "models/enums.h"
#include "models/file_scan.h"
#include "models/sync_action.h"

namespace tw {

// Sizes differ, or times more than a second apart (exactly one second counts
// as equal: some file systems keep two-second or whole-second times).
bool files_differ(const FileInfo& a, const FileInfo& b) noexcept;
// Changed against the stored entry: no entry, another size, or times more
// than a second apart.
bool changed_since(const FileInfo& file, const AgreedSide::Entry* entry) noexcept;

SyncAction make_action(ActionType type, const FileInfo* source_file, const FileInfo* target_file, Direction direction,
                       int target_index);

// Hands out the agreed pair of the target. One-way planning calls it only
// when some pair of files differs, so an unchanged tree never reads the store.
using AgreedLoader = std::function<const AgreedPair&()>;

// ONE_WAY, UPDATE, BACKUP and MIRROR: copies of new files in source order,
// then updates of differing ones, then (MIRROR only) deletions of target-only
// files in target order. A pair that differs only as the last write left it
// (a target that cannot keep our times) counts as equal.
std::vector<SyncAction> compare_one_way(const FileScan& source, const FileScan& target, SyncMode mode,
                                        int target_index, const AgreedLoader& agreed);

// TWO_WAY: with no agreed state at all, the union of both sides, the newer
// file winning (the source on equal times); otherwise the twelve rules over
// (changed, deleted) per side against the agreed pair, whose rows are read
// once as a stream. `settled`, when given, learns which sides' rows need no
// change for the paths the plan leaves alone.
std::vector<SyncAction> compare_two_way(const FileScan& source, const FileScan& target, int target_index,
                                        const AgreedPair& previous, AgreedSettled* settled = nullptr);

// The plan of the profile's mode; `settled` as for compare_two_way (one-way
// plans leave it as it is).
std::vector<SyncAction> plan_target(const FileScan& source, const FileScan& target, SyncMode mode, int target_index,
                                    const AgreedLoader& agreed, AgreedSettled* settled = nullptr);

// Bytes the plan will read: the file sizes of its COPY and UPDATE actions.
std::int64_t planned_bytes(const std::vector<SyncAction>& actions) noexcept;

}  // namespace tw
