#include "core/sync_planner.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <optional>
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
        // Only these paths' rows are read, not the whole pair.
        const AgreedPair& previous = agreed();
        std::deque<std::string> owned;
        std::vector<std::string_view> keys;
        keys.reserve(differing.size());
        for (const auto& pair : differing) {
            const std::string_view rel = pair.first->relative_path();
            keys.push_back(rel.find('\\') == std::string_view::npos ? rel
                                                                     : owned.emplace_back(FileScan::key_of(*pair.first)));
        }
        const auto source_rows = previous.find(AgreedSideName::Source, keys);
        const auto target_rows = previous.find(AgreedSideName::Target, keys);
        auto row = [](const std::optional<AgreedSide::Entry>& entry) { return entry ? &*entry : nullptr; };
        std::size_t kept = 0;
        for (std::size_t i = 0; i < differing.size(); ++i) {
            if (changed_since(*differing[i].first, row(source_rows[i])) ||
                changed_since(*differing[i].second, row(target_rows[i]))) {
                differing[kept++] = differing[i];
            }
        }
        differing.resize(kept);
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
                                        const AgreedPair& previous, AgreedSettled* settled) {
    constexpr auto S2T = Direction::SOURCE_TO_TARGET;
    constexpr auto T2S = Direction::TARGET_TO_SOURCE;
    const bool history = !previous.empty();
    std::vector<SyncAction> actions;

    auto judge = [&](const FileInfo* s, const FileInfo* t, const AgreedSide::Entry* ps,
                     const AgreedSide::Entry* pt) {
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

    // The plan lists source files in scan order, then target-only files in
    // theirs. The stored rows come in key order, so each action carries the
    // place of its file in that listing and the few actions are put in order
    // at the end.
    const FileInfo* const source_files = source.files().data();
    const FileInfo* const target_files = target.files().data();
    const std::size_t source_count = source.files().size();
    std::vector<std::size_t> places;
    auto judge_at = [&](std::size_t place, const FileInfo* s, const FileInfo* t, const AgreedSide::Entry* ps,
                        const AgreedSide::Entry* pt) {
        const std::size_t before = actions.size();
        judge(s, t, ps, pt);
        if (actions.size() != before) {
            places.push_back(place);
        }
    };

    // Paths with stored rows: the pair read as one stream merged with the
    // scans, which are found by key. Paths known only from the agreed state
    // are gone from both sides (rule 1).
    // Beside it, whether each side's rows already are what a save would write
    // for the paths left without an action (see agreed_side_update): equal
    // sides stored exactly as they are now, nothing stored for paths gone
    // from both.
    AgreedSettled now{history, history};
    auto as_stored = [](const AgreedSide::Entry* entry, const FileInfo& file) {
        return entry != nullptr && entry->size == file.size && entry->mtime == file.modified_time &&
               !entry->is_directory;
    };
    auto check_settled = [&](const FileInfo* s, const FileInfo* t, const AgreedSide::Entry* ps,
                             const AgreedSide::Entry* pt) {
        if (s == nullptr && t == nullptr) {
            now.source = now.source && ps == nullptr;
            now.target = now.target && pt == nullptr;
        } else if (s != nullptr && t != nullptr && !files_differ(*s, *t)) {
            now.source = now.source && as_stored(ps, *s);
            now.target = now.target && as_stored(pt, *t);
        }
    };
    std::vector<bool> stored_source(history ? source_count : 0);
    std::vector<bool> stored_target(history ? target.files().size() : 0);
    if (history) {
        previous.for_each([&](std::string_view key, const AgreedSide::Entry* ps, const AgreedSide::Entry* pt) {
            const FileInfo* s = source.find(key);
            const FileInfo* t = target.find(key);
            const std::size_t before = actions.size();
            if (s != nullptr) {
                stored_source[static_cast<std::size_t>(s - source_files)] = true;
                judge_at(static_cast<std::size_t>(s - source_files), s, t, ps, pt);
            } else if (t != nullptr) {
                stored_target[static_cast<std::size_t>(t - target_files)] = true;
                judge_at(source_count + static_cast<std::size_t>(t - target_files), s, t, ps, pt);
            }
            if (actions.size() == before) {
                check_settled(s, t, ps, pt);
            }
        });
    }
    // Paths without: new on one side or both.
    for (std::size_t i = 0; i < source_count; ++i) {
        const FileInfo& s = source_files[i];
        if ((history && stored_source[i]) || source.find_same(s) != &s) {
            continue;
        }
        const FileInfo* t = target.find_same(s);
        const std::size_t before = actions.size();
        judge_at(i, &s, t, nullptr, nullptr);
        if (actions.size() == before) {
            check_settled(&s, t, nullptr, nullptr);
        }
    }
    for (std::size_t i = 0; i < target.files().size(); ++i) {
        const FileInfo& t = target_files[i];
        if ((history && stored_target[i]) || target.find_same(t) != &t || source.find_same(t) != nullptr) {
            continue;
        }
        judge_at(source_count + i, nullptr, &t, nullptr, nullptr);
    }

    if (!std::is_sorted(places.begin(), places.end())) {
        std::vector<std::size_t> order(actions.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return places[a] < places[b]; });
        std::vector<SyncAction> sorted;
        sorted.reserve(actions.size());
        for (const std::size_t i : order) {
            sorted.push_back(std::move(actions[i]));
        }
        actions = std::move(sorted);
    }
    if (settled != nullptr) {
        *settled = now;
    }
    // The plan is held for the whole run; give back what doubling left over.
    if (actions.capacity() - actions.size() > actions.size() / 8) {
        actions.shrink_to_fit();
    }
    return actions;
}

std::vector<SyncAction> plan_target(const FileScan& source, const FileScan& target, SyncMode mode, int target_index,
                                    const AgreedLoader& agreed, AgreedSettled* settled) {
    if (mode == SyncMode::TWO_WAY) {
        return compare_two_way(source, target, target_index, agreed(), settled);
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
