#include "core/sync_planner.h"

#include <cmath>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

namespace tw {

bool files_differ(const FileInfo& a, const FileInfo& b) noexcept {
    return a.size != b.size || std::abs(a.modified_time - b.modified_time) > 1.0;
}

bool changed_since(const FileInfo& file, const AgreedSide::Entry* entry) noexcept {
    return entry == nullptr || file.size != entry->size || std::abs(file.modified_time - entry->mtime) > 1.0;
}

SyncAction make_action(ActionType type, const FileInfo* source_file, const FileInfo* target_file, Direction direction,
                       int target_index) {
    SyncAction action;
    action.action_type = type;
    if (source_file != nullptr) {
        action.source_file = *source_file;
    }
    if (target_file != nullptr) {
        action.target_file = *target_file;
    }
    action.direction = direction;
    action.target_index = target_index;
    return action;
}

std::vector<SyncAction> compare_one_way(const FileScan& source, const FileScan& target, SyncMode mode,
                                        int target_index, const AgreedLoader& agreed) {
    // The files first, the actions after: a plan of a first copy holds an
    // action per file, and a vector grown by doubling would hold up to twice
    // that (three times while it moves); pointers cost 8 bytes a file.
    std::vector<const FileInfo*> fresh;
    std::vector<std::pair<const FileInfo*, const FileInfo*>> differing;
    for (const FileInfo& file : source.files()) {
        const FileInfo* other = target.find_same(file);
        if (other == nullptr) {
            fresh.push_back(&file);
        } else if (files_differ(file, *other)) {
            differing.emplace_back(&file, other);
        }
    }
    if (!differing.empty()) {
        // A pair that differs only because the target cannot keep our times
        // (or reports the upload time) still counts as equal when both sides
        // are as our last write left them: the stored agreed state says so.
        const AgreedPair& previous = agreed();
        std::erase_if(differing, [&](const std::pair<const FileInfo*, const FileInfo*>& pair) {
            const std::string key = FileScan::key_of(*pair.first);
            return !changed_since(*pair.first, previous.source.find(key)) &&
                   !changed_since(*pair.second, previous.target.find(key));
        });
    }
    std::vector<const FileInfo*> gone;
    if (mode == SyncMode::MIRROR) {
        for (const FileInfo& file : target.files()) {
            if (source.find_same(file) == nullptr) {
                gone.push_back(&file);
            }
        }
    }

    std::vector<SyncAction> actions;
    actions.reserve(fresh.size() + differing.size() + gone.size());
    for (const FileInfo* file : fresh) {
        actions.push_back(make_action(ActionType::COPY, file, nullptr, Direction::SOURCE_TO_TARGET, target_index));
    }
    for (const auto& [file, other] : differing) {
        actions.push_back(make_action(ActionType::UPDATE, file, other, Direction::SOURCE_TO_TARGET, target_index));
    }
    for (const FileInfo* file : gone) {
        actions.push_back(make_action(ActionType::DELETE, nullptr, file, Direction::SOURCE_TO_TARGET, target_index));
    }
    return actions;
}

std::vector<SyncAction> compare_two_way(const FileScan& source, const FileScan& target, int target_index,
                                        const AgreedPair& previous) {
    constexpr auto S2T = Direction::SOURCE_TO_TARGET;
    constexpr auto T2S = Direction::TARGET_TO_SOURCE;
    const bool history = !previous.source.empty() || !previous.target.empty();
    std::vector<SyncAction> actions;

    auto judge = [&](std::string_view key, const FileInfo* s, const FileInfo* t) {
        if (s == nullptr && t == nullptr) {
            return;
        }
        if (!history) {
            if (t == nullptr) {
                actions.push_back(make_action(ActionType::COPY, s, nullptr, S2T, target_index));
            } else if (s == nullptr) {
                actions.push_back(make_action(ActionType::COPY, t, nullptr, T2S, target_index));
            } else if (files_differ(*s, *t)) {
                if (s->modified_time >= t->modified_time) {
                    actions.push_back(make_action(ActionType::UPDATE, s, t, S2T, target_index));
                } else {
                    actions.push_back(make_action(ActionType::UPDATE, t, s, T2S, target_index));
                }
            }
            return;
        }
        const AgreedSide::Entry* ps = previous.source.find(key);
        const AgreedSide::Entry* pt = previous.target.find(key);
        const bool sc = s != nullptr && changed_since(*s, ps);
        const bool tc = t != nullptr && changed_since(*t, pt);
        const bool s_deleted = ps != nullptr && s == nullptr;
        const bool t_deleted = pt != nullptr && t == nullptr;
        if (s_deleted && t_deleted) {
            return;  // 1
        }
        if (s_deleted && t != nullptr && tc) {
            // 2: deleted on the source, changed on the target. The target holds
            // the only copy of that edit, so if the conflict is ever copied it
            // can only flow to the source.
            actions.push_back(make_action(ActionType::CONFLICT, t, nullptr, T2S, target_index));
            return;
        }
        if (t_deleted && s != nullptr && sc) {
            actions.push_back(make_action(ActionType::CONFLICT, s, nullptr, S2T, target_index));  // 3
            return;
        }
        if (s_deleted && t != nullptr) {
            actions.push_back(make_action(ActionType::DELETE, nullptr, t, S2T, target_index));  // 4
            return;
        }
        if (t_deleted && s != nullptr) {
            return;  // 5: a deletion on the target is not carried to the source
        }
        if (t != nullptr && s == nullptr) {
            actions.push_back(make_action(ActionType::COPY, t, nullptr, T2S, target_index));  // 6
            return;
        }
        if (s != nullptr && t == nullptr) {
            actions.push_back(make_action(ActionType::COPY, s, nullptr, S2T, target_index));  // 7
            return;
        }
        if (!sc && !tc) {
            return;  // 8
        }
        if (sc && !tc) {
            actions.push_back(make_action(ActionType::UPDATE, s, t, S2T, target_index));  // 9
        } else if (!sc && tc) {
            actions.push_back(make_action(ActionType::UPDATE, t, s, T2S, target_index));  // 10
        } else if (files_differ(*s, *t)) {
            actions.push_back(make_action(ActionType::CONFLICT, s, t, S2T, target_index));  // 12
        }
        // 11: the same edit on both sides needs nothing.
    };

    for (const FileInfo& s : source.files()) {
        const std::string key = FileScan::key_of(s);
        judge(key, &s, target.find(key));
    }
    for (const FileInfo& t : target.files()) {
        const std::string key = FileScan::key_of(t);
        if (!source.contains(key)) {
            judge(key, nullptr, &t);
        }
    }
    // Paths known only from the agreed state are gone from both sides (rule
    // 1) or from one side that the loops above already judged.
    // The plan is held for the whole run; give back what doubling left over.
    if (actions.capacity() - actions.size() > actions.size() / 8) {
        actions.shrink_to_fit();
    }
    return actions;
}

std::vector<SyncAction> plan_target(const FileScan& source, const FileScan& target, SyncMode mode, int target_index,
                                    const AgreedLoader& agreed) {
    if (mode == SyncMode::TWO_WAY) {
        return compare_two_way(source, target, target_index, agreed());
    }
    return compare_one_way(source, target, mode, target_index, agreed);
}

std::int64_t planned_bytes(const std::vector<SyncAction>& actions) noexcept {
    std::int64_t total = 0;
    for (const SyncAction& action : actions) {
        if (action.action_type == ActionType::COPY || action.action_type == ActionType::UPDATE) {
            total += action.file_size();
        }
    }
    return total;
}

}  // namespace tw
