/*
 * Checks DeleteProtection::analyze against a table of source, target and planned-deletion counts.
 * Each case gets a fresh ring-buffer sink, attached only around its analyze call, and the
 * warn-level lines of "core.delete_protection" are compared with the one expected line. The cases
 * show that an empty source against a non-empty target blocks while blocking is on. A ratio above
 * the threshold warns only when there are more than ten files. A count above the count threshold
 * (100 by default) also warns. Only amounts strictly above a threshold count.
 */
#include "core/delete_protection.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "utils/log.h"

namespace tw {
namespace {

TEST(DeleteProtectionTest, JudgesPlannedDeletions) {
    struct Case {
        const char* name;
        DeleteProtection protection;
        std::int64_t source, target, planned;
        bool blocked, warning;
        std::string message;
        std::string log;  // the warning line, or empty when none is expected
    };
    // Ratios and percentages are taken over the larger of the source and target counts. In "count
    // and ratio", 250 of max(200, 300) is 83%.
    const Case cases[] = {
        {"empty source", DeleteProtection(), 0, 5, 5, true, false,
         "소스가 비어 있습니다. 타겟의 5개 파일이 모두 삭제될 수 있어 차단되었습니다.\n소스 경로를 확인해 주세요.",
         "삭제 차단: 소스 비어있음, 타겟 5개"},
        // Blocking skips the warning tests even when they would apply.
        {"empty source, large target", DeleteProtection(), 0, 500, 500, true, false,
         "소스가 비어 있습니다. 타겟의 500개 파일이 모두 삭제될 수 있어 차단되었습니다.\n소스 경로를 확인해 주세요.",
         "삭제 차단: 소스 비어있음, 타겟 500개"},
        {"both empty", DeleteProtection(), 0, 0, 0, false, false, "", ""},
        {"ratio above threshold", DeleteProtection(0.3), 100, 100, 31, false, true,
         "전체 파일의 31%(31개)가 삭제 예정입니다.\n임계치(30%)를 초과합니다.\n계속하시겠습니까?",
         "삭제 경고: 31개 삭제 예정 (전체 100개 중 31%)"},
        {"ratio equal to threshold", DeleteProtection(0.3), 100, 100, 30, false, false, "", ""},
        {"ten files are too few for the ratio", DeleteProtection(0.3), 10, 10, 9, false, false, "", ""},
        {"eleven files are enough", DeleteProtection(0.3), 11, 11, 4, false, true,
         "전체 파일의 36%(4개)가 삭제 예정입니다.\n임계치(30%)를 초과합니다.\n계속하시겠습니까?",
         "삭제 경고: 4개 삭제 예정 (전체 11개 중 36%)"},
        {"count only", DeleteProtection(0.3), 1000, 1000, 150, false, true,
         "삭제 예정 파일이 150개로 임계치(100개)를 초과합니다.\n계속하시겠습니까?",
         "삭제 경고: 150개 삭제 예정 (전체 1000개 중 15%)"},
        {"count equal to threshold", DeleteProtection(0.3), 1000, 1000, 100, false, false, "", ""},
        // The ratio message replaces the count message when both apply.
        {"count and ratio", DeleteProtection(0.3), 200, 300, 250, false, true,
         "전체 파일의 83%(250개)가 삭제 예정입니다.\n임계치(30%)를 초과합니다.\n계속하시겠습니까?",
         "삭제 경고: 250개 삭제 예정 (전체 300개 중 83%)"},
        // 0.29 * 100 is 28.999…, and percentages are cut, not rounded.
        {"truncated threshold", DeleteProtection(0.29), 100, 100, 30, false, true,
         "전체 파일의 30%(30개)가 삭제 예정입니다.\n임계치(28%)를 초과합니다.\n계속하시겠습니까?",
         "삭제 경고: 30개 삭제 예정 (전체 100개 중 30%)"},
        {"blocking turned off", DeleteProtection(0.3, 100, false), 0, 50, 50, false, true,
         "전체 파일의 100%(50개)가 삭제 예정입니다.\n임계치(30%)를 초과합니다.\n계속하시겠습니까?",
         "삭제 경고: 50개 삭제 예정 (전체 50개 중 100%)"},
        {"custom count threshold", DeleteProtection(1.0, 3), 5, 5, 4, false, true,
         "삭제 예정 파일이 4개로 임계치(3개)를 초과합니다.\n계속하시겠습니까?",
         "삭제 경고: 4개 삭제 예정 (전체 5개 중 80%)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink of ten entries for each case keeps the earlier cases' log lines out of this
        // comparison.
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
        log::add_sink(sink);
        const DeleteAnalysis analysis = c.protection.analyze(c.source, c.target, c.planned);
        log::remove_sink(sink);

        EXPECT_EQ(analysis.blocked, c.blocked);
        EXPECT_EQ(analysis.warning, c.warning);
        EXPECT_EQ(analysis.is_safe(), !c.blocked && !c.warning);
        EXPECT_EQ(analysis.message, c.message);
        // total_files is the larger side, which is the denominator of every ratio in the table.
        EXPECT_EQ(analysis.total_files, std::max(c.source, c.target));
        EXPECT_EQ(analysis.delete_count, c.planned);
        // is_source_empty follows the counts alone: in "blocking turned off" it is true although
        // nothing is blocked.
        EXPECT_EQ(analysis.is_source_empty, c.source == 0 && c.target > 0);

        std::vector<std::string> warnings;
        // The block message is logged at warn level too, so the blocked cases expect their block
        // line here.
        for (const auto& msg : sink->last_raw()) {
            if (msg.logger_name == "core.delete_protection" && msg.level == spdlog::level::warn) {
                warnings.emplace_back(msg.payload.data(), msg.payload.size());
            }
        }
        EXPECT_EQ(warnings, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    }
}

TEST(DeleteProtectionTest, RatioIsOverTheLargerCount) {
    // With no files at all the ratio is 0, not the result of dividing by zero.
    EXPECT_EQ(DeleteProtection().analyze(0, 0, 0).delete_ratio, 0.0);
    // 20 deletions over max(40, 80) gives 0.25.
    EXPECT_DOUBLE_EQ(DeleteProtection().analyze(40, 80, 20).delete_ratio, 0.25);
}

}  // namespace
}  // namespace tw
