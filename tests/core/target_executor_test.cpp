// How many actions of one target run at once, from what the transport says.
#include "core/target_executor.h"

#include <gtest/gtest.h>

#include "transport/local.h"

namespace tw {
namespace {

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

}  // namespace
}  // namespace tw
