#include "core/agreed_state.h"

#include <unordered_set>

#include "core/sync_planner.h"
#include "utils/path_utils.h"

namespace tw {

AgreedSide::AgreedSide(const std::vector<SnapshotEntry>& entries) {
    for (const SnapshotEntry& e : entries) {
        entries_.insert_or_assign(e.relative_path, Entry{e.size, e.mtime, e.is_directory});
    }
}

AgreedStateUpdate agreed_state_update(const std::vector<SyncAction>& actions, const std::vector<WrittenState>& written,
                                      const FileScan& source_scan, const FileScan& target_scan,
                                      const AgreedPair& previous) {
    AgreedStateUpdate out;
    std::unordered_set<std::string> handled;

    auto entry_of = [](const std::string& key, std::int64_t size, double mtime) {
        return SnapshotEntry{key, size, mtime, "", false};
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const SyncAction& action = actions[i];
        const std::string key = to_posix(action.file_path());
        handled.insert(key);
        if (action.status != ActionStatus::DONE) {
            continue;
        }
        if (action.action_type == ActionType::DELETE) {
            out.source_removals.push_back(key);
            out.target_removals.push_back(key);
        } else if ((action.action_type == ActionType::COPY || action.action_type == ActionType::UPDATE) &&
                   action.source_file && i < written.size() && written[i].known) {
            const SnapshotEntry read = entry_of(key, action.source_file->size, action.source_file->modified_time);
            const SnapshotEntry wrote = entry_of(key, written[i].size, written[i].mtime);
            const bool to_target = action.direction == Direction::SOURCE_TO_TARGET;
            out.source_upserts.push_back(to_target ? read : wrote);
            out.target_upserts.push_back(to_target ? wrote : read);
        }
    }

    // Paths both sides agree on without an action: their current state.
    auto same = [](const AgreedSide::Entry* entry, const FileInfo& file) {
        return entry != nullptr && entry->size == file.size && entry->mtime == file.modified_time &&
               !entry->is_directory;
    };
    for (const FileInfo& s : source_scan.files()) {
        const std::string key = FileScan::key_of(s);
        const FileInfo* t = target_scan.find(key);
        if (t == nullptr || handled.contains(key) || files_differ(s, *t)) {
            continue;
        }
        if (!same(previous.source.find(key), s)) {
            out.source_upserts.push_back(entry_of(key, s.size, s.modified_time));
        }
        if (!same(previous.target.find(key), *t)) {
            out.target_upserts.push_back(entry_of(key, t->size, t->modified_time));
        }
    }
    // Paths gone from both sides agree on their absence.
    auto drop_vanished = [&](const AgreedSide& side, std::vector<std::string>& removals) {
        side.for_each([&](std::string_view path, const AgreedSide::Entry&) {
            if (!source_scan.contains(path) && !target_scan.contains(path) && !handled.contains(std::string(path))) {
                removals.emplace_back(path);
            }
        });
    };
    drop_vanished(previous.source, out.source_removals);
    drop_vanished(previous.target, out.target_removals);
    return out;
}

}  // namespace tw
