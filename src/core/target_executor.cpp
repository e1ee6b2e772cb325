#include "core/target_executor.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/checksum_utils.h"
#include "core/conflict_copy.h"
#include "core/delta_transfer.h"
#include "core/error_messages.h"
#include "core/safe_transfer.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/path_utils.h"

namespace tw {
namespace {

// The engine's own channel: executing a target is part of its run.
const auto& logger() {
    static const auto instance = log::get("core.sync_engine");
    return instance;
}

// A delta is worth applying only while most blocks can be reused.
constexpr double DELTA_MAX_RATIO = 0.7;

// Conflict paths a target's result names; the log has them all.
constexpr int CONFLICT_PATHS_SHOWN = 5;

// A delete-protection message without its closing "계속하시겠습니까?" line.
std::string without_question(const std::string& message) {
    const std::size_t cut = message.rfind('\n');
    if (cut != std::string::npos && message.find('?', cut) != std::string::npos) {
        return message.substr(0, cut);
    }
    return message;
}

// The parent folders of a "/"-keyed relative path, nearest first.
template <typename Fn>
void for_each_parent(std::string_view key, Fn&& fn) {
    for (std::size_t cut = key.rfind('/'); cut != std::string_view::npos && cut > 0; cut = key.rfind('/', cut - 1)) {
        if (!fn(key.substr(0, cut))) {
            return;
        }
    }
}

// A relative path in the writing transport's notation.
std::string for_writer(std::string_view relative_path, char separator) {
    std::string out(relative_path);
    const char other = separator == '/' ? '\\' : '/';
    std::replace(out.begin(), out.end(), other, separator);
    return out;
}

}  // namespace

int worker_count_for(const BaseTransport& transport) {
    const int own = transport.max_concurrent_transfers();
    return own > 0 ? std::min(own, MAX_WORKERS_PER_TARGET) : MAX_WORKERS_PER_TARGET;
}

namespace {

// Files up to this size may travel in a batch of small files, and a batch
// holds at most this many bytes: each is read whole into memory, and the
// batch's requests all fit in the server's receive window at once.
constexpr std::int64_t BATCH_FILE_MAX = 64 * 1024;
constexpr std::int64_t BATCH_BYTES_MAX = 3 * 512 * 1024;

// Whether `action` is a plain copy of a small local file to `target` that a
// batch can carry: new or changed, no version to keep first, no delta, no
// checksum pass after it.
bool batchable_copy(const RunContext& run, const SyncAction& action) {
    return (action.action_type == ActionType::COPY || action.action_type == ActionType::UPDATE) &&
           action.direction == Direction::SOURCE_TO_TARGET && action.source_file &&
           action.source_file->size <= BATCH_FILE_MAX && !should_use_delta(action.source_file->size) &&
           !(action.action_type == ActionType::UPDATE && run.versions) && !run.profile.use_checksum &&
           run.source.capabilities().local_files;
}

// Copies small files to a target that puts several local files in one go
// (BaseTransport::put_local_files): `first`, which batchable_copy accepted,
// and the actions `take` hands out after it while they are batchable too, up
// to the transport's batch size. Each file put ends as an ordinary copy ends
// (progress, history row, agreed state); a file the batch could not put is
// run again alone by `alone`, with the single copy's retries and messages,
// and so is an action taken that does not fit in a batch. `take` gives the
// next position, or -1 when the plan is done.
void copy_in_batch(const RunContext& run, int index, BaseTransport& target, const std::string& root,
                   std::vector<SyncAction>& actions, std::vector<WrittenState>& written, int first, int count,
                   const std::function<int()>& take, const std::function<void(int)>& alone) {
    std::vector<int> positions{first};
    std::int64_t bytes = actions[static_cast<std::size_t>(first)].source_file->size;
    std::optional<int> not_batchable;
    while (positions.size() < target.local_put_batch_limit() && bytes < BATCH_BYTES_MAX && !run.cancelled) {
        const int position = take();
        if (position < 0) {
            break;
        }
        const SyncAction& action = actions[static_cast<std::size_t>(position)];
        if (action.status != ActionStatus::PENDING) {
            continue;
        }
        if (!batchable_copy(run, action)) {
            not_batchable = position;
            break;
        }
        positions.push_back(position);
        bytes += action.source_file->size;
    }

    std::vector<LocalPut> puts;
    std::vector<std::string> relatives;
    puts.reserve(positions.size());
    relatives.reserve(positions.size());
    for (const int position : positions) {
        const FileInfo& source = *actions[static_cast<std::size_t>(position)].source_file;
        relatives.push_back(for_writer(source.relative_path(), target.separator()));
        std::string destination = target.join_path(root, relatives.back());
        std::string tmp = temp_path_for(destination);
        puts.push_back(LocalPut{std::string(source.path()), std::move(destination), std::move(tmp), source.size});
        run.limiter.consume(source.size);
    }
    const std::vector<PutOutcome> outcomes = target.put_local_files(puts);

    for (std::size_t k = 0; k < positions.size(); ++k) {
        const int position = positions[k];
        SyncAction& action = actions[static_cast<std::size_t>(position)];
        if (k >= outcomes.size() || outcomes[k].error) {
            alone(position);
            continue;
        }
        const FileInfo& source = *action.source_file;
        action.status = ActionStatus::IN_PROGRESS;
        run.progress.file_started(index, action, position, count);
        run.progress.bytes_moving(source.size);
        written[static_cast<std::size_t>(position)] = WrittenState{true, outcomes[k].size, outcomes[k].modified_time};
        run.record(relatives[k], action.action_type, "done", index, source.size, std::nullopt);
        action.bytes_transferred = source.size;
        action.status = ActionStatus::DONE;
        run.progress.file_done(index, action);
    }
    if (not_batchable) {
        alone(*not_batchable);
    }
}

}  // namespace

namespace {

// Folders deeper than this are not walked when judging whether a folder may
// make way for a file: such a tree is kept, and the copy fails as before.
constexpr int MAX_EMPTY_TREE_DEPTH = 64;

// Whether `folder` holds nothing but folders (at any depth), none of them a
// link. Such a tree holds nothing to lose: mirror runs keep the folders that
// deletions emptied, and a file of the folder's name must be able to replace
// it as rsync --delete does.
bool holds_no_files(BaseTransport& writer, const std::string& folder, int depth = 0) {
    if (depth > MAX_EMPTY_TREE_DEPTH) {
        return false;
    }
    for (const FileInfo& entry : writer.list_dir(folder)) {
        if (!entry.is_directory || entry.is_symlink || !holds_no_files(writer, std::string(entry.path()), depth + 1)) {
            return false;
        }
    }
    return true;
}

// Whether a folder holding nothing but empty folders stands where a file
// goes. Asked after a copy failed: an error while asking means no, so that
// the copy's own error is the one reported (a new file has nothing there, and
// the "not found" of looking named the destination instead of what failed).
bool empty_folder_in_the_way(BaseTransport& writer, const std::string& destination) noexcept {
    try {
        return writer.stat(destination).is_directory && holds_no_files(writer, destination);
    } catch (const std::exception&) {
        return false;
    }
}

// Removes a tree that holds_no_files() accepted, deepest folders first.
void remove_empty_folders(BaseTransport& writer, const std::string& folder) {
    for (const FileInfo& entry : writer.list_dir(folder)) {
        remove_empty_folders(writer, std::string(entry.path()));
    }
    writer.remove(folder);
}

// Makes, before the copies start, the folders the plan's writes into
// `target` need and its scan did not show, all in one call: over a network a
// copy that makes its own folder pays a round trip for it, one folder after
// another, while the transport can send a whole level's requests at once.
// Only where folders are made by requests of their own; a failure here is
// left to the copies below it, which try again and report it file by file.
void make_target_folders(BaseTransport& target, const std::string& root, const std::vector<SyncAction>& actions,
                         const FileScan& target_scan) {
    const EndpointType kind = target.kind();
    if (kind != EndpointType::SSH && kind != EndpointType::FTP && kind != EndpointType::WEBDAV) {
        return;
    }
    std::unordered_set<std::string_view> known;  // parents added nearest first, as below
    target_scan.for_each_keyed([&](std::string_view key, const FileInfo&) {
        for_each_parent(key, [&](std::string_view parent) { return known.insert(parent).second; });
    });
    std::unordered_set<std::string> needed;
    std::vector<std::string> folders;
    for (const SyncAction& action : actions) {
        if (action.status != ActionStatus::PENDING || action.direction != Direction::SOURCE_TO_TARGET ||
            !action.source_file ||
            (action.action_type != ActionType::COPY && action.action_type != ActionType::UPDATE &&
             action.action_type != ActionType::CONFLICT)) {
            continue;
        }
        for_each_parent(FileScan::key_of(*action.source_file), [&](std::string_view parent) {
            if (known.contains(parent) || !needed.emplace(parent).second) {
                return false;
            }
            folders.push_back(target.join_path(root, for_writer(parent, target.separator())));
            return true;
        });
    }
    if (folders.empty()) {
        return;
    }
    logger()->info("타겟 폴더 {}개 생성", folders.size());
    try {
        target.make_folders(folders);
    } catch (const std::exception& e) {
        logger()->warn("타겟 폴더를 미리 만들지 못했습니다 (파일을 복사할 때 다시 시도합니다): {}", e.what());
    }
}

}  // namespace

TargetResult TargetExecutor::run(const FileScan& source_scan, std::vector<SyncAction> actions, const FileScan& target_scan,
                                 const SaveAgreedState& save_agreed_state) {
    TargetResult result;
    result.target_index = index_;
    result.target_label = transport_.label();
    BaseTransport& transport = transport_;
    try {
        if (!transport.exists(endpoint_.path)) {
            logger()->info("타겟 디렉토리 생성: {}", endpoint_.path);
            transport.mkdir(endpoint_.path, true);
        }

        auto deletions = std::count_if(actions.begin(), actions.end(), [](const SyncAction& a) {
            return a.action_type == ActionType::DELETE;
        });
        if (deletions > 0 && hold_deletions_) {
            // What could not be listed looks deleted; deleting by such a scan
            // would destroy what it merely failed to see.
            std::erase_if(actions, [](const SyncAction& a) { return a.action_type == ActionType::DELETE; });
            result.deletions_held += static_cast<int>(deletions);
            ++result.errors;
            result.error_messages.push_back(
                fmt::format("{} — 삭제 {}건을 이 실행에서는 하지 않습니다.", *hold_deletions_, deletions));
            logger()->error("{} — 삭제 {}건 보류", *hold_deletions_, deletions);
            run_.progress.target_warning(index_, fmt::format("삭제 {}건 보류 (읽지 못한 폴더)", deletions));
            deletions = 0;
        } else if (hold_deletions_) {
            // Nothing to hold back, but the scan was still incomplete.
            ++result.errors;
            result.error_messages.push_back(*hold_deletions_);
        }
        if (deletions > 0) {
            const DeleteAnalysis analysis = run_.delete_protection.analyze(
                static_cast<std::int64_t>(source_scan.size()), static_cast<std::int64_t>(target_scan.size()),
                deletions);
            if (analysis.blocked) {
                logger()->error("삭제 차단: {}", analysis.message);
                result.status = "blocked";
                result.error_messages.push_back("삭제 차단: " + analysis.message);
                run_.progress.target_error(index_, analysis.message);
                return result;
            }
            if (analysis.warning) {
                // The closing question belongs to whoever asks it (the
                // confirmation callback); the log and the notices only state.
                const std::string statement = without_question(analysis.message);
                logger()->warn("삭제 경고: {}", statement);
                if (run_.allow_bulk_delete(analysis.message, static_cast<int>(deletions))) {
                    run_.progress.target_warning(index_, statement);
                } else {
                    std::erase_if(actions, [](const SyncAction& a) { return a.action_type == ActionType::DELETE; });
                    result.files_skipped += static_cast<int>(deletions);
                    result.deletions_held += static_cast<int>(deletions);
                    result.error_messages.push_back(fmt::format(
                        "삭제 {}건을 보류했습니다(임계치 초과). 의도한 삭제라면 확인 창에서 '예'를 선택하거나 "
                        "프로필의 '대량 삭제 허용'을 켜세요.",
                        deletions));
                    logger()->warn("대량 삭제 {}건 보류", deletions);
                    run_.progress.target_warning(index_, fmt::format("삭제 {}건 보류", deletions));
                }
            }
        }

        // Every conflict the plan met counts, however it ends (a winner, a
        // conflict copy, or left for the user).
        for (const SyncAction& action : actions) {
            if (action.action_type == ActionType::CONFLICT && ++result.conflicts <= CONFLICT_PATHS_SHOWN) {
                result.conflict_paths.emplace_back(action.file_path());
            }
        }

        const int count = static_cast<int>(actions.size());
        run_.progress.target_started(index_, count);
        if (count == 0) {
            // Errors and nothing done is a failure, not a partial success.
        const bool did_something = std::any_of(actions.begin(), actions.end(),
                                               [](const SyncAction& a) { return a.status == ActionStatus::DONE; });
        result.status = result.errors == 0 ? "success" : did_something ? "partial" : "failed";
            // In two-way runs "nothing to do" is an agreement too: without it
            // stored, a pair made equal by hand reads as a first run every
            // time (a deletion comes back from the other side) and rows of
            // files gone from both sides stay for ever. One-way plans read
            // the pair only for files that differ, so an idle run there
            // neither reads nor writes it.
            if (run_.profile.sync_mode == SyncMode::TWO_WAY) {
                try {
                    save_agreed_state(actions, {});
                } catch (const std::exception& e) {
                    logger()->warn("스냅샷 저장 실패: {}", e.what());
                }
            }
            run_.progress.nothing_to_do(index_, result.target_label);
            return result;
        }

        std::vector<WrittenState> written(actions.size());
        _refuse_writes_through_links(actions, source_scan, target_scan);
        _settle_type_clashes(actions, target_scan, written);
        if (!run_.cancelled) {
            make_target_folders(transport, endpoint_.path, actions, target_scan);
        }
        {
            // Workers take the next action in plan order themselves, so
            // handing out a file costs one atomic increment, not a queue
            // lock and a thread wake-up; a cancelled run stops the taking,
            // and leaving the scope waits for the actions that are already
            // running (a transfer is never cut mid-file). Each worker keeps
            // the folders it last wrote into and read from open.
            std::atomic<int> next{0};
            const auto work = [&] {
                std::unique_ptr<CopyCache> cache;
                // The next action in plan order, -1 when none is left; a
                // batch of small local files takes its followers by it too,
                // and hands back to `alone` what it cannot put.
                const auto take = [&] {
                    const int position = next.fetch_add(1, std::memory_order_relaxed);
                    return position < count ? position : -1;
                };
                const auto alone = [&](int position) {
                    SyncAction& action = actions[static_cast<std::size_t>(position)];
                    try {
                        _execute_action(action, position, count, written[static_cast<std::size_t>(position)], cache);
                    } catch (const std::exception& e) {
                        // Only the reporting around the step can get here.
                        logger()->error("액션 실행 중 예외: {}", e.what());
                        if (action.status == ActionStatus::PENDING || action.status == ActionStatus::IN_PROGRESS) {
                            action.status = ActionStatus::FAILED;
                            action.error_message = e.what();
                        }
                        run_.progress.action_error();
                    }
                };
                for (;;) {
                    if (run_.cancelled) {
                        return;
                    }
                    const int position = take();
                    if (position < 0) {
                        return;
                    }
                    SyncAction& action = actions[static_cast<std::size_t>(position)];
                    if (action.status != ActionStatus::PENDING) {
                        continue;  // settled before the workers started
                    }
                    if (transport.local_put_batch_limit() > 1 && batchable_copy(run_, action)) {
                        copy_in_batch(run_, index_, transport, endpoint_.path, actions, written, position, count, take,
                                      alone);
                        continue;
                    }
                    alone(position);
                }
            };
            const int workers = std::min(worker_count_for(transport), count);
            std::vector<std::jthread> threads;
            threads.reserve(static_cast<std::size_t>(workers));
            for (int i = 1; i < workers; ++i) {
                threads.emplace_back(work);
            }
            work();  // this thread is a worker too
        }

        for (const SyncAction& action : actions) {
            switch (action.status) {
            case ActionStatus::DONE:
                if (action.action_type == ActionType::COPY || action.action_type == ActionType::UPDATE) {
                    ++result.files_copied;
                    result.bytes_transferred += action.bytes_transferred;
                } else if (action.action_type == ActionType::DELETE) {
                    ++result.files_deleted;
                }
                break;
            case ActionStatus::SKIPPED:
                ++result.files_skipped;  // a conflict left alone counts among the conflicts too
                break;
            case ActionStatus::FAILED:
                ++result.errors;
                result.error_messages.push_back(
                    fmt::format("{}: {}", action.file_path(), action.error_message.value_or("")));
                if (action.action_type != ActionType::DELETE) {
                    // Deletions record their own failures; a failed copy is
                    // kept too, so that the run's detail can say why.
                    run_.record(std::string(action.file_path()), action.action_type, "failed", index_,
                                action.file_size(), action.error_message);
                }
                break;
            case ActionStatus::PENDING:
            case ActionStatus::IN_PROGRESS:
                break;
            }
        }
        // Errors and nothing done is a failure, not a partial success.
        const bool did_something = std::any_of(actions.begin(), actions.end(),
                                               [](const SyncAction& a) { return a.status == ActionStatus::DONE; });
        result.status = result.errors == 0 ? "success" : did_something ? "partial" : "failed";

        try {
            save_agreed_state(actions, written);
        } catch (const std::exception& e) {
            logger()->warn("스냅샷 저장 실패: {}", e.what());
        }

        run_.progress.target_done(result);
    } catch (const std::exception& e) {
        result.status = "failed";
        result.error_messages.emplace_back(e.what());
        logger()->error("타겟 동기화 실패 [{}]: {}", result.target_label, e.what());
    }
    return result;
}

void TargetExecutor::_end_unstarted(SyncAction& action, ActionStatus status, const std::string& message) {
    action.status = status;
    action.error_message = message;
    if (status != ActionStatus::FAILED) {
        return;
    }
    logger()->error("{}", message);
    run_.progress.action_failed_unstarted(index_);
}

void TargetExecutor::_refuse_writes_through_links(std::vector<SyncAction>& actions, const FileScan& source_scan,
                                                  const FileScan& target_scan) {
    if (!source_scan.has_links() && !target_scan.has_links()) {
        return;
    }
    std::unordered_set<std::string> reported;  // side + link, once counted as an error
    for (SyncAction& action : actions) {
        if (action.status != ActionStatus::PENDING) {
            continue;
        }
        // Deletions remove from the target; every other step writes the
        // file it reads into the other side, at the same relative path.
        const bool deletion = action.action_type == ActionType::DELETE;
        const std::optional<FileInfo>& file = deletion ? action.target_file : action.source_file;
        if (!file) {
            continue;
        }
        const bool into_source = !deletion && action.direction == Direction::TARGET_TO_SOURCE;
        const auto link = (into_source ? source_scan : target_scan).link_above(FileScan::key_of(*file));
        if (!link) {
            continue;
        }
        const std::string message =
            fmt::format("{} 링크를 거쳐 쓰지 않습니다: {} (링크는 따라가지 않습니다)", into_source ? "소스의" : "타겟의", *link);
        const bool first = reported.insert(fmt::format("{}:{}", into_source ? 's' : 't', *link)).second;
        _end_unstarted(action, first ? ActionStatus::FAILED : ActionStatus::SKIPPED, message);
    }
}

void TargetExecutor::_settle_type_clashes(std::vector<SyncAction>& actions, const FileScan& target_scan,
                                          std::vector<WrittenState>& written) {
    auto writes_target = [](const SyncAction& a) {
        return a.direction == Direction::SOURCE_TO_TARGET && a.source_file &&
               (a.action_type == ActionType::COPY || a.action_type == ActionType::CONFLICT);
    };
    if (std::none_of(actions.begin(), actions.end(), writes_target)) {
        return;
    }
    // Folders of the target, known from the files they hold. Parents are
    // added nearest first, so a folder already present has all of its own.
    std::unordered_set<std::string_view> folders;
    target_scan.for_each_keyed([&](std::string_view key, const FileInfo&) {
        for_each_parent(key, [&](std::string_view parent) { return folders.insert(parent).second; });
    });
    std::unordered_map<std::string, std::size_t> deletions;  // key → index of its pending DELETE
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const SyncAction& a = actions[i];
        if (a.action_type == ActionType::DELETE && a.target_file && a.status == ActionStatus::PENDING) {
            deletions.emplace(FileScan::key_of(*a.target_file), i);
        }
    }
    const int count = static_cast<int>(actions.size());
    std::unique_ptr<CopyCache> cache;
    // Runs the planned deletion of `key` now; true when it is gone.
    auto delete_now = [&](const std::string& key) {
        const auto it = deletions.find(key);
        if (it == deletions.end()) {
            return false;
        }
        SyncAction& deletion = actions[it->second];
        if (deletion.status == ActionStatus::PENDING) {
            _execute_action(deletion, static_cast<int>(it->second), count, written[it->second], cache);
        }
        return deletion.status == ActionStatus::DONE;
    };
    BaseTransport& transport = transport_;

    std::unordered_map<std::string, bool> cleared;  // clashing target entry → out of the way now
    std::unordered_set<std::string> reported;       // blocking files already counted as an error
    for (SyncAction& action : actions) {
        if (!writes_target(action) || action.status != ActionStatus::PENDING) {
            continue;
        }
        const std::string key = FileScan::key_of(*action.source_file);
        if (folders.contains(key)) {
            // A folder of that name: it can make way only when the plan
            // deletes everything in it (the run deletes in this mode).
            auto [entry, fresh] = cleared.try_emplace(key, false);
            if (fresh) {
                std::vector<std::string> inside;
                const std::string prefix = key + "/";
                target_scan.for_each_keyed([&](std::string_view k, const FileInfo&) {
                    if (k.starts_with(prefix)) {
                        inside.emplace_back(k);
                    }
                });
                bool all_planned = std::all_of(inside.begin(), inside.end(),
                                               [&](const std::string& k) { return deletions.contains(k); });
                if (all_planned) {
                    bool gone = true;
                    for (const std::string& k : inside) {
                        gone = delete_now(k) && gone;
                    }
                    // What is left is folders, the empty ones the scan did
                    // not list among them; a folder that still holds something
                    // else the scan did not list (a link) stays, and so does
                    // the clash.
                    try {
                        const std::string path =
                            transport.join_path(endpoint_.path, for_writer(key, transport.separator()));
                        if (gone && holds_no_files(transport, path)) {
                            remove_empty_folders(transport, path);
                            logger()->info("파일로 바꾸려고 타겟 폴더 제거: {}", key);
                        } else {
                            gone = false;
                        }
                    } catch (const std::exception& e) {
                        logger()->warn("타겟 폴더 제거 실패: {} - {}", key, e.what());
                        gone = false;
                    }
                    entry->second = gone;
                }
            }
            if (!entry->second) {
                _end_unstarted(action, ActionStatus::FAILED,
                               fmt::format("타겟에 같은 이름의 폴더가 있어 파일을 쓸 수 없습니다: {} (이 실행은 그 "
                                           "폴더를 지우지 않습니다)",
                                           key));
            }
            continue;
        }
        // A file of the target where this one needs a folder.
        std::optional<std::string> blocking;
        for_each_parent(key, [&](std::string_view parent) {
            if (target_scan.contains(parent)) {
                blocking = std::string(parent);
                return false;
            }
            return true;
        });
        if (!blocking) {
            continue;
        }
        auto [entry, fresh] = cleared.try_emplace(*blocking, false);
        if (fresh) {
            entry->second = delete_now(*blocking);
        }
        if (!entry->second) {
            // One error per blocking file; the other files below it wait for
            // the same cause.
            const std::string message = fmt::format(
                "타겟에 같은 이름의 파일이 있어 폴더를 만들 수 없습니다: {} (이 실행은 그 파일을 지우지 않습니다)",
                *blocking);
            _end_unstarted(action,
                           reported.insert(*blocking).second ? ActionStatus::FAILED : ActionStatus::SKIPPED, message);
        }
    }
}

bool TargetExecutor::_source_readable(BaseTransport& reader, const std::string& path) noexcept {
    try {
        const std::unique_ptr<Stream> stream = reader.open_binary(path, OpenMode::Read);
        char byte = 0;
        (void)stream->read(std::span<char>(&byte, 1));
        stream->close();
        return true;
    } catch (...) {
        return false;
    }
}

void TargetExecutor::_discard_version(const std::optional<std::string>& version_path) noexcept {
    if (version_path) {
        std::error_code ec;
        std::filesystem::remove(*version_path, ec);
    }
}

void TargetExecutor::_note_local_writes(const SyncAction& action) noexcept {
    // Temporary files go beside their destination: into the folder of the
    // path on the side written, and for a conflict also on the target, where
    // a conflict copy may be made.
    const auto note = [&](BaseTransport& writer, const std::string& root) {
        if (!writer.capabilities().local_files) {
            return;
        }
        const std::string destination =
            writer.join_path(root, for_writer(action.file_path(), writer.separator()));
        run_.inflight->note_folder(std::filesystem::path(destination).parent_path().string());
    };
    try {
        if (action.direction == Direction::SOURCE_TO_TARGET || action.action_type == ActionType::CONFLICT) {
            note(transport_, endpoint_.path);
        }
        if (action.direction == Direction::TARGET_TO_SOURCE) {
            note(run_.source, run_.profile.source.path);
        }
    } catch (const std::exception& e) {
        logger()->warn("진행 중 임시파일 기록 실패: {}", e.what());
    }
}

void TargetExecutor::_execute_action(SyncAction& action, int position, int count, WrittenState& written,
                                     std::unique_ptr<CopyCache>& cache) {
    if (run_.cancelled) {
        action.status = ActionStatus::SKIPPED;
        return;
    }
    action.status = ActionStatus::IN_PROGRESS;
    run_.progress.file_started(index_, action, position, count);
    if (run_.inflight != nullptr && action.action_type != ActionType::DELETE) {
        _note_local_writes(action);
    }

    const auto started = std::chrono::steady_clock::now();
    try {
        switch (action.action_type) {
        case ActionType::COPY:
        case ActionType::UPDATE:
            _do_copy(action, written, cache);
            break;
        case ActionType::DELETE:
            _do_delete(action);
            break;
        case ActionType::CONFLICT:
            _do_resolve_conflict(action, written, cache);
            break;
        case ActionType::MKDIR:
            break;  // never planned: transfers create their parent folders
        }
    } catch (const std::exception& e) {
        // An error the step did not handle itself (an existence check on a
        // connection that dropped) still ends the action: left IN_PROGRESS it
        // would be counted nowhere and the target would claim success.
        action.status = ActionStatus::FAILED;
        action.error_message = e.what();
        logger()->error("액션 실행 중 예외: {}", e.what());
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed > 0 && action.bytes_transferred > 0) {
        action.transfer_speed = static_cast<double>(action.bytes_transferred) / elapsed;
    }
    run_.progress.file_done(index_, action);
}

std::optional<std::int64_t> TargetExecutor::_try_delta(SyncAction& action, BaseTransport& reader, BaseTransport& writer,
                                                   const std::string& destination, const ProgressFn& progress) {
    const FileInfo& source = *action.source_file;
    // A writer whose files appear whole in one write takes the whole file
    // however few blocks changed: a patch would read the old object back and
    // still send every byte, then copy it into place on the service.
    if (!should_use_delta(source.size) || writer.capabilities().writes_are_atomic || !writer.exists(destination)) {
        return std::nullopt;
    }
    Delta delta;
    try {
        delta = compute_delta(reader, std::string(source.path()), writer, destination);
    } catch (const std::exception&) {
        return std::nullopt;  // the source could not be read whole: no patch from it
    }
    if (delta.changed_ratio >= DELTA_MAX_RATIO) {
        logger()->debug("델타 효율 낮음 ({:.1f}%), 전체 전송 수행", delta.changed_ratio * 100.0);
        return std::nullopt;
    }
    return apply_delta(reader, std::string(source.path()), writer, destination, delta, progress);
}

void TargetExecutor::_do_copy(SyncAction& action, WrittenState& written, std::unique_ptr<CopyCache>& cache) {
    if (!action.source_file) {
        action.status = ActionStatus::SKIPPED;
        return;
    }
    const FileInfo& source = *action.source_file;
    const bool to_target = action.direction == Direction::SOURCE_TO_TARGET;
    BaseTransport& reader = to_target ? run_.source : transport_;
    BaseTransport& writer = to_target ? transport_ : run_.source;
    const std::string& root = to_target ? endpoint_.path : run_.profile.source.path;
    const std::string relative = for_writer(source.relative_path(), writer.separator());
    const std::string destination = writer.join_path(root, relative);
    const std::string source_path(source.path());

    // Two-way targets carrying the same path into the source write it one
    // at a time, and a later one does not replace what an earlier one just
    // wrote with an older file.
    std::unique_lock<std::mutex> source_write;
    if (!to_target) {
        source_write = run_.source_writes.lock(relative);
    }
    // What stands at the destination now, when something needs to know: a
    // copy that is about to replace a file keeps it first, whatever the plan
    // called it (the plan may not have seen it: a name the scan passed over,
    // a file that appeared since). A remote new file is not asked for (a
    // round trip per file); its scan listed the whole folder. A folder there
    // is no file to keep (an emptied one makes way below).
    const bool may_exist = action.action_type == ActionType::UPDATE || !to_target || !writer.is_remote();
    const bool shared_source = !to_target && several_targets_;
    std::optional<FileInfo> in_place;
    if (may_exist && (run_.versions || shared_source)) {
        try {
            in_place = writer.stat(destination);
        } catch (const NotFoundError&) {
        }
        if (in_place && in_place->is_directory) {
            in_place.reset();
        }
    }
    if (shared_source && in_place && _replaced_by_newer(*in_place, action)) {
        action.status = ActionStatus::SKIPPED;
        action.error_message = "다른 타겟에서 더 새 파일이 먼저 반영됨";
        logger()->info("다른 타겟의 더 새 파일이 먼저 반영되어 건너뜀: {}", relative);
        return;
    }

    std::optional<std::string> version;
    if (run_.versions && in_place) {
        version = run_.versions->backup_before_overwrite(writer, destination, relative);
    }

    // Progress feeds the limiter with what each callback adds, and counts as
    // life for the stall monitor while a long transfer runs.
    std::int64_t reported = 0;
    const ProgressFn progress = [&](std::int64_t done, std::int64_t) {
        const std::int64_t grown = done - reported;
        if (grown > 0) {
            run_.limiter.consume(grown);
            run_.progress.bytes_moving(grown);
        }
        reported = done;
        action.bytes_transferred = done;
    };

    const bool delta_allowed = action.action_type == ActionType::UPDATE && run_.profile.sync_mode != SyncMode::BACKUP;
    // An empty folder where the file goes (the scans list files only, so the
    // plan could not see it) makes way in the modes that delete; it holds
    // nothing to lose.
    const bool may_replace_folder =
        run_.profile.sync_mode == SyncMode::MIRROR || run_.profile.sync_mode == SyncMode::TWO_WAY;
    bool folder_replaced = false;
    // Between two local folders the copy itself says what it wrote, times
    // included; elsewhere the writer is asked afterwards.
    std::optional<WrittenFile> placed;
    const auto copy_once = [&] {
        placed = safe_copy_local(reader, source_path, writer, destination, source.size, progress, cache);
        return placed || safe_copy(reader, source_path, writer, destination, source.size, progress);
    };
    try {
        with_retry(
            [&] {
                reported = 0;
                if (delta_allowed) {
                    if (auto sent = _try_delta(action, reader, writer, destination, progress)) {
                        action.bytes_transferred = *sent;
                        return true;
                    }
                }
                try {
                    return copy_once();
                } catch (const std::exception&) {
                    if (!may_replace_folder || folder_replaced || !empty_folder_in_the_way(writer, destination)) {
                        throw;
                    }
                }
                folder_replaced = true;
                remove_empty_folders(writer, destination);
                logger()->info("파일로 바꾸려고 빈 폴더 제거: {}", relative);
                reported = 0;
                return copy_once();
            },
            run_.retry, relative);
    } catch (const NotFoundError& e) {
        _discard_version(version);
        // "Not found" may come from the writing side (an object the service
        // lost between two requests): when the source reads fine, the file
        // was simply not backed up, and that is an error, not a skip.
        if (_source_readable(reader, source_path)) {
            action.status = ActionStatus::FAILED;
            action.error_message = e.what();
            logger()->error("{} [src={}]", format_error_for_log(e, relative), source_path);
            return;
        }
        bool still_there = false;
        try {
            still_there = reader.exists(source_path);
        } catch (const std::exception&) {
        }
        const std::string reason = still_there ? "파일은 존재하나 열 수 없음(파일명/특수문자/권한 가능성)"
                                               : "삭제·이동되었거나 접근 불가한 경로";
        action.status = ActionStatus::SKIPPED;
        action.error_message = "source unreadable (" + reason + ")";
        logger()->warn("소스를 읽지 못해 건너뜀 [{}]: {}", reason, source_path);
        return;
    } catch (const std::exception& e) {
        _discard_version(version);
        action.status = ActionStatus::FAILED;
        action.error_message = e.what();
        logger()->error("{} [src={}]", format_error_for_log(e, relative), source_path);
        return;
    }

    if (placed) {
        written = WrittenState{true, placed->size, placed->modified_time};
    } else {
        if (run_.profile.preserve_timestamps) {
            try {
                writer.set_modified_time(destination, source.modified_time);
            } catch (const std::exception&) {
            }
        }
        // What the writer reports now is what both sides agree on after this
        // copy, times included when the writer cannot keep ours.
        try {
            const FileInfo result = writer.stat(destination);
            written = WrittenState{true, result.size, result.modified_time};
        } catch (const std::exception& e) {
            logger()->debug("전송 후 상태 확인 실패: {} — {}", relative, e.what());
        }
    }
    if (run_.profile.use_checksum) {
        try {
            const VerifyResult check = verify_transfer(reader, source_path, writer, destination);
            if (!check.valid && check.error) {
                logger()->warn("무결성 검증 실패: {} — {}", relative, *check.error);
            }
        } catch (const std::exception& e) {
            logger()->debug("체크섬 검증 건너뜀: {} — {}", relative, e.what());
        }
    }
    run_.record(relative, action.action_type, "done", index_, source.size, std::nullopt);
    if (action.bytes_transferred == 0) {
        action.bytes_transferred = source.size;
    }
    action.status = ActionStatus::DONE;
}

void TargetExecutor::_do_delete(SyncAction& action) {
    if (!action.target_file) {
        action.status = ActionStatus::SKIPPED;
        return;
    }
    const FileInfo& file = *action.target_file;
    const std::string relative(file.relative_path());
    const std::string path(file.path());
    BaseTransport& transport = transport_;

    if (run_.profile.delete_policy == "never_delete") {
        action.status = ActionStatus::SKIPPED;
        logger()->debug("삭제 건너뜀 (정책: never_delete): {}", relative);
        return;
    }
    const bool to_trash = run_.profile.delete_policy == "move_to_trash" && !transport.is_remote();
    if (to_trash && !transport.capabilities().supports_trash) {
        action.status = ActionStatus::SKIPPED;
        logger()->warn("휴지통 이동 미지원 transport → 건너뜀: {}", relative);
        return;
    }
    // Kept before the file goes, and dropped again when it stays after all.
    std::optional<std::string> version;
    if (run_.versions) {
        version = run_.versions->backup_before_delete(transport, path, relative);
    }
    if (to_trash) {
        if (transport.delete_to_trash(path)) {
            action.status = ActionStatus::DONE;
            logger()->info("휴지통 이동: {}", relative);
            run_.record(relative, ActionType::DELETE, "done", index_, file.size, std::nullopt);
            return;
        }
        // Losing a file the user meant to keep recoverable is worse than
        // keeping one too many: never fall back to a permanent delete.
        _discard_version(version);
        action.status = ActionStatus::FAILED;
        action.error_message =
            "휴지통 이동에 실패했습니다. 데이터 보호를 위해 영구 삭제하지 않고 건너뜁니다. "
            "(휴지통 지원을 설치하거나, 영구 삭제를 원하면 삭제 정책을 'hard_delete'로 바꾸세요.)";
        logger()->warn("휴지통 이동 실패 → 영구 삭제 안 함 (건너뜀): {}", relative);
        run_.record(relative, ActionType::DELETE, "failed", index_, file.size, action.error_message);
        return;
    }
    try {
        transport.remove(path);
        action.status = ActionStatus::DONE;
        logger()->info("삭제: {}", relative);
    } catch (const std::exception& e) {
        _discard_version(version);
        action.status = ActionStatus::FAILED;
        action.error_message = e.what();
        logger()->error("삭제 실패: {} - {}", relative, e.what());
    }
    run_.record(relative, ActionType::DELETE, to_string(action.status), index_, file.size,
                   action.status == ActionStatus::FAILED ? action.error_message : std::nullopt);
}

bool TargetExecutor::_replaced_by_newer(const FileInfo& now, const SyncAction& action) noexcept {
    // As the plan saw it: nothing changed since, so nobody wrote it.
    if (action.target_file && now.size == action.target_file->size &&
        now.modified_time == action.target_file->modified_time) {
        return false;
    }
    return now.modified_time >= action.source_file->modified_time;
}

void TargetExecutor::_do_resolve_conflict(SyncAction& action, WrittenState& written, std::unique_ptr<CopyCache>& cache) {
    auto copy_as_update = [&] {
        action.action_type = ActionType::UPDATE;
        _do_copy(action, written, cache);
    };
    // A conflict that holds only the target's file: deleted on the source,
    // changed on the target. Carrying the deletion out would destroy the only
    // copy of that edit, so no outcome deletes it. Keeping both means copying
    // the target's version back to the source; every other outcome, the
    // source winning included, leaves both sides as they are (and the next
    // run asks again).
    if (action.direction == Direction::TARGET_TO_SOURCE && !action.target_file) {
        const bool keep_both = !action.resolution && run_.profile.conflict_policy == ConflictPolicy::KEEP_BOTH;
        if (keep_both) {
            copy_as_update();
        } else {
            action.status = ActionStatus::SKIPPED;
        }
        return;
    }
    if (action.resolution) {
        if (*action.resolution == "source_wins") {
            copy_as_update();
            return;
        }
        if (*action.resolution == "target_wins" || *action.resolution == "skip") {
            action.status = ActionStatus::SKIPPED;
            return;
        }
    }
    switch (run_.profile.conflict_policy) {
    case ConflictPolicy::NEWER:
        if (action.source_file && action.target_file &&
            action.source_file->modified_time > action.target_file->modified_time) {
            copy_as_update();
        } else {
            action.status = ActionStatus::SKIPPED;
        }
        break;
    case ConflictPolicy::SOURCE:
        copy_as_update();
        break;
    case ConflictPolicy::KEEP_BOTH:
        if (action.target_file) {
            create_conflict_copy(transport_, endpoint_.path, std::string(action.target_file->path()),
                                 action.target_file->relative_path(), "target");
        }
        copy_as_update();
        break;
    case ConflictPolicy::TARGET:
    case ConflictPolicy::ASK:
        action.status = ActionStatus::SKIPPED;
        break;
    }
    if (action.status == ActionStatus::IN_PROGRESS) {
        action.status = ActionStatus::DONE;
    }
}

}  // namespace tw
