/*
 * Checks the backup status summary. ago_text turns a time difference into a relative phrase, and
 * compute_health combines the last successful row and the last executed row into a level ("never",
 * "fail", "ok", "warn", "stale") and a display text. Every time is derived from one fixed NOW, so
 * no result depends on the wall clock. One last case leaves the time argument out to show that
 * compute_health then uses the current time.
 */
#include "services/backup_health.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tw {
namespace {

using std::chrono::seconds;

// Midsummer: no zone changes its clocks within a week of it.
const DateTime NOW = parse_local_iso("2024-07-10T12:00:00");

// Formats the moment secs seconds before NOW as a local ISO string, the form compute_health reads
// from a row's started_at; a negative secs gives a time after NOW.
std::string ago(long long secs) { return format_local_iso(NOW - seconds(secs)); }

// Builds a history row with a fixed execution id; only started_at and status vary between cases,
// and status defaults to "success".
ordered_json row(const std::string& started_at, const std::string& status = "success") {
    return ordered_json{{"execution_id", "a1b2c3d4"}, {"started_at", started_at}, {"status", status}};
}

TEST(BackupHealthTest, AgoText) {
    struct Case {
        std::optional<long long> seconds_ago;
        std::string expected;
    };
    // The boundaries sit on each unit change: 59 s is still the just-now text and 60 s becomes one
    // minute, 3599 s stays 59 minutes, 86399 s stays 23 hours, and 700000 s floors to 8 days
    // (700000 / 86400 is about 8.1). A negative offset, a time ahead of NOW, also gives the
    // just-now text.
    const Case cases[] = {
        {std::nullopt, ""},
        {0, "방금 전"},
        {59, "방금 전"},
        {-7200, "방금 전"},  // a clock ahead of ours
        {60, "1분 전"},
        {3599, "59분 전"},
        {3600, "1시간 전"},
        {86399, "23시간 전"},
        {86400, "1일 전"},
        {700000, "8일 전"},
    };
    for (const auto& c : cases) {
        // nullopt stands for no time at all and must give an empty string; the streamed value
        // names the failing case, with -1 for the nullopt one.
        const std::optional<DateTime> time =
            c.seconds_ago ? std::optional(NOW - seconds(*c.seconds_ago)) : std::nullopt;
        EXPECT_EQ(ago_text(time, NOW), c.expected) << (c.seconds_ago ? *c.seconds_ago : -1);
    }
}

TEST(BackupHealthTest, ComputeHealth) {
    const long long H = 3600;
    struct Case {
        const char* what;
        std::optional<ordered_json> last_success;
        std::optional<ordered_json> last_exec;
        std::string level;
        std::string text;
    };
    const std::string never_text = "백업 이력 없음 — 아직 한 번도 성공하지 않았습니다";
    // With no readable success, a failed or partial last run gives "fail", while a running row or
    // no row gives "never". With a success, only a failure later than it gives "fail". Otherwise
    // the success's age picks the level: "ok" below 25 hours, "warn" below 7 days and "stale" from
    // 7 days on.
    const Case cases[] = {
        {"no history", std::nullopt, std::nullopt, "never", never_text},
        {"only a running row", std::nullopt, row(ago(60), "running"), "never", never_text},
        {"only failures", std::nullopt, row(ago(2 * H), "failed"), "fail",
         "백업 성공 이력 없음 · 마지막 실행 failed (2시간 전)"},
        {"only a partial run", std::nullopt, row(ago(300), "partial"), "fail",
         "백업 성공 이력 없음 · 마지막 실행 partial (5분 전)"},
        {"unreadable success time counts as none", row("어제"), row(ago(300), "failed"), "fail",
         "백업 성공 이력 없음 · 마지막 실행 failed (5분 전)"},
        {"failure after the success", row(ago(2 * H)), row(ago(H), "failed"), "fail",
         "마지막 실행 실패 (1시간 전) · 마지막 성공 2시간 전"},
        {"partial after the success", row(ago(2 * H)), row(ago(H), "partial"), "ok", "마지막 성공 백업: 2시간 전"},
        {"failure before the success", row(ago(2 * H)), row(ago(3 * H), "failed"), "ok",
         "마지막 성공 백업: 2시간 전"},
        {"latest is the success", row(ago(2 * H)), row(ago(2 * H)), "ok", "마지막 성공 백업: 2시간 전"},
        // Past 24 hours the text counts days, though the badge stays "ok" up to 25.
        {"24h59m", row(ago(25 * H - 60)), std::nullopt, "ok", "마지막 성공 백업: 1일 전"},
        {"25h", row(ago(25 * H)), std::nullopt, "warn", "마지막 성공 백업: 1일 전 (오래됨)"},
        {"just under 7 days", row(ago(7 * 24 * H - 1)), std::nullopt, "warn", "마지막 성공 백업: 6일 전 (오래됨)"},
        {"7 days", row(ago(7 * 24 * H)), std::nullopt, "stale",
         "마지막 성공 백업: 7일 전 (매우 오래됨 — 점검 필요)"},
        {"stamped in the future", row(ago(-H)), std::nullopt, "ok", "마지막 성공 백업: 방금 전"},
        {"UTC marker is dropped", row(ago(3 * H) + "Z"), std::nullopt, "ok", "마지막 성공 백업: 3시간 전"},
        {"microseconds", row(format_local_iso(NOW - seconds(90) + std::chrono::microseconds(250))), std::nullopt,
         "ok", "마지막 성공 백업: 1분 전"},
    };
    for (const auto& c : cases) {
        // Passing NOW explicitly keeps every age exact to the second.
        const BackupHealth health = compute_health(c.last_success, c.last_exec, NOW);
        EXPECT_EQ(health.level, c.level) << c.what;
        EXPECT_EQ(health.text, c.text) << c.what;
    }
}

TEST(BackupHealthTest, DefaultsToTheCurrentTime) {
    // A row stamped with the present moment must come out "ok" when the time argument is left out,
    // which holds only if the default reads the current clock.
    const BackupHealth health = compute_health(row(format_local_iso(tw::now())), std::nullopt);
    EXPECT_EQ(health.level, "ok");
}

}  // namespace
}  // namespace tw
