#include "core/agreed_state.h"

#include <deque>
#include <limits>
#include <unordered_map>

#include "core/sync_planner.h"
#include "utils/path_utils.h"

namespace tw {

namespace {

const char* side_name(AgreedSideName side) {
    return side == AgreedSideName::Source ? "source" : "target";
}

// Past this many keys a side is read whole as a stream rather than looked
// up key by key: one ordered pass costs about as much as this many lookups.
constexpr std::size_t STREAM_LOOKUPS_FROM = 4096;

}  // namespace

AgreedSide::AgreedSide(const std::vector<SnapshotEntry>& entries) {
    for (const SnapshotEntry& e : entries) {
        entries_.insert_or_assign(e.relative_path, Entry{e.size, e.mtime, e.is_directory});
    }
}

bool AgreedPair::empty() const {
    if (!stored) {
        return source.empty() && target.empty();
    }
    return count(AgreedSideName::Source) == 0 && count(AgreedSideName::Target) == 0;
}

std::int64_t AgreedPair::count(AgreedSideName side) const {
    if (!stored) {
        return static_cast<std::int64_t>((side == AgreedSideName::Source ? source : target).size());
    }
    return stored->store->count_rows(stored->profile_id, stored->target_index, side_name(side));
}

void AgreedPair::for_each(const std::function<void(std::string_view, const Entry*, const Entry*)>& fn) const {
    if (stored) {
        stored->store->for_each_pair_row(stored->profile_id, stored->target_index, fn);
        return;
    }
    // Both maps are in key order: merged like the store's two cursors.
    std::vector<std::pair<std::string_view, const Entry*>> s;
    std::vector<std::pair<std::string_view, const Entry*>> t;
    source.for_each([&](std::string_view path, const Entry& e) { s.emplace_back(path, &e); });
    target.for_each([&](std::string_view path, const Entry& e) { t.emplace_back(path, &e); });
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < s.size() || j < t.size()) {
        const int order = j == t.size() ? -1 : i == s.size() ? 1 : s[i].first.compare(t[j].first);
        if (order < 0) {
            fn(s[i].first, s[i].second, nullptr);
            ++i;
        } else if (order > 0) {
            fn(t[j].first, nullptr, t[j].second);
            ++j;
        } else {
            fn(s[i].first, s[i].second, t[j].second);
            ++i;
            ++j;
        }
    }
}

void AgreedPair::for_each_row(AgreedSideName side,
                              const std::function<void(std::string_view, const Entry&)>& fn) const {
    if (stored) {
        stored->store->for_each_row(stored->profile_id, stored->target_index, side_name(side), fn);
    } else {
        (side == AgreedSideName::Source ? source : target).for_each(fn);
    }
}

std::vector<std::optional<AgreedPair::Entry>> AgreedPair::find(AgreedSideName side,
                                                              const std::vector<std::string_view>& keys) const {
    std::vector<std::optional<Entry>> found;
    if (!stored) {
        const AgreedSide& rows = side == AgreedSideName::Source ? source : target;
        found.reserve(keys.size());
        for (const std::string_view key : keys) {
            const Entry* entry = rows.find(key);
            found.push_back(entry != nullptr ? std::optional(*entry) : std::nullopt);
        }
        return found;
    }
    if (keys.empty()) {
        return found;
    }
    if (keys.size() < STREAM_LOOKUPS_FROM) {
        return stored->store->find_rows(stored->profile_id, stored->target_index, side_name(side), keys);
    }
    found.resize(keys.size());
    std::unordered_map<std::string_view, std::size_t> wanted;
    wanted.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        wanted.emplace(keys[i], i);
    }
    for_each_row(side, [&](std::string_view path, const Entry& entry) {
        if (const auto it = wanted.find(path); it != wanted.end()) {
            found[it->second] = entry;
        }
    });
    // A key given twice is answered in each place it was asked.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t first = wanted.at(keys[i]);
        if (first != i) {
            found[i] = found[first];
        }
    }
    return found;
}

AgreedSideUpdate agreed_side_update(AgreedSideName name, const std::vector<SyncAction>& actions,
                                    const std::vector<WrittenState>& written, const FileScan& source_scan,
                                    const FileScan& target_scan, const AgreedPair& previous) {
    const bool source_side = name == AgreedSideName::Source;
    AgreedSideUpdate out;
    auto key_of = [&out](std::string_view path) -> std::string_view {
        return path.find('\\') == std::string_view::npos ? path : out.owned_paths.emplace_back(to_posix(path));
    };
    // The action that took care of each path: a slot per file of the source
    // scan (a map of views would cost more than the rows on a first copy),
    // and a map for the few paths that scan lacks. The last action of a path
    // is the one that counts.
    constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
    const FileInfo* const source_files = source_scan.files().data();
    std::vector<std::uint32_t> action_in_source(source_scan.files().size(), NONE);
    std::unordered_map<std::string_view, std::uint32_t> action_elsewhere;
    std::vector<std::string_view> action_keys(actions.size());
    // Set where a later action of the same path took over.
    std::vector<bool> superseded(actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const std::string_view key = key_of(actions[i].file_path());
        action_keys[i] = key;
        const FileInfo* in_source = source_scan.find(key);
        std::uint32_t& slot = in_source != nullptr
                                  ? action_in_source[static_cast<std::size_t>(in_source - source_files)]
                                  : action_elsewhere.try_emplace(key, NONE).first->second;
        if (slot != NONE) {
            superseded[slot] = true;
        }
        slot = static_cast<std::uint32_t>(i);
    }
    auto action_of = [&](std::string_view key, const FileInfo* in_source) {
        if (in_source != nullptr) {
            return action_in_source[static_cast<std::size_t>(in_source - source_files)];
        }
        const auto it = action_elsewhere.find(key);
        return it == action_elsewhere.end() ? NONE : it->second;
    };
    // The row a finished copy or update leaves on this side: what was read
    // on the reading side, what the writer reports on the other. Nothing for
    // an action that did not finish or whose result is unknown.
    auto written_row = [&](std::size_t i) -> std::optional<SnapshotRow> {
        const SyncAction& action = actions[i];
        if (action.status != ActionStatus::DONE ||
            (action.action_type != ActionType::COPY && action.action_type != ActionType::UPDATE) ||
            !action.source_file || i >= written.size() || !written[i].known) {
            return std::nullopt;
        }
        const bool read_here = source_side == (action.direction == Direction::SOURCE_TO_TARGET);
        return read_here ? SnapshotRow{action_keys[i], action.source_file->size, action.source_file->modified_time}
                         : SnapshotRow{action_keys[i], written[i].size, written[i].mtime};
    };
    auto deleted = [&](std::size_t i) {
        return actions[i].status == ActionStatus::DONE && actions[i].action_type == ActionType::DELETE;
    };
    auto same = [](const AgreedSide::Entry& entry, std::int64_t size, double mtime) {
        return entry.size == size && entry.mtime == mtime && !entry.is_directory;
    };

    if (source_side ? previous.settled.source : previous.settled.target) {
        // Every path without an action already holds the row a save would
        // write: only the actions' own rows are read and compared.
        const auto rows = previous.find(name, action_keys);
        for (std::size_t i = 0; i < actions.size(); ++i) {
            if (superseded[i]) {
                continue;
            }
            if (deleted(i)) {
                if (rows[i]) {
                    out.removals.emplace_back(action_keys[i]);
                }
            } else if (const auto row = written_row(i); row && (!rows[i] || !same(*rows[i], row->size, row->mtime))) {
                out.upserts.push_back(*row);
            }
        }
        return out;
    }

    // One pass over the stored rows in key order, each compared with what
    // the run left at its path; the scans and actions are found by key.
    std::vector<bool> stored_action(actions.size());
    std::vector<bool> stored_in_source(source_scan.files().size());
    previous.for_each_row(name, [&](std::string_view path, const AgreedSide::Entry& entry) {
        const FileInfo* s = source_scan.find(path);
        if (s != nullptr) {
            stored_in_source[static_cast<std::size_t>(s - source_files)] = true;
        }
        if (const std::uint32_t i = action_of(path, s); i != NONE) {
            stored_action[i] = true;
            if (deleted(i)) {
                out.removals.emplace_back(path);
            } else if (const auto row = written_row(i); row && !same(entry, row->size, row->mtime)) {
                out.upserts.push_back(*row);
            }
            return;
        }
        const FileInfo* t = target_scan.find(path);
        if (s != nullptr && t != nullptr) {
            // Both sides agree without an action: their current state.
            const FileInfo& here = source_side ? *s : *t;
            if (!files_differ(*s, *t) && !same(entry, here.size, here.modified_time)) {
                out.upserts.push_back(SnapshotRow{key_of(here.relative_path()), here.size, here.modified_time});
            }
        } else if (s == nullptr && t == nullptr) {
            // Gone from both sides: they agree on its absence.
            out.removals.emplace_back(path);
        }
        // Present on one side only and left alone on purpose: the row stays
        // for the rule that judges it.
    });

    // Paths without a stored row.
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (!stored_action[i] && !superseded[i]) {
            if (const auto row = written_row(i)) {
                out.upserts.push_back(*row);
            }
        }
    }
    for (std::size_t i = 0; i < source_scan.files().size(); ++i) {
        const FileInfo& s = source_files[i];
        if (stored_in_source[i] || action_in_source[i] != NONE || source_scan.find_same(s) != &s) {
            continue;
        }
        const FileInfo* t = target_scan.find_same(s);
        if (t == nullptr || files_differ(s, *t)) {
            continue;
        }
        const FileInfo& here = source_side ? s : *t;
        out.upserts.push_back(SnapshotRow{key_of(here.relative_path()), here.size, here.modified_time});
    }
    return out;
}

}  // namespace tw
