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
    auto key_of = [&out](std::string_view path) -> std::string_view {
        return path.find('\\') == std::string_view::npos ? path : out.owned_paths.emplace_back(to_posix(path));
    };
    // Paths an action took care of: a mark per file of the source scan (a
    // set of views would cost more than the rows on a first copy), and a set
    // for the few paths that scan lacks.
    const FileInfo* const source_files = source_scan.files().data();
    std::vector<bool> handled_in_source(source_scan.files().size());
    std::unordered_set<std::string_view> handled_elsewhere;
    auto handled = [&](std::string_view key, const FileInfo* in_source) {
        return in_source != nullptr ? handled_in_source[in_source - source_files] : handled_elsewhere.contains(key);
    };

    for (std::size_t i = 0; i < actions.size(); ++i) {
        const SyncAction& action = actions[i];
        const std::string_view key = key_of(action.file_path());
        if (const FileInfo* in_source = source_scan.find(key)) {
            handled_in_source[in_source - source_files] = true;
        } else {
            handled_elsewhere.insert(key);
        }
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
                                      ? SnapshotRow{key, action.source_file->size, action.source_file->modified_time}
                                      : SnapshotRow{key, written[i].size, written[i].mtime});
        }
    }

    // Paths both sides agree on without an action: their current state.
    auto same = [](const AgreedSide::Entry* entry, const FileInfo& file) {
        return entry != nullptr && entry->size == file.size && entry->mtime == file.modified_time &&
               !entry->is_directory;
    };
    const AgreedSide& before = source_side ? previous.source : previous.target;
    for (const FileInfo& s : source_scan.files()) {
        const std::string_view rel = s.relative_path();
        const FileInfo* indexed = source_scan.find_same(s);
        const FileInfo* t = target_scan.find_same(s);
        if (t == nullptr || handled({}, indexed) || files_differ(s, *t)) {
            continue;
        }
        const std::string_view key = key_of(rel);
        const FileInfo& here = source_side ? s : *t;
        if (!same(before.find(key), here)) {
            out.upserts.push_back(SnapshotRow{key, here.size, here.modified_time});
        }
    }
    // Paths gone from both sides agree on their absence.
    before.for_each([&](std::string_view path, const AgreedSide::Entry&) {
        if (!source_scan.contains(path) && !target_scan.contains(path) && !handled(path, nullptr)) {
            out.removals.emplace_back(path);
        }
    });
    return out;
}

}  // namespace tw
