/*
 * Turns the two backup history rows into a health level and a localized sentence. started_at reads
 * a row's start time, status_of its status, and compute_health picks the level from three things
 * in order: whether a readable success exists, whether a later run failed, and how old the success
 * is. ago_text renders every elapsed time that the sentences show.
 */
#include "services/backup_health.h"

#include "utils/i18n.h"

#include <algorithm>
#include <chrono>

#include "utils/errors.h"

namespace tw {
namespace {

// Rows from other versions may carry a UTC "Z"; the time is read as local
// wall-clock time either way.
std::optional<DateTime> started_at(const std::optional<ordered_json>& row) {
    if (!row || !row->is_object()) {
        return std::nullopt;
    }
    const auto it = row->find("started_at");
    if (it == row->end() || !it->is_string()) {
        return std::nullopt;
    }
    std::string text = it->get<std::string>();
    // Every 'Z' is removed, not only a trailing one, before the text is parsed as local time.
    std::erase(text, 'Z');
    try {
        // An unparseable time is swallowed here, so the caller treats it exactly like a missing
        // field.
        return parse_local_iso(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string status_of(const ordered_json& row) {
    const auto it = row.find("status");
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double seconds_between(DateTime from, DateTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string ago_text(std::optional<DateTime> time, DateTime now) {
    if (!time) {
        return {};
    }
    using namespace std::chrono;
    // Seconds are floored, so a future time gives a negative count and lands in the "now" branch;
    // for example 7300 s gives 7300/3600 = 2 hours.
    const auto s = floor<seconds>(now - *time).count();
    if (s < 60) return i18n::t("health.ago_now");
    if (s < 3600) return i18n::t("health.ago_minutes", {{"n", s / 60}});
    if (s < 86400) return i18n::t("health.ago_hours", {{"n", s / 3600}});
    return i18n::t("health.ago_days", {{"n", s / 86400}});
}

BackupHealth compute_health(const std::optional<ordered_json>& last_success,
                            const std::optional<ordered_json>& last_exec, DateTime now) {
    const auto success_time = started_at(last_success);
    const auto exec_time = started_at(last_exec);
    const std::string exec_status = last_exec && last_exec->is_object() ? status_of(*last_exec) : std::string();

    // Without a readable success, only a failed or partial latest run yields "fail"; any other
    // status, or no row at all, yields "never".
    if (!success_time) {
        if (exec_status == "failed" || exec_status == "partial") {
            return {"fail", i18n::t("health.no_success", {{"status", exec_status}, {"ago", ago_text(exec_time, now)}})};
        }
        return {"never", i18n::t("health.never")};
    }
    const std::string success_ago = ago_text(success_time, now);
    // A later partial run still copied most files, so only a failure outranks
    // the age of the last success.
    if (exec_time && *exec_time > *success_time && exec_status == "failed") {
        return {"fail", i18n::t("health.failed", {{"ago", ago_text(exec_time, now)}, {"success", success_ago}})};
    }
    const double age = seconds_between(*success_time, now);
    // 90000 s is 25 hours and 604800 s is 7 days; for example an age of 100000 s gives "warn".
    if (age < 90000) {
        return {"ok", i18n::t("health.ok", {{"success", success_ago}})};
    }
    if (age < 604800) {
        return {"warn", i18n::t("health.warn", {{"success", success_ago}})};
    }
    return {"stale", i18n::t("health.stale", {{"success", success_ago}})};
}

BackupHealth compute_health(const std::optional<ordered_json>& last_success,
                            const std::optional<ordered_json>& last_exec) {
    // Same rules, evaluated at tw::now().
    return compute_health(last_success, last_exec, tw::now());
}

}  // namespace tw
