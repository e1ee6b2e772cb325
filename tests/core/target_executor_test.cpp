// One target's plan carried out on real folders through the local transport:
// how many actions run at once, the delete gate, names that are a file on one
// side and a folder on the other, and small files put in batches.
#include "core/target_executor.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "transport/local.h"
#include "utils/event_bus.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class LimitedLocal : public LocalTransport {
public:
    explicit LimitedLocal(int limit) : LocalTransport("Target-0"), limit_(limit) {}
    int max_concurrent_transfers() const noexcept override { return limit_; }

private:
    int limit_;
};

TEST(WorkerCount, TheTransportsOwnLimitUpToThePerTargetCap) {
    // 0: no limit of its own (local, S3, ...); 1: FTP's one control
    // connection; 2 and 16: SSH connections with that many channels.
    for (const auto& [limit, workers] : {std::pair{0, MAX_WORKERS_PER_TARGET}, std::pair{1, 1}, std::pair{2, 2},
                                         std::pair{16, MAX_WORKERS_PER_TARGET}}) {
        EXPECT_EQ(worker_count_for(LimitedLocal(limit)), workers) << "limit " << limit;
    }
    EXPECT_EQ(worker_count_for(LocalTransport("Target-0")), MAX_WORKERS_PER_TARGET);
}

// The local file system, with the batched put a remote transport offers:
// each file through its temporary name, the calls and their sizes kept, and
// chosen files failed as a server might fail them.
class BatchingLocal : public LocalTransport {
public:
    explicit BatchingLocal(std::size_t limit) : LocalTransport("Target-0"), limit_(limit) {}

    std::size_t local_put_batch_limit() const noexcept override { return limit_; }
    std::vector<PutOutcome> put_local_files(std::span<const LocalPut> files) override {
        std::vector<PutOutcome> out;
        std::vector<std::string> names;
        for (const LocalPut& put : files) {
            names.push_back(fs::path(put.dst).filename().string());
            if (fail_.contains(names.back())) {
                out.push_back(PutOutcome{std::string("injected failure"), 0, 0.0});
                continue;
            }
            std::error_code ec;
            fs::create_directories(fs::path(put.tmp).parent_path(), ec);
            fs::copy_file(put.local_path, put.tmp, fs::copy_options::overwrite_existing, ec);
            if (!ec) {
                fs::rename(put.tmp, put.dst, ec);
            }
            if (ec) {
                out.push_back(PutOutcome{ec.message(), 0, 0.0});
                continue;
            }
            const FileInfo info = stat(put.dst);
            out.push_back(PutOutcome{std::nullopt, info.size, info.modified_time});
        }
        std::lock_guard lock(mutex_);
        batches_.push_back(std::move(names));
        return out;
    }

    void fail(std::string name) { fail_.insert(std::move(name)); }
    std::vector<std::vector<std::string>> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    const std::size_t limit_;
    std::set<std::string> fail_;  // set before the run
    std::mutex mutex_;
    std::vector<std::vector<std::string>> batches_;
};

// The file as a scan records it.
FileInfo as_scanned(const fs::path& path, const std::string& rel) {
    const FileInfo info = LocalTransport("scan").stat(path.string());
    return FileInfo(path.string(), rel, info.size, info.modified_time);
}

// Files only, as the scans list them; folders are known from the files.
FileScan scan(const fs::path& root) {
    FileScan out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            out.add(as_scanned(entry.path(), fs::relative(entry.path(), root).generic_string()));
        }
    }
    return out;
}

class TargetExecutorTest : public ::testing::Test {
protected:
    TargetExecutorTest() {
        fs::create_directories(source_dir_);
        fs::create_directories(target_dir_);
        profile_.name = "executor";
        profile_.source.path = source_dir_.string();
        SyncEndpoint target;
        target.path = target_dir_.string();
        profile_.targets.push_back(target);
        profile_.sync_mode = SyncMode::MIRROR;
        retry_.max_retries = 1;
        retry_.lock_retries = 1;
        retry_.sleep = [](double) {};
    }

    SyncAction copy(const std::string& rel) const {
        SyncAction a;
        a.action_type = ActionType::COPY;
        a.source_file = as_scanned(source_dir_ / rel, rel);
        return a;
    }
    SyncAction remove(const std::string& rel) const {
        SyncAction a;
        a.action_type = ActionType::DELETE;
        a.target_file = as_scanned(target_dir_ / rel, rel);
        return a;
    }

    // Runs the plan on the target folder; `hold` is the reason to hold
    // deletions back, if any.
    TargetResult run(BaseTransport& target, std::vector<SyncAction> actions,
                     std::optional<std::string> hold = std::nullopt) {
        const RunContext context{
            profile_,
            source_,
            protection_,
            nullptr,
            limiter_,
            retry_,
            progress_,
            cancelled_,
            [this](const std::string& message, int count) {
                asked_.emplace_back(message, count);
                return allow_bulk_delete_;
            },
            [this](const std::string& rel, ActionType, std::string_view status, int, std::int64_t,
                   std::optional<std::string>) {
                std::lock_guard lock(rows_mutex_);
                rows_[rel] = std::string(status);
            },
            source_writes_,
        };
        const FileScan source_scan = scan(source_dir_);
        const FileScan target_scan = scan(target_dir_);
        TargetExecutor executor(context, 0, target, profile_.targets.front());
        if (hold) {
            executor.hold_deletions(*hold);
        }
        return executor.run(source_scan, std::move(actions), target_scan,
                            [](const std::vector<SyncAction>&, const std::vector<WrittenState>&) {});
    }

    // `count` files in the target, for a plan that deletes them.
    std::vector<SyncAction> target_files_to_delete(int count) {
        std::vector<SyncAction> out;
        for (int i = 0; i < count; ++i) {
            const std::string rel = "old/" + std::to_string(i) + ".txt";
            test::write_text(target_dir_ / rel, "old");
            out.push_back(remove(rel));
        }
        return out;
    }

    int files_in(const fs::path& dir) const {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            n += e.is_regular_file() ? 1 : 0;
        }
        return n;
    }

    test::TempDir dir_;
    const fs::path source_dir_ = dir_.path() / "source";
    const fs::path target_dir_ = dir_.path() / "target";
    SyncProfile profile_;
    LocalTransport source_{"Source"};
    DeleteProtection protection_{0.3, 10, true};
    BandwidthLimiter limiter_;
    RetryPolicy retry_;
    ProgressReporter progress_{EventBus::instance(), "p", "executor"};
    std::atomic<bool> cancelled_{false};
    SourceWriteLocks source_writes_;
    bool allow_bulk_delete_ = false;
    std::vector<std::pair<std::string, int>> asked_;
    std::mutex rows_mutex_;
    std::map<std::string, std::string> rows_;  // history rows by path: their status
};

// The gate in front of deletions. Ten files in the source and the target
// keep the ratio below the threshold, so the count decides: up to ten pass
// unasked, more are asked about, and an empty source blocks them all.
TEST_F(TargetExecutorTest, DeletionsPassTheGateOrAreAskedAboutHeldBackOrBlocked) {
    for (int i = 0; i < 40; ++i) {
        test::write_text(source_dir_ / ("keep/" + std::to_string(i)), "k");
        test::write_text(target_dir_ / ("keep/" + std::to_string(i)), "k");
    }
    LocalTransport target("Target-0");

    // At the threshold: deleted without a question.
    TargetResult result = run(target, target_files_to_delete(10));
    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.files_deleted, 10);
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(files_in(target_dir_ / "old"), 0);

    // One more: asked once with the count, and "no" holds all of them back
    // without counting an error.
    allow_bulk_delete_ = false;
    result = run(target, target_files_to_delete(11));
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].second, 11);
    EXPECT_EQ(result.files_deleted, 0);
    EXPECT_EQ(result.deletions_held, 11);
    EXPECT_EQ(result.errors, 0);
    EXPECT_EQ(files_in(target_dir_ / "old"), 11);
    ASSERT_EQ(result.error_messages.size(), 1u);
    EXPECT_NE(result.error_messages[0].find("삭제 11건을 보류했습니다"), std::string::npos);

    // "Yes" lets them run.
    allow_bulk_delete_ = true;
    result = run(target, target_files_to_delete(11));
    EXPECT_EQ(asked_.size(), 2u);
    EXPECT_EQ(result.files_deleted, 11);
    EXPECT_EQ(result.deletions_held, 0);
    EXPECT_EQ(files_in(target_dir_ / "old"), 0);

    // A listing that could not be read whole: nothing is deleted, whatever
    // the count, and the target counts an error.
    result = run(target, target_files_to_delete(2), "폴더를 읽지 못했습니다");
    EXPECT_EQ(result.files_deleted, 0);
    EXPECT_EQ(result.deletions_held, 2);
    EXPECT_EQ(result.errors, 1);
    EXPECT_NE(result.status, "success");
    EXPECT_EQ(files_in(target_dir_ / "old"), 2);
    EXPECT_EQ(asked_.size(), 2u) << "held deletions are not asked about";

    // An empty source blocks every deletion and the rest of the plan.
    fs::remove_all(source_dir_);
    fs::create_directories(source_dir_);
    std::vector<SyncAction> plan;
    for (int i = 0; i < 40; ++i) {
        plan.push_back(remove("keep/" + std::to_string(i)));
    }
    result = run(target, std::move(plan));
    EXPECT_EQ(result.status, "blocked");
    EXPECT_EQ(result.files_deleted, 0);
    EXPECT_EQ(files_in(target_dir_ / "keep"), 40);
    EXPECT_EQ(asked_.size(), 2u);
}

// A file where the target holds a folder of that name, or a folder where it
// holds a file: when the plan deletes what is in the way, that runs first
// and the write lands; when it does not, the write fails once with a clear
// message and what is below a blocking file waits for the same cause.
TEST_F(TargetExecutorTest, FileAndFolderOfOneNameMakeWayOnlyForDeletionsThePlanHolds) {
    LocalTransport target("Target-0");
    struct Case {
        const char* what;
        bool planned_deletions;
    };
    for (const Case c : {Case{"the plan deletes what is in the way", true}, Case{"the plan keeps it", false}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(source_dir_);
        fs::remove_all(target_dir_);
        // Source: "doc" a file, "img" a folder. Target: the other way round.
        test::write_text(source_dir_ / "doc", "new doc");
        test::write_text(source_dir_ / "img/a.png", "a");
        test::write_text(source_dir_ / "img/b.png", "b");
        test::write_text(target_dir_ / "doc/old1.txt", "1");
        test::write_text(target_dir_ / "doc/deeper/old2.txt", "2");
        test::write_text(target_dir_ / "img", "old img file");

        std::vector<SyncAction> plan = {copy("doc"), copy("img/a.png"), copy("img/b.png")};
        if (c.planned_deletions) {
            for (const char* rel : {"doc/old1.txt", "doc/deeper/old2.txt", "img"}) {
                plan.push_back(remove(rel));
            }
        }
        const TargetResult result = run(target, std::move(plan));

        if (c.planned_deletions) {
            EXPECT_EQ(result.status, "success");
            EXPECT_EQ(test::read_text(target_dir_ / "doc"), "new doc");
            EXPECT_EQ(test::read_text(target_dir_ / "img/a.png"), "a");
            EXPECT_EQ(test::read_text(target_dir_ / "img/b.png"), "b");
            EXPECT_EQ(result.files_copied, 3);
            EXPECT_EQ(result.files_deleted, 3);
        } else {
            EXPECT_EQ(result.status, "failed");
            EXPECT_TRUE(fs::is_directory(target_dir_ / "doc"));
            EXPECT_EQ(test::read_text(target_dir_ / "img"), "old img file");
            EXPECT_EQ(result.files_copied, 0);
            // One error for the folder and one for the blocking file; the
            // second file below it is skipped for the same cause.
            EXPECT_EQ(result.errors, 2);
            EXPECT_EQ(result.files_skipped, 1);
            EXPECT_EQ(rows_["doc"], "failed");
        }
    }
}

// Small files go in batches of at most the transport's size, in plan order;
// a file the batch could not put is copied again alone and lands; a file
// too large for a batch, and a deletion, take the ordinary way; every file
// ends with its history row.
TEST_F(TargetExecutorTest, SmallFilesGoInBatchesAndWhatABatchFailedIsCopiedAlone) {
    constexpr std::size_t kBatch = 4;
    BatchingLocal target(kBatch);
    target.fail("f03");
    std::vector<SyncAction> plan;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f0" + std::to_string(i);
        test::write_text(source_dir_ / "small" / name, "content " + name);
        plan.push_back(copy("small/" + name));
    }
    test::write_text(source_dir_ / "big.bin", std::string(200 * 1024, 'x'));
    plan.push_back(copy("big.bin"));
    test::write_text(target_dir_ / "gone.txt", "old");
    plan.push_back(remove("gone.txt"));
    profile_.sync_mode = SyncMode::ONE_WAY;

    const TargetResult result = run(target, std::move(plan));

    EXPECT_EQ(result.status, "success");
    EXPECT_EQ(result.files_copied, 11);
    EXPECT_EQ(result.files_deleted, 1);
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f0" + std::to_string(i);
        EXPECT_EQ(test::read_text(target_dir_ / "small" / name), "content " + name);
        EXPECT_EQ(rows_["small/" + name], "done") << name;
    }
    EXPECT_EQ(fs::file_size(target_dir_ / "big.bin"), 200u * 1024);
    EXPECT_FALSE(fs::exists(target_dir_ / "gone.txt"));

    // Every small file went in some batch, none twice except through the
    // failure, never more than the limit at once, and the large one never.
    std::map<std::string, int> put;
    for (const auto& batch : target.batches()) {
        EXPECT_LE(batch.size(), kBatch);
        EXPECT_GE(batch.size(), 1u);
        for (const std::string& name : batch) {
            ++put[name];
        }
    }
    EXPECT_EQ(put.size(), 10u);
    EXPECT_FALSE(put.contains("big.bin"));
    for (const auto& [name, times] : put) {
        EXPECT_EQ(times, 1) << name << ": the failed file goes alone the second time, not in a batch";
    }
    EXPECT_LT(target.batches().size(), 10u) << "files were put together";
}

}  // namespace
}  // namespace tw
