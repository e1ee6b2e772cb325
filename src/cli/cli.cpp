#include "cli/cli.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/safe_transfer.h"
#include "core/sync_engine.h"
#include "core/version_manager.h"
#include "data/config_store.h"
#include "data/execution_history.h"
#include "services/logger.h"
#include "services/profile_porter.h"
#include "transport/factory.h"
#include "transport/local.h"
#include "utils/errors.h"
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
};

// What every command works with; owned by run_command_line.
struct Session {
    ConfigStore& store;
    std::shared_ptr<ExecutionHistory> history;
    SyncLogger& logger;
    std::ostream& out;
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

void cmd_list(Session& s) {
    const std::vector<SyncProfile> profiles = s.store.load_profiles();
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

void print_dry_run(Session& s, const PreviewPlan& plan) {
    constexpr std::size_t SHOWN = 10;
    for (const auto& [index, actions] : plan) {
        s.out << "  타겟 " << index << ": " << actions.size() << "개 변경사항\n";
        for (std::size_t i = 0; i < std::min(actions.size(), SHOWN); ++i) {
            s.out << "    " << pad_right(to_string(actions[i].action_type), 8) << ' ' << actions[i].file_path()
                  << '\n';
        }
        if (actions.size() > SHOWN) {
            s.out << "    ... 외 " << actions.size() - SHOWN << "개\n";
        }
    }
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
    for (const SyncProfile& p : selected) {
        s.out << "\n▶ 동기화 시작: " << p.name << "\n  소스: " << p.source.path << "\n  타겟: "
              << p.active_targets().size() << "개" << std::endl;
        const auto started = std::chrono::steady_clock::now();
        // Interactive and without a confirmation callback: a mass deletion above
        // the warning threshold goes ahead unless delete protection blocks it.
        SyncEngine engine(p, s.history);
        if (a.dry_run) {
            print_dry_run(s, engine.preview());
            continue;
        }
        const SyncResult result = engine.run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        s.out << fmt::format("\n  ✓ 완료: {}개 복사 ({}), 오류 {}, 시간 {:.1f}초", result.total_copied(),
                             format_size(result.total_bytes()), result.total_errors(), elapsed.count())
              << std::endl;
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
    SyncEngine engine(*it);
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

void cmd_export_log(Session& s, const Arguments& a) {
    s.logger.export_log(a.filepath);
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
    for (const SyncProfile& p : s.store.load_profiles()) {
        removed += VersionManager(p.id).cleanup();
        // The source is cleaned as a local folder whatever its kind; targets
        // only when they are local folders.
        removed += cleanup_temp_files(local, p.source.path);
        for (const SyncEndpoint& target : p.targets) {
            if (target.type == EndpointType::LOCAL && !target.path.empty()) {
                removed += cleanup_temp_files(local, target.path);
            }
        }
    }
    s.out << "정리 완료: " << removed << "개 파일 삭제\n";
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
    const int count = porter.export_profiles(ids, a.filepath, !a.no_ssh);
    s.out << "✓ " << count << "개 프로필 내보내기: " << a.filepath << '\n';
}

void cmd_import_profile(Session& s, const Arguments& a) {
    ProfilePorter porter(s.store);
    try {
        const ImportResult result = porter.import_profiles(a.filepath, std::nullopt, a.overwrite);
        s.out << "✓ " << result.imported << "개 가져옴, " << result.skipped << "개 건너뜀\n";
        for (const std::string& problem : result.problems) {
            s.out << "  경고: " << problem << '\n';
        }
    } catch (const InvalidArgumentError& e) {
        // The porter's refusals (not an export, wrong password, malformed
        // JSON); a file that cannot be read at all is an error like any other.
        s.out << "✕ 오류: " << e.what() << '\n';
    }
}

void cmd_trust_setup(Session& s) {
    // The firewall rules and Defender exclusions exist only on Windows.
    s.out << "Windows 전용 명령입니다.\n";
}

}  // namespace

bool wants_command_line(std::span<const std::string> args) {
    if (std::find(args.begin(), args.end(), "--cli") != args.end()) {
        return true;
    }
    return !args.empty() && std::find(std::begin(MODE_COMMANDS), std::end(MODE_COMMANDS), args.front()) !=
                                std::end(MODE_COMMANDS);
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
    app.require_subcommand(0, 1);

    CLI::App* list = app.add_subcommand("list", "프로필 목록 표시");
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
    CLI::App* import_profile = app.add_subcommand("import-profile", "프로필 JSON 가져오기");
    import_profile->add_option("filepath", a.filepath, "가져올 .json 파일 경로")->required();
    import_profile->add_flag("--overwrite", a.overwrite, "중복 ID 덮어쓰기");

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

    // The command line has its own level and never reads the log_level setting.
    SyncLogger logger(std::nullopt, a.verbose ? "DEBUG" : "INFO");
    ConfigStore store;
    Session session{store, std::make_shared<ExecutionHistory>(), logger, out};
    TransportFactory::register_ssh_connections(store.load_ssh_connections());

    if (list->parsed()) {
        cmd_list(session);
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
    }
    out.flush();
    logger.stop();
    return EXIT_OK;
}

}  // namespace tw::cli
