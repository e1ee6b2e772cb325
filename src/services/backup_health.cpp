#include "services/backup_health.h"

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
    std::erase(text, 'Z');
    try {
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
    const auto s = floor<seconds>(now - *time).count();
    if (s < 60) return "방금 전";
    if (s < 3600) return std::to_string(s / 60) + "분 전";
    if (s < 86400) return std::to_string(s / 3600) + "시간 전";
    return std::to_string(s / 86400) + "일 전";
}

BackupHealth compute_health(const std::optional<ordered_json>& last_success,
                            const std::optional<ordered_json>& last_exec, DateTime now) {
    const auto success_time = started_at(last_success);
    const auto exec_time = started_at(last_exec);
    const std::string exec_status = last_exec && last_exec->is_object() ? status_of(*last_exec) : std::string();

    if (!success_time) {
        if (exec_status == "failed" || exec_status == "partial") {
            return {"fail", "백업 성공 이력 없음 · 마지막 실행 " + exec_status + " (" + ago_text(exec_time, now) + ")"};
        }
        return {"never", "백업 이력 없음 — 아직 한 번도 성공하지 않았습니다"};
    }
    const std::string success_ago = ago_text(success_time, now);
    // A later partial run still copied most files, so only a failure outranks
    // the age of the last success.
    if (exec_time && *exec_time > *success_time && exec_status == "failed") {
        return {"fail", "마지막 실행 실패 (" + ago_text(exec_time, now) + ") · 마지막 성공 " + success_ago};
    }
    const double age = seconds_between(*success_time, now);
    if (age < 90000) {
        return {"ok", "마지막 성공 백업: " + success_ago};
    }
    if (age < 604800) {
        return {"warn", "마지막 성공 백업: " + success_ago + " (오래됨)"};
    }
    return {"stale", "마지막 성공 백업: " + success_ago + " (매우 오래됨 — 점검 필요)"};
}

BackupHealth compute_health(const std::optional<ordered_json>& last_success,
                            const std::optional<ordered_json>& last_exec) {
    return compute_health(last_success, last_exec, tw::now());
}

}  // namespace tw
