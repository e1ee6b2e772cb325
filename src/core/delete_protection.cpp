/*
 * Decides from three counts whether the deletions planned for a target must be blocked outright or
 * need confirmation, and fills a DeleteAnalysis with the flags and the message. An empty source
 * facing a non-empty target blocks and returns at once. Otherwise the count threshold and the
 * ratio threshold may each set warning.
 */
#include "core/delete_protection.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/log.h"

namespace tw {
namespace {

// Cut, not rounded, so the shown percentage never exceeds the real share
// (a 0.29 threshold shows as 28%: 0.29 * 100 falls just below 29).
std::int64_t whole_percent(double ratio) noexcept { return static_cast<std::int64_t>(ratio * 100); }

}  // namespace

DeleteProtection::DeleteProtection(double max_delete_ratio, std::int64_t max_delete_count, bool block_if_source_empty)
    : max_delete_ratio_(max_delete_ratio),
      max_delete_count_(max_delete_count),
      block_if_source_empty_(block_if_source_empty) {}

DeleteAnalysis DeleteProtection::analyze(std::int64_t source_count, std::int64_t target_count,
                                         std::int64_t planned_deletions) const {
    const auto logger = log::get("core.delete_protection");
    DeleteAnalysis result;
    // For example, a source of 40 files, a target of 50 and 20 planned deletions give a total of
    // 50 and a ratio of 0.4.
    result.total_files = std::max(source_count, target_count);
    result.delete_count = planned_deletions;
    // With no files on either side, the division is skipped and the ratio stays 0.
    if (result.total_files > 0) {
        result.delete_ratio = static_cast<double>(planned_deletions) / static_cast<double>(result.total_files);
    }
    // Both sides empty is not an empty source, so nothing is blocked when there is nothing to
    // lose.
    result.is_source_empty = source_count == 0 && target_count > 0;

    // An unplugged drive or a mistyped path looks exactly like an empty source;
    // a mirror run would then wipe the target.
    if (result.is_source_empty && block_if_source_empty_) {
        result.blocked = true;
        result.message = fmt::format(
            "소스가 비어 있습니다. 타겟의 {}개 파일이 모두 삭제될 수 있어 차단되었습니다.\n소스 경로를 확인해 주세요.",
            target_count);
        logger->warn("삭제 차단: 소스 비어있음, 타겟 {}개", target_count);
        return result;
    }

    // This comparison is strict: with the default of 100, 100 deletions pass and 101 warn.
    if (planned_deletions > max_delete_count_) {
        result.warning = true;
        result.message = fmt::format("삭제 예정 파일이 {}개로 임계치({}개)를 초과합니다.\n계속하시겠습니까?",
                                     planned_deletions, max_delete_count_);
    }
    const std::int64_t percent = whole_percent(result.delete_ratio);
    // With 10 files or fewer the ratio is ignored, so deleting 8 of 10 files (a ratio of 0.8)
    // raises no ratio warning.
    if (result.delete_ratio > max_delete_ratio_ && result.total_files > 10) {
        result.warning = true;
        // This overwrites any count message, so when both thresholds trip only the ratio text is
        // shown.
        result.message = fmt::format("전체 파일의 {}%({}개)가 삭제 예정입니다.\n임계치({}%)를 초과합니다.\n계속하시겠습니까?",
                                     percent, planned_deletions, whole_percent(max_delete_ratio_));
    }
    if (result.warning) {
        logger->warn("삭제 경고: {}개 삭제 예정 (전체 {}개 중 {}%)", planned_deletions, result.total_files, percent);
    }
    return result;
}

}  // namespace tw
