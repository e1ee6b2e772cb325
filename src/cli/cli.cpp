#include "cli/cli.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/restore.h"
#include "core/safe_transfer.h"
#include "core/sync_engine.h"
#include "core/version_manager.h"
#include "data/config_store.h"
#include "data/execution_history.h"
#include "services/logger.h"
#include "services/app.h"
#include "services/profile_porter.h"
#include "platform/platform.h"
#include "services/run_lock.h"
#include "services/sync_defaults.h"
#include "models/datetime.h"
#include "utils/log.h"
#include "transport/factory.h"
#include "transport/local.h"
#include "utils/errors.h"
#include "utils/i18n.h"
#include "utils/path_utils.h"

namespace tw::cli {

namespace {

// What the parser filled in.
struct Arguments {
    bool verbose = false;
    std::string profile;  // run, preview
    bool all = false;
    bool dry_run = false;
    std::string filepath;  // export-log, export-profile, import-profile
    std::string name;      // ssh-test
    std::string export_profile_name;
    bool no_ssh = false;
    bool overwrite = false;
    std::string path;  // versions, restore
    std::optional<int> version_number;
    std::string at;
    std::optional<int> from_target;
    std::string to_dir;
    bool names_only = false;  // list
};

class RunInterrupter;

// What every command works with; owned by run_command_line.
struct Session {
    ConfigStore& store;
    std::shared_ptr<ExecutionHistory> history;
    SyncLogger& logger;
    std::ostream& out;
    RunInterrupter* interrupter = nullptr;  // `run` only
    bool run_failed = false;                // some profile of `run` ended failed, partial or cancelled
    bool run_held_back = false;             // some profile of `run` held deletions back
    std::ostream* err = nullptr;
    int exit_code = EXIT_OK;  // what versions, restore and import-profile decided, when not EXIT_OK
};

// Korean names by value text; a value without one prints as itself.
std::string_view mode_name(SyncMode mode) {
    static constexpr std::pair<std::string_view, std::string_view> NAMES[] = {
        {"one_way", "단방향"}, {"two_way", "양방향"}, {"mirror", "미러"}, {"update", "업데이트"}, {"backup", "백업"}};
    const std::string_view value = to_string(mode);
    for (const auto& [key, name] : NAMES) {
        if (key == value) {
            return name;
        }
    }
    return value;
}

std::string_view action_label(ActionType type) {
    static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
        {"copy", "신규"}, {"update", "수정"}, {"delete", "삭제"}, {"conflict", "충돌"}};
    const std::string_view value = to_string(type);
    for (const auto& [key, label] : LABELS) {
        if (key == value) {
            return label;
        }
    }
    return value;
}

// A column of a history row: its text, or `fallback` for NULL or a missing key.
std::string text_or(const ordered_json& row, const char* key, std::string_view fallback) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) {
        return std::string(fallback);
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A numeric column, 0 for NULL (a sum over no rows) or a missing key.
std::int64_t number_or_zero(const ordered_json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// ---- commands ---------------------------------------------------------------

void cmd_list(Session& s, bool names_only) {
    const std::vector<SyncProfile> profiles = s.store.load_profiles();
    // For shell completion: one name a line, nothing else.
    if (names_only) {
        for (const SyncProfile& p : profiles) {
            s.out << p.name << '\n';
        }
        return;
    }
    if (profiles.empty()) {
        s.out << "프로필이 없습니다.\n";
        return;
    }
    s.out << '\n'
          << pad_right("이름", 20) << ' ' << pad_right("모드", 10) << ' ' << pad_right("타겟", 5) << " 소스\n"
          << std::string(70, '-') << '\n';
    for (const SyncProfile& p : profiles) {
        s.out << (p.is_active ? "●" : "○") << ' ' << pad_right(p.name, 18) << ' '
              << pad_right(mode_name(p.sync_mode), 10) << ' '
              << pad_right(std::to_string(p.active_targets().size()), 5) << ' ' << p.source.path << '\n';
    }
}

// Every action of every target, grouped by kind (copies, updates, deletions,
// conflicts): a dry run that showed only the first few lines would hide the
// deletions behind a long list of copies.
void print_dry_run(Session& s, const PreviewPlan& plan) {
    for (const auto& [index, planned] : plan) {
        std::vector<SyncAction> actions = planned;
        std::stable_sort(actions.begin(), actions.end(), [](const SyncAction& a, const SyncAction& b) {
            return a.action_type < b.action_type;
        });
        if (actions.empty()) {
            s.out << "  타겟 " << index << ": 변경사항 없음\n";
            continue;
        }
        std::string counts;
        for (auto first = actions.begin(); first != actions.end();) {
            const auto last = std::find_if(first, actions.end(), [&](const SyncAction& a) {
                return a.action_type != first->action_type;
            });
            counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", action_label(first->action_type),
                                  last - first);
            first = last;
        }
        s.out << "  타겟 " << index << ": 변경사항 " << actions.size() << "개 (" << counts << ")\n";
        for (const SyncAction& action : actions) {
            s.out << "    [" << pad_right(action_label(action.action_type), 4) << "] " << action.file_path();
            if (const std::int64_t size = action.file_size(); size != 0) {
                s.out << "  " << format_size(size);
            }
            s.out << '\n';
        }
    }
}

// ---- run: signals, progress, questions, summary ---------------------------------

// Turns SIGINT and SIGTERM into the engine's own cancel: the files in flight
// are finished (never cut off mid-file), nothing new starts, and the run is
// recorded as cancelled. A second signal ends the process at once. Must be
// built before any other thread exists, since threads inherit the signal mask
// that keeps the signals for the waiter alone.
class RunInterrupter {
public:
    RunInterrupter() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // Only ever sent to the waiter, to wake it when the run is over.
        sigaddset(&set_, WAKE_SIGNAL);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        waiter_ = std::jthread([this](std::stop_token stop) { _wait(stop); });
    }
    ~RunInterrupter() {
        waiter_.request_stop();
        // Without it the process would wait out the waiter's tick.
        pthread_kill(waiter_.native_handle(), WAKE_SIGNAL);
        waiter_.join();
        // Left blocked: a signal that arrives now finds the run over and the
        // process about to exit with its code anyway.
    }
    RunInterrupter(const RunInterrupter&) = delete;
    RunInterrupter& operator=(const RunInterrupter&) = delete;

    // The engine that a signal cancels from now on; nullptr when none runs.
    void attach(SyncEngine* engine) {
        std::lock_guard lock(mutex_);
        engine_ = engine;
        if (engine_ != nullptr && signal_ != 0) {
            engine_->cancel();
        }
    }
    int signal() const {
        std::lock_guard lock(mutex_);
        return signal_;
    }

private:
    void _wait(const std::stop_token& stop) {
        const timespec tick{0, 200'000'000};
        while (!stop.stop_requested()) {
            const int sig = ::sigtimedwait(&set_, nullptr, &tick);
            if (sig <= 0 || sig == WAKE_SIGNAL) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (signal_ != 0) {
                // Asked twice: the user wants out now, even mid-file. The
                // default action ends the process by this signal.
                std::signal(sig, SIG_DFL);
                pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
                ::raise(sig);
                return;
            }
            signal_ = sig;
            log::get("cli")->warn("중단 신호({}) — 진행 중인 파일을 마치고 멈춥니다. 한 번 더 보내면 즉시 종료합니다.",
                                  sig == SIGINT ? "SIGINT" : "SIGTERM");
            if (engine_ != nullptr) {
                engine_->cancel();
            }
        }
    }

    static constexpr int WAKE_SIGNAL = SIGUSR2;
    sigset_t set_{};
    sigset_t previous_{};
    mutable std::mutex mutex_;
    SyncEngine* engine_ = nullptr;  // guarded by mutex_
    int signal_ = 0;                // guarded by mutex_
    std::jthread waiter_;
};

// A live progress line on a terminal's error stream, redrawn in place twice a
// second (files, bytes, speed, time left); log lines clear it before they are
// written and it is drawn again on the next tick. Nothing at all when the
// error stream is not a terminal, and standard output is never touched.
class ProgressLine {
public:
    ProgressLine(const SyncEngine& engine, SyncLogger& logger) : engine_(engine), logger_(logger) {
        logger_.set_console_clears_line(true);
        started_ = std::chrono::steady_clock::now();
        ticker_ = std::jthread([this](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            for (;;) {
                cv.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
                if (stop.stop_requested()) {
                    return;
                }
                draw();
            }
        });
    }
    ~ProgressLine() {
        ticker_.request_stop();
        ticker_.join();
        std::lock_guard lock(output_mutex());
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        logger_.set_console_clears_line(false);
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Held while anything else writes to the terminal (a question).
    static std::mutex& output_mutex() {
        static std::mutex instance;
        return instance;
    }

    void draw() {
        const ordered_json stats = engine_.stats();
        const std::int64_t total = number_or_zero(stats, "total_bytes");
        const std::int64_t done = std::min(
            total, std::max(number_or_zero(stats, "bytes_done"), number_or_zero(stats, "bytes_moved")));
        const std::int64_t files_total = number_or_zero(stats, "files_total");
        if (files_total == 0) {
            return;  // still scanning
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        const double speed = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
        std::string left = "--:--";
        if (speed > 0 && total > done) {
            const auto seconds = static_cast<std::int64_t>(static_cast<double>(total - done) / speed);
            left = fmt::format("{}:{:02}", seconds / 60, seconds % 60);
        }
        const int percent = total > 0 ? static_cast<int>(100 * done / total) : 0;
        const std::string line = fmt::format(
            "\r\033[K  {} / {} {:>3}%  {}  파일 {}/{}  남은 시간 {}", format_size(done), format_size(total), percent,
            format_speed(speed), std::min(number_or_zero(stats, "files_done") + 1, files_total), files_total, left);
        std::lock_guard lock(output_mutex());
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

private:
    const SyncEngine& engine_;
    SyncLogger& logger_;
    std::chrono::steady_clock::time_point started_;
    std::jthread ticker_;
};

// Asks on the terminal whether deletions above the warning threshold may go
// ahead; no (the default) holds them back. Called on an engine thread; one
// question at a time when several targets ask.
bool ask_bulk_delete(const std::string& message, int count) {
    std::lock_guard lock(ProgressLine::output_mutex());
    std::fprintf(stderr, "\r\033[K\n%s\n삭제 %d건을 진행할까요? [y/N] ", message.c_str(), count);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y" || answer == "yes" || answer == "예";
}

// How the summary says a run ended. Held-back deletions leave the target
// different from its source, so such a run never reads as plainly done.
std::string outcome_mark(const SyncResult& result) {
    if (result.cancelled) {
        return "✕ 취소됨";
    }
    const std::string status = result.overall_status();
    if (status == "success") {
        if (const int held = result.total_deletions_held(); held > 0) {
            return i18n::t("run.held_summary", {{"count", held}});
        }
        return "✓ 완료";
    }
    return status == "failed" ? "✕ 실패" : "⚠ 일부 실패";
}

// Errors of the run as a user counts them: failed files, and every target
// that failed or was blocked as a whole (the source check included).
int counted_errors(const SyncResult& result) {
    int errors = result.error.empty() ? 0 : 1;
    for (const TargetResult& r : result.target_results) {
        errors += r.errors;
        if ((r.status == "failed" || r.status == "blocked") && r.errors == 0) {
            ++errors;
        }
    }
    return errors;
}

void print_summary(Session& s, const SyncResult& result, double elapsed) {
    s.out << fmt::format("\n  {}: {}개 복사 ({}), 오류 {}, 시간 {:.1f}초", outcome_mark(result),
                         result.total_copied(), format_size(result.total_bytes()), counted_errors(result), elapsed)
          << '\n';

    // What else happened, and why files were left out.
    const int skipped_actions = result.total_skipped();
    const int left_out = result.filtered_out + result.hidden_skipped + result.links_skipped +
                         result.special_skipped + result.scan_skipped;
    std::vector<std::string> reasons;
    const std::pair<int, std::string_view> parts[] = {
        {result.filtered_out, "필터"},      {result.hidden_skipped, "숨김"}, {result.links_skipped, "링크"},
        {result.special_skipped, "특수 파일"}, {result.scan_skipped, "읽기 불가"}, {skipped_actions, "보류·기타"}};
    for (const auto& [n, what] : parts) {
        if (n != 0) {
            reasons.push_back(fmt::format("{} {}", what, n));
        }
    }
    s.out << fmt::format("  삭제 {}개, 충돌 {}개, 건너뜀 {}개", result.total_deleted(), result.total_conflicts(),
                         left_out + skipped_actions);
    if (!reasons.empty()) {
        s.out << " (" << fmt::format("{}", fmt::join(reasons, ", ")) << ')';
    }
    s.out << '\n';
    if (result.hidden_skipped != 0) {
        s.out << "  숨김 항목(이름이 .으로 시작)은 기본 필터가 제외합니다: 프로필의 filter_rules.exclude_hidden\n";
    }
    // Conflicts by name, a few per target: each needs a look.
    for (const TargetResult& r : result.target_results) {
        if (r.conflicts == 0) {
            continue;
        }
        s.out << "    [" << r.target_label << "] 충돌: " << fmt::format("{}", fmt::join(r.conflict_paths, ", "));
        if (r.conflicts > static_cast<int>(r.conflict_paths.size())) {
            s.out << " ... 외 " << r.conflicts - static_cast<int>(r.conflict_paths.size()) << "건";
        }
        s.out << '\n';
    }
    // The reasons of what failed, a few per target; the log has them all.
    if (!result.error.empty()) {
        s.out << "    " << result.error << '\n';
    }
    constexpr std::size_t SHOWN = 3;
    for (const TargetResult& r : result.target_results) {
        if (r.error_messages.empty()) {
            continue;  // a held-back deletion leaves a message on a successful target too
        }
        for (std::size_t i = 0; i < std::min(SHOWN, r.error_messages.size()); ++i) {
            s.out << "    [" << r.target_label << "] " << r.error_messages[i] << '\n';
        }
        if (r.error_messages.size() > SHOWN) {
            s.out << "    [" << r.target_label << "] ... 외 " << r.error_messages.size() - SHOWN << "건\n";
        }
    }
    s.out.flush();
}

void cmd_run(Session& s, const Arguments& a, bool profile_given) {
    std::vector<SyncProfile> selected;
    for (SyncProfile& p : s.store.load_profiles()) {
        // The id form is what a scheduled OS task passes; a profile chosen by
        // name or id runs even when it is inactive.
        const bool chosen = a.all ? p.is_active : profile_given && (p.name == a.profile || p.id == a.profile);
        if (chosen) {
            selected.push_back(std::move(p));
        }
    }
    if (selected.empty()) {
        s.out << "프로필을 찾을 수 없습니다: " << (profile_given ? a.profile : "(전체)") << '\n';
        return;
    }
    const bool ask_on_terminal = ::isatty(STDIN_FILENO) != 0;
    const bool show_progress = ::isatty(STDERR_FILENO) != 0;
    for (const SyncProfile& p : selected) {
        if (s.interrupter != nullptr && s.interrupter->signal() != 0) {
            break;  // stopped by the user: the remaining profiles do not start
        }
        const std::string_view heading = a.dry_run ? "미리보기(dry run)" : "동기화 시작";
        s.out << "\n▶ " << heading << ": " << p.name << (a.dry_run ? " — 아무것도 쓰지 않습니다" : "")
              << "\n  소스: " << p.source.path << "\n  타겟: " << p.active_targets().size() << "개" << std::endl;
        const auto started = std::chrono::steady_clock::now();
        SyncEngine engine(p, s.history, sync_engine_options(s.store));
        if (a.dry_run) {
            print_dry_run(s, engine.preview());
            continue;
        }
        // One run of a profile at a time, whichever process starts it.
        ProfileRunLock run_lock(s.store.data_dir(), p.id);
        if (!run_lock.try_acquire()) {
            log::get("cli")->warn("이미 동기화 진행 중: {}", p.name);
            s.out << "  이미 동기화 진행 중: " << p.name << std::endl;
            continue;
        }
        // Deletions above the warning threshold are asked about on a terminal
        // (no by default); without one, nobody is there to answer, so the run
        // is unattended and holds them back unless the profile allows them.
        if (ask_on_terminal) {
            engine.set_confirm_delete_callback(ask_bulk_delete);
        } else {
            engine.set_unattended(true);
        }
        if (s.interrupter != nullptr) {
            s.interrupter->attach(&engine);
        }
        SyncResult result;
        {
            std::optional<ProgressLine> progress;
            if (show_progress) {
                progress.emplace(engine, s.logger);
            }
            result = engine.run();
        }
        if (s.interrupter != nullptr) {
            s.interrupter->attach(nullptr);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        print_summary(s, result, elapsed.count());
        if (result.cancelled || result.overall_status() != "success") {
            s.run_failed = true;
        } else if (result.total_deletions_held() > 0) {
            s.run_held_back = true;
        }
    }
}

void cmd_preview(Session& s, const Arguments& a) {
    const std::vector<SyncProfile> profiles = s.store.load_profiles();
    const auto it = std::find_if(profiles.begin(), profiles.end(),
                                 [&](const SyncProfile& p) { return p.name == a.profile; });
    if (it == profiles.end()) {
        s.out << "프로필 없음: " << a.profile << '\n';
        return;
    }
    s.out << "\n분석 중: " << it->name << "..." << std::endl;
    SyncEngine engine(*it, nullptr, sync_engine_options(s.store));
    const PreviewPlan plan = engine.preview();
    std::size_t total = 0;
    for (const auto& [index, actions] : plan) {
        total += actions.size();
    }
    s.out << "변경사항: " << total << "개\n\n";
    for (const auto& [index, actions] : plan) {
        s.out << "타겟 " << index << ":\n";
        for (const SyncAction& action : actions) {
            const std::int64_t size = action.file_size();
            s.out << "  [" << pad_right(action_label(action.action_type), 4) << "] " << action.file_path() << "  "
                  << (size != 0 ? format_size(size) : "") << '\n';
        }
    }
}

void cmd_status(Session& s) {
    const ordered_json stats = s.history->get_stats();
    s.out << "\n총 실행: " << number_or_zero(stats, "total") << "회\n"
          << "복사 파일: " << number_or_zero(stats, "total_copied") << "개\n"
          << "전송량: " << format_size(number_or_zero(stats, "total_bytes")) << '\n'
          << "오류: " << number_or_zero(stats, "total_errors") << "건\n"
          << "\n최근 실행:\n";
    for (const ordered_json& e : s.history->get_executions(std::nullopt, 10)) {
        std::string start = text_or(e, "started_at", "").substr(0, 16);
        std::replace(start.begin(), start.end(), 'T', ' ');
        s.out << "  [" << pad_right(text_or(e, "status", "?"), 8) << "] " << pad_right(text_or(e, "profile_name", "?"), 20)
              << ' ' << start << "  " << number_or_zero(e, "files_copied") << "개 복사, "
              << number_or_zero(e, "error_count") << "오류\n";
    }
}

// Runs `command`, which reads or writes a file named on the command line.
// When that file cannot be used (a mistyped path, a folder in its place, a
// file of another kind) the user has a mistake to mend, not a fault to
// report: the error leaves as one line "{what}: {the system's own words}"
// through the exit a wrong configuration takes (exit 1, no trace, no dump).
template <typename Command>
void with_named_file(std::string_view what, Command command) {
    try {
        command();
    } catch (const ConfigFileError&) {
        throw;  // the user's own configuration, which names its file already
    } catch (const Error& e) {
        throw InvalidArgumentError(fmt::format("{}: {}", what, e.what()));
    }
}

void cmd_export_log(Session& s, const Arguments& a) {
    with_named_file("로그를 내보낼 수 없습니다", [&] {
        // A new process's memory holds only its own few lines: what the user
        // wants is the log of the runs before, as the files hold it.
        SyncLogger::export_entries(SyncLogger::read_log_files(s.logger.log_dir()), a.filepath);
    });
    s.out << "로그 저장: " << a.filepath << '\n';
}

void cmd_ssh_test(Session& s, const Arguments& a) {
    const std::vector<SSHConnection> connections = s.store.load_ssh_connections();
    const auto it = std::find_if(connections.begin(), connections.end(),
                                 [&](const SSHConnection& c) { return c.name == a.name; });
    if (it == connections.end()) {
        s.out << "SSH 연결 없음: " << a.name << '\n';
        return;
    }
    s.out << "연결 테스트: " << it->username << '@' << it->hostname << ':' << it->port << std::endl;
    ConnectionTestResult result;
    try {
        SyncEndpoint endpoint;
        endpoint.type = EndpointType::SSH;
        endpoint.connection_id = it->id;
        result = TransportFactory::create(endpoint)->test_connection().value_or(
            ConnectionTestResult{false, "연결 테스트를 지원하지 않는 전송입니다.", std::nullopt});
    } catch (const Error& e) {
        // A transport that cannot even be built is a failed test like any other.
        result = ConnectionTestResult{false, e.what(), std::nullopt};
    }
    if (result.success) {
        s.out << fmt::format("  ✓ 성공 (지연: {:.0f}ms)\n", result.latency_ms.value_or(0.0));
    } else {
        s.out << "  ✕ 실패: " << result.message << '\n';
    }
}

void cmd_cleanup(Session& s) {
    LocalTransport local;
    int removed = 0;
    int unreachable = 0;
    for (const SyncProfile& p : s.store.load_profiles()) {
        removed += VersionManager(p.id).cleanup();
        // The source is cleaned as a local folder whatever its kind; every
        // target through its own transport, remote ones included.
        removed += cleanup_temp_files(local, p.source.path);
        for (std::size_t i = 0; i < p.targets.size(); ++i) {
            const SyncEndpoint& target = p.targets[i];
            if (target.path.empty() && target.type == EndpointType::LOCAL) {
                continue;
            }
            try {
                const auto transport = TransportFactory::create(target, fmt::format("Target-{}", i));
                transport->connect();
                removed += cleanup_temp_files(*transport, target.path);
                transport->disconnect();
            } catch (const std::exception& e) {
                ++unreachable;
                s.out << "  정리하지 못한 타겟 [" << p.name << " / " << target.display_name() << "]: " << e.what()
                      << '\n';
            }
        }
    }
    s.out << "정리 완료: " << removed << "개 파일 삭제\n";
    if (unreachable != 0) {
        s.exit_code = EXIT_RUN_FAILED;
    }
}

void cmd_export_profile(Session& s, const Arguments& a, bool profile_given) {
    std::vector<std::string> ids;  // empty: every profile
    if (profile_given) {
        const std::vector<SyncProfile> profiles = s.store.load_profiles();
        const auto it = std::find_if(profiles.begin(), profiles.end(),
                                     [&](const SyncProfile& p) { return p.name == a.export_profile_name; });
        if (it == profiles.end()) {
            s.out << "프로필 없음: " << a.export_profile_name << '\n';
            return;
        }
        ids.push_back(it->id);
    }
    ProfilePorter porter(s.store);
    int count = 0;
    with_named_file("프로필을 내보낼 수 없습니다",
                    [&] { count = porter.export_profiles(ids, a.filepath, !a.no_ssh); });
    s.out << "✓ " << count << "개 프로필 내보내기: " << a.filepath << '\n';
}

void cmd_import_profile(Session& s, const Arguments& a) {
    ProfilePorter porter(s.store);
    ImportResult result;
    // A file that cannot be read, or one the porter refuses whole (not an
    // export, encrypted, malformed JSON, a wrong shape), imports nothing.
    with_named_file("프로필을 가져올 수 없습니다",
                    [&] { result = porter.import_profiles(a.filepath, std::nullopt, a.overwrite); });
    // Records that could not be imported leave the import short of what was
    // asked: not a success, whatever the others did.
    const bool complete = result.problems.empty();
    s.out << (complete ? "✓ " : "⚠ ") << result.imported << "개 가져옴, " << result.skipped << "개 건너뜀\n";
    for (const std::string& problem : result.problems) {
        s.out << "  경고: " << problem << '\n';
    }
    if (!complete) {
        s.exit_code = EXIT_RUN_FAILED;
    }
}

// ---- versions, restore --------------------------------------------------------

// The first profile whose name or id is `key`, as `run` selects by either.
std::optional<SyncProfile> profile_by_name_or_id(Session& s, const std::string& key) {
    for (SyncProfile& p : s.store.load_profiles()) {
        if (p.name == key || p.id == key) {
            return std::move(p);
        }
    }
    return std::nullopt;
}

// Refuses the command's arguments the way the parser does: the reason on the
// error stream and exit code 2.
void refuse(Session& s, std::string_view message) {
    *s.err << "tarnwick: error: " << message << '\n';
    s.exit_code = EXIT_USAGE;
}

// The PATH argument relative to the profile's tree. An absolute path inside a
// local source is taken as the same file; anything else absolute is left to
// checked_relative_path, which refuses it.
std::string tree_path(const SyncProfile& p, const std::string& given) {
    namespace fs = std::filesystem;
    if (!given.empty() && given.front() == '/' && p.source.type == EndpointType::LOCAL && !p.source.path.empty()) {
        const fs::path rel = fs::path(given).lexically_normal().lexically_relative(fs::path(p.source.path).lexically_normal());
        if (!rel.empty() && *rel.begin() != "..") {
            return rel == "." ? std::string() : rel.generic_string();
        }
    }
    return checked_relative_path(given);
}

std::string_view kind_label(std::string_view kind) {
    static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
        {"overwrite", "덮어씀"}, {"deleted", "삭제됨"}, {"restored-over", "복원 전"}};
    for (const auto& [key, label] : LABELS) {
        if (key == kind) {
            return label;
        }
    }
    return kind;
}

std::string kept_time(std::chrono::system_clock::time_point when) {
    std::string text = format_local_iso(
        std::chrono::floor<std::chrono::seconds>(std::chrono::time_point_cast<std::chrono::microseconds>(when)));
    std::replace(text.begin(), text.end(), 'T', ' ');
    return text;
}

RestoreOptions restore_options(const Session& s) {
    RestoreOptions options;
    options.default_bandwidth_limit = sync_engine_options(s.store).default_bandwidth_limit;
    return options;
}

void cmd_versions(Session& s, const Arguments& a) {
    const auto p = profile_by_name_or_id(s, a.profile);
    if (!p) {
        refuse(s, "프로필을 찾을 수 없습니다: " + a.profile);
        return;
    }
    VersionListing listing;
    std::string scope;
    try {
        scope = tree_path(*p, a.path);
        listing = Restorer(*p, restore_options(s)).versions(scope);
    } catch (const RestoreRefusedError& e) {
        refuse(s, e.what());
        return;
    }
    const std::string what = scope.empty() ? "(전체)" : scope;
    if (listing.versions.empty()) {
        s.out << "보관된 버전이 없습니다: " << what << '\n';
    } else {
        s.out << '\n' << p->name << ": 보관된 버전 " << listing.versions.size() << "개 — " << what << '\n'
              << "  " << pad_right("번호", 4) << ' ' << pad_right("보관 시각", 19) << ' ' << pad_right("이유", 6)
              << ' ' << pad_right("크기", 9) << " 파일\n";
        for (const KeptVersion& v : listing.versions) {
            s.out << fmt::format("  {:>4} ", v.number) << kept_time(v.kept_at) << ' ' << pad_right(kind_label(v.kind), 6)
                  << ' ' << pad_right(format_size(v.size), 9) << ' ' << v.relative_path << '\n';
        }
    }
    for (const RefusedEntry& r : listing.refused) {
        s.out << "  ⚠ 따라가지 않음: " << r.name << " — " << r.reason << '\n';
    }
}

void print_restore(Session& s, const RestoreSummary& summary, bool dry_run) {
    for (const RestoreItem& item : summary.items) {
        switch (item.status) {
        case RestoreStatus::RESTORED:
            s.out << "  ✓ " << item.relative_path << " ← " << item.from;
            if (item.kept_as) {
                s.out << "  (기존 파일 보관: " << std::filesystem::path(*item.kept_as).filename().string() << ')';
            }
            break;
        case RestoreStatus::PLANNED:
            s.out << "  → " << item.relative_path << " ← " << item.from;
            if (item.replaces) {
                s.out << "  (기존 파일은 버전으로 보관 후 교체)";
            }
            break;
        case RestoreStatus::UNCHANGED:
            s.out << "  = " << item.relative_path << " (이미 같음)";
            break;
        case RestoreStatus::FAILED:
            s.out << "  ✕ " << item.relative_path << ": " << item.message;
            break;
        case RestoreStatus::REFUSED:
            s.out << "  ✕ 거부: " << item.relative_path << " — " << item.message;
            break;
        }
        s.out << '\n';
    }
    for (const std::string& warning : summary.warnings) {
        s.out << "  경고: " << warning << '\n';
    }
    const int failed = summary.count(RestoreStatus::FAILED) + summary.count(RestoreStatus::REFUSED);
    const int unchanged = summary.count(RestoreStatus::UNCHANGED);
    if (dry_run) {
        s.out << fmt::format("\n  미리보기: {}개 복원 예정 ({}), 같음 {}개, 거부 {}개 — 아무것도 바꾸지 않았습니다\n",
                             summary.count(RestoreStatus::PLANNED), format_size(summary.bytes(RestoreStatus::PLANNED)),
                             unchanged, failed);
        return;
    }
    const int restored = summary.count(RestoreStatus::RESTORED);
    const std::string_view mark = failed == 0 ? "✓ 완료" : restored > 0 ? "⚠ 일부 실패" : "✕ 실패";
    s.out << fmt::format("\n  {}: {}개 복원 ({}), 같음 {}개, 실패 {}개\n", mark, restored,
                         format_size(summary.bytes(RestoreStatus::RESTORED)), unchanged, failed);
}

void cmd_restore(Session& s, const Arguments& a) {
    const auto p = profile_by_name_or_id(s, a.profile);
    if (!p) {
        refuse(s, "프로필을 찾을 수 없습니다: " + a.profile);
        return;
    }
    RestoreRequest request;
    request.version_number = a.version_number;
    request.from_target = a.from_target;
    request.dry_run = a.dry_run;
    if (!a.to_dir.empty()) {
        request.into_dir = std::filesystem::absolute(a.to_dir).lexically_normal().string();
        while (request.into_dir->size() > 1 && request.into_dir->back() == '/') {
            request.into_dir->pop_back();
        }
    }
    std::optional<ProfileRunLock> run_lock;
    try {
        request.path = tree_path(*p, a.path);
        if (!a.at.empty()) {
            request.at = parse_restore_time(a.at);
        }
        Restorer restorer(*p, restore_options(s));
        // Writing into the source while a run of the profile reads it (or
        // saves its agreed state) would race: one at a time, as runs are.
        if (!request.dry_run && !request.into_dir) {
            run_lock.emplace(s.store.data_dir(), p->id);
            if (!run_lock->try_acquire()) {
                log::get("cli")->warn("이미 동기화 진행 중: {}", p->name);
                s.out << "  이미 동기화 진행 중: " << p->name << std::endl;
                s.exit_code = EXIT_RUN_FAILED;
                return;
            }
        }
        const RestoreSummary summary = restorer.restore(request);
        s.out << "\n▶ 복원: " << p->name << "\n  원본: " << summary.origin << "\n  대상: " << summary.destination
              << '\n';
        print_restore(s, summary, request.dry_run);
        if (summary.any_failed()) {
            s.exit_code = EXIT_RUN_FAILED;
        }
    } catch (const RestoreRefusedError& e) {
        refuse(s, e.what());
    }
}

void cmd_trust_setup(Session& s) {
    // The firewall rules and Defender exclusions exist only on Windows.
    s.out << "Windows 전용 명령입니다.\n";
}

// The container without a window: schedules and watchers run until SIGTERM
// or SIGINT, then the one shutdown path ends every run safely. What a
// systemd user service or a server without a desktop starts.
int run_daemon(bool verbose, std::ostream& out) {
    // Before the container starts any thread, so that only this thread ever
    // receives the two signals.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    AppOptions options;
    if (verbose) {
        options.log_level = "DEBUG";
    }
    App app(std::move(options));
    // Profiles edited by hand since the last start get their system timers
    // (use_os_scheduler) made or removed now: nobody else would.
    app.reload_schedules();
    // Profiles edited while it runs — by hand or from the desktop program —
    // reach its schedules and watches without a restart.
    app.follow_profiles_file();
    log::get("cli")->info("서비스 모드 시작 (PID {}): 스케줄 {}개, 파일 감시 {}개", ::getpid(),
                          app.scheduler() != nullptr ? app.scheduler()->job_keys().size() : 0,
                          app.watcher() != nullptr ? app.watcher()->watching_count() : 0);
    // What changed in the watched folders while it was down.
    app.catch_up_watched();
    out.flush();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    log::get("cli")->info("서비스 모드 종료 신호({})", sig == SIGINT ? "SIGINT" : "SIGTERM");
    app.shutdown();
    return EXIT_OK;
}

}  // namespace

bool wants_command_line(std::span<const std::string> args) {
    if (std::find(args.begin(), args.end(), "--cli") != args.end()) {
        return true;
    }
    if (args.empty()) {
        return false;
    }
    const auto among = [&](const auto& list) {
        return std::find(std::begin(list), std::end(list), args.front()) != std::end(list);
    };
    // A word the desktop does not take goes to the parser, which refuses it
    // with the list of commands instead of opening a window.
    return !among(DESKTOP_FLAGS) && !among(CLI_ONLY_COMMANDS);
}

std::vector<std::string> without_cli_flag(std::span<const std::string> args) {
    std::vector<std::string> rest;
    std::copy_if(args.begin(), args.end(), std::back_inserter(rest), [](const std::string& a) { return a != "--cli"; });
    return rest;
}

std::string pad_right(std::string_view text, std::size_t width) {
    // UTF-8 continuation bytes are 10xxxxxx; every other byte starts a character.
    const auto characters = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    std::string padded(text);
    if (characters < width) {
        padded.append(width - characters, ' ');
    }
    return padded;
}

int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Arguments a;
    CLI::App app{"Tarnwick — 파일 동기화 CLI", "tarnwick"};
    app.add_flag("-v,--verbose", a.verbose, "상세 로그 출력");
    const std::string data_dir = platform::app_data_dir();
    app.footer(fmt::format(
        "데스크톱 프로그램: 인자 없이, 또는 --minimized(알림 영역 아이콘으로만 시작) / --qt로 실행\n"
        "  명령줄은 화면 없이 동작합니다 (위 명령, 또는 --cli).\n"
        "\n"
        "데이터 폴더: {0}\n"
        "  ($APPDATA/Tarnwick, APPDATA가 없으면 ${{XDG_DATA_HOME:-~/.local/share}}/tarnwick;\n"
        "   이전 빌드가 쓰던 ~/Tarnwick이 있으면 그 폴더를 그대로 씁니다)\n"
        "  프로필: {0}/profiles.json   로그: {0}/logs/tarnwick.log (JSON: tarnwick.jsonl)\n"
        "\n"
        "종료 코드:\n"
        "  0    명령 완료 (찾지 못한 프로필, --dry-run 포함)\n"
        "  1    오류 (손상되었거나 잘못된 설정 파일, 읽거나 쓸 수 없는 파일 경로 포함)\n"
        "  2    잘못된 인자\n"
        "  3    run: 실패하거나 일부만 성공한 프로필이 있음,  restore: 복원하지 못한 파일이 있음\n"
        "       import-profile: 가져오지 못한 프로필이나 연결이 있음\n"
        "  4    run: 모두 성공했지만 삭제를 보류한 프로필이 있음 (대량 삭제 보호, 타겟이 소스와 다름)\n"
        "  130  run: Ctrl-C(SIGINT)로 취소됨,  143: SIGTERM으로 취소됨\n"
        "\n"
        "프로필 예 (profiles.json):\n"
        "  {{\"profiles\": [{{\"id\": \"my-backup\", \"name\": \"My backup\",\n"
        "    \"source\": {{\"type\": \"local\", \"path\": \"/home/me/photos\"}},\n"
        "    \"targets\": [{{\"type\": \"local\", \"path\": \"/mnt/backup/photos\"}}],\n"
        "    \"sync_mode\": \"one_way\"}}]}}",
        data_dir));
    app.require_subcommand(0, 1);

    CLI::App* list = app.add_subcommand("list", "프로필 목록 표시");
    // Hidden (no group): the bash completion's source of profile names.
    list->add_flag("--names", a.names_only)->group("");
    CLI::App* run = app.add_subcommand("run", "동기화 실행");
    CLI::Option* run_profile = run->add_option("profile", a.profile, "프로필 이름");
    run->add_flag("--all", a.all, "모든 활성 프로필 실행");
    run->add_flag("--dry-run", a.dry_run, "미리보기만 (실제 전송 안함)");
    CLI::App* preview = app.add_subcommand("preview", "변경사항 미리보기");
    preview->add_option("profile", a.profile, "프로필 이름")->required();
    CLI::App* status = app.add_subcommand("status", "실행 이력 요약");
    CLI::App* export_log = app.add_subcommand("export-log", "로그 내보내기");
    export_log->add_option("filepath", a.filepath, "저장 경로 (.txt/.csv/.json)")->required();
    CLI::App* ssh_test = app.add_subcommand("ssh-test", "SSH 연결 테스트");
    ssh_test->add_option("name", a.name, "SSH 연결 이름")->required();
    CLI::App* cleanup = app.add_subcommand("cleanup", "임시파일/오래된 버전 정리");
    CLI::App* export_profile = app.add_subcommand("export-profile", "프로필 JSON 내보내기");
    export_profile->add_option("filepath", a.filepath, "저장 경로 (.json)")->required();
    CLI::Option* export_name =
        export_profile->add_option("--profile", a.export_profile_name, "특정 프로필 이름 (생략 시 전체)");
    export_profile->add_flag("--no-ssh", a.no_ssh, "SSH 연결 정보 제외");
    CLI::App* trust_setup = app.add_subcommand("trust-setup", "Windows 방화벽/Defender 설정 (관리자 권한 필요)");
    CLI::App* daemon = app.add_subcommand("daemon", "화면 없이 스케줄·파일 감시 실행 (SIGTERM/SIGINT로 종료)");
    CLI::App* import_profile = app.add_subcommand("import-profile", "프로필 JSON 가져오기");
    import_profile->add_option("filepath", a.filepath, "가져올 .json 파일 경로")->required();
    import_profile->add_flag("--overwrite", a.overwrite, "중복 ID 덮어쓰기");
    CLI::App* versions = app.add_subcommand("versions", "보관된 버전 목록 (최근 것부터)");
    versions->add_option("profile", a.profile, "프로필 이름 또는 id")->required();
    versions->add_option("path", a.path, "파일 또는 폴더 (소스 기준 상대 경로, 생략 시 전체)");
    versions->footer("실행이 덮어쓰거나 지우기 전에 보관한 사본을 보여줍니다. 번호는 restore --version에 씁니다.");
    CLI::App* restore = app.add_subcommand("restore", "보관된 버전이나 타겟의 사본으로 파일 되살리기");
    restore->add_option("profile", a.profile, "프로필 이름 또는 id")->required();
    restore->add_option("path", a.path, "파일 또는 폴더 (소스 기준 상대 경로, 생략 시 전체)");
    CLI::Option* restore_version =
        restore->add_option("--version", a.version_number, "versions 목록의 번호 (1 = 가장 최근)");
    CLI::Option* restore_at =
        restore->add_option("--at", a.at,
                            "\"YYYY-MM-DD HH:MM\": 그 시각의 백업 상태 (파일마다 그 뒤 처음 보관된 버전, "
                            "없으면 타겟 0의 사본; 그때 없던 파일은 제외)");
    CLI::Option* restore_target =
        restore->add_option("--from-target", a.from_target, "타겟 K의 현재 사본에서 (preview의 타겟 번호, 0부터)");
    restore_version->excludes(restore_at)->excludes(restore_target);
    restore_at->excludes(restore_target);
    restore->add_option("--to", a.to_dir, "소스 대신 이 폴더에 복원 (상대 경로는 그 아래에 그대로)");
    restore->add_flag("--dry-run", a.dry_run, "무엇을 어디서 복원할지만 보여줌 (아무것도 바꾸지 않음)");
    restore->footer(
        "옵션이 없으면 파일마다 가장 최근에 보관된 버전을, 보관된 버전이 없으면 첫 타겟(0)의 사본을 복원합니다.\n"
        "덮어쓸 파일이 다르면 먼저 버전(restored-over)으로 보관합니다. 임시 이름으로 쓰고 크기를 확인한 뒤\n"
        "이름을 바꾸므로, 중단되어도 반쯤 쓴 파일이 남지 않습니다. 수정 시각도 되살립니다.\n"
        "종료 코드: 0 완료, 2 거부한 인자(찾지 못한 프로필·번호·시각 포함), 3 복원하지 못한 파일이 있음");

    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, out, err);  // --help
            return EXIT_OK;
        }
        // help() shows the command the error belongs to, as far as parsing got.
        err << app.help() << "tarnwick: error: " << e.what() << '\n';
        return EXIT_USAGE;
    }
    if (app.get_subcommands().empty()) {
        out << app.help();
        return EXIT_OK;
    }

    if (daemon->parsed()) {
        return run_daemon(a.verbose, out);
    }
    if (export_log->parsed()) {
        std::string extension = std::filesystem::path(a.filepath).extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension != ".txt" && extension != ".log" && extension != ".csv" && extension != ".json") {
            err << "tarnwick: error: 로그 내보내기는 .txt, .log, .csv, .json 파일만 쓸 수 있습니다: " << a.filepath
                << '\n';
            return EXIT_USAGE;
        }
    }

    // Before any thread exists (the log writer is the first): every thread
    // inherits the mask that leaves SIGINT and SIGTERM to the interrupter.
    std::optional<RunInterrupter> interrupter;
    if (run->parsed() && !a.dry_run) {
        interrupter.emplace();
    }

    // The command line has its own level and never reads the log_level setting.
    SyncLogger logger(std::nullopt, a.verbose ? "DEBUG" : "INFO");
    note_data_folder(true);
    ConfigStore store;
    Session session{store, std::make_shared<ExecutionHistory>(), logger, out};
    session.interrupter = interrupter ? &*interrupter : nullptr;
    session.err = &err;
    // Rows a killed process left "running": no process holds their profile's
    // run lock any more.
    close_interrupted_runs(*session.history, store.data_dir());

    const auto dispatch = [&] {
        if (list->parsed()) {
            cmd_list(session, a.names_only);
        } else if (run->parsed()) {
            cmd_run(session, a, run_profile->count() > 0);
        } else if (preview->parsed()) {
            cmd_preview(session, a);
        } else if (status->parsed()) {
            cmd_status(session);
        } else if (export_log->parsed()) {
            cmd_export_log(session, a);
        } else if (ssh_test->parsed()) {
            cmd_ssh_test(session, a);
        } else if (cleanup->parsed()) {
            cmd_cleanup(session);
        } else if (export_profile->parsed()) {
            cmd_export_profile(session, a, export_name->count() > 0);
        } else if (trust_setup->parsed()) {
            cmd_trust_setup(session);
        } else if (import_profile->parsed()) {
            cmd_import_profile(session, a);
        } else if (versions->parsed()) {
            cmd_versions(session, a);
        } else if (restore->parsed()) {
            cmd_restore(session, a);
        }
    };

    // The user's own files come first: a damaged or wrong profiles.json is
    // said in one line, not as an empty list or a crash.
    try {
        if (const auto damage = store.profiles_damage()) {
            logger.stop();
            err << fmt::format("tarnwick: {}:{}:{}: {}", damage->file, damage->line, damage->column, damage->message)
                << '\n';
            if (!damage->preserved_as.empty()) {
                err << "tarnwick: 손상된 파일을 보존했습니다: " << damage->preserved_as << '\n';
            }
            return EXIT_ERROR;
        }
        TransportFactory::register_ssh_connections(store.load_ssh_connections());
        dispatch();
    } catch (const InvalidArgumentError& e) {
        // Bad input the user can mend (a wrong field in the configuration, a
        // preview of folders that overlap, an endpoint without its host): one
        // line, no trace, no dump. Real faults keep both. The logger writes
        // its queued lines first, so the reason is the last line and never
        // lands in the middle of one.
        logger.stop();
        err << "tarnwick: " << e.what() << '\n';
        return EXIT_ERROR;
    }

    out.flush();
    logger.stop();
    if (interrupter) {
        if (const int sig = interrupter->signal(); sig != 0) {
            return sig == SIGINT ? EXIT_INTERRUPTED : EXIT_TERMINATED;
        }
    }
    if (session.exit_code != EXIT_OK) {
        return session.exit_code;
    }
    if (session.run_failed) {
        return EXIT_RUN_FAILED;
    }
    return session.run_held_back ? EXIT_HELD_BACK : EXIT_OK;
}

}  // namespace tw::cli
