#include "core/agreed_state.h"

#include <deque>
#include <unordered_set>

#include "core/sync_planner.h"
#include "utils/path_utils.h"

namespace tw {

AgreedSide::AgreedSide(const std::vector<SnapshotEntry>& entries) {
    for (const SnapshotEntry& e : entries) {
        entries_.insert_or_assign(e.relative_path, Entry{e.size, e.mtime, e.is_directory});
    }
}

AgreedSideUpdate agreed_side_update(AgreedSideName name, const std::vector<SyncAction>& actions,
                                    const std::vector<WrittenState>& written, const FileScan& source_scan,
                                    const FileScan& target_scan, const AgreedPair& previous) {
    const bool source_side = name == AgreedSideName::Source;
    AgreedSideUpdate out;
    // Views of the actions' own paths; only a path that had to change form
    // (a Windows separator) is kept here. A deque, so views stay valid.
    std::deque<std::string> converted;
    std::unordered_set<std::string_view> handled;
    handled.reserve(actions.size());

    auto entry_of = [](std::string_view key, std::int64_t size, double mtime) {
        return SnapshotEntry{std::string(key), size, mtime, "", false};
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const SyncAction& action = actions[i];
        std::string_view key = action.file_path();
        if (key.find('\\') != std::string_view::npos) {
            key = converted.emplace_back(to_posix(key));
        }
        handled.insert(key);
        if (action.status != ActionStatus::DONE) {
            continue;
        }
        if (action.action_type == ActionType::DELETE) {
            out.removals.emplace_back(key);
        } else if ((action.action_type == ActionType::COPY || action.action_type == ActionType::UPDATE) &&
                   action.source_file && i < written.size() && written[i].known) {
            // What was read on the reading side, what the writer reports on
            // the other.
            const bool read_here = source_side == (action.direction == Direction::SOURCE_TO_TARGET);
            out.upserts.push_back(read_here
                                      ? entry_of(key, action.source_file->size, action.source_file->modified_time)
                                      : entry_of(key, written[i].size, written[i].mtime));
        }
    }

    // Paths both sides agree on without an action: their current state.
    auto same = [](const AgreedSide::Entry* entry, const FileInfo& file) {
        return entry != nullptr && entry->size == file.size && entry->mtime == file.modified_time &&
               !entry->is_directory;
    };
    const AgreedSide& before = source_side ? previous.source : previous.target;
    for (const FileInfo& s : source_scan.files()) {
        std::string written_with_backslashes;
        std::string_view key = s.relative_path();
        if (key.find('\\') != std::string_view::npos) {
            written_with_backslashes = FileScan::key_of(s);
            key = written_with_backslashes;
        }
        const FileInfo* t = target_scan.find(key);
        if (t == nullptr || handled.contains(key) || files_differ(s, *t)) {
            continue;
        }
        const FileInfo& here = source_side ? s : *t;
        if (!same(before.find(key), here)) {
            out.upserts.push_back(entry_of(key, here.size, here.modified_time));
        }
    }
    // Paths gone from both sides agree on their absence.
    before.for_each([&](std::string_view path, const AgreedSide::Entry&) {
        if (!source_scan.contains(path) && !target_scan.contains(path) && !handled.contains(path)) {
            out.removals.emplace_back(path);
        }
    });
    return out;
}

AgreedStateUpdate agreed_state_update(const std::vector<SyncAction>& actions, const std::vector<WrittenState>& written,
                                      const FileScan& source_scan, const FileScan& target_scan,
                                      const AgreedPair& previous) {
    AgreedSideUpdate source =
        agreed_side_update(AgreedSideName::Source, actions, written, source_scan, target_scan, previous);
    AgreedSideUpdate target =
        agreed_side_update(AgreedSideName::Target, actions, written, source_scan, target_scan, previous);
    return {std::move(source.upserts), std::move(target.upserts), std::move(source.removals),
            std::move(target.removals)};
}

}  // namespace tw
