/*
 * Translates interface keys into Korean or English text and fills named placeholders in it. The
 * two constant tables hold key/text pairs in interface order, and each gets a sorted copy, built
 * the first time it is needed, that lookups search by binary search. t() resolves a key against
 * the language chosen with set_language, falls back to the Korean table and finally to the key
 * itself. It then hands the text to fill(), which substitutes {name} fields from the caller's
 * arguments. The chosen language code is the only mutable state: a string read and written under
 * one mutex.
 */
#include "utils/i18n.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

namespace tw::i18n {
namespace {

// Keys are kept in the order of their groups so that a language's table reads
// like the interface; lookups go through a sorted index built on first use.

// clang-format off

// Korean: every key.
constexpr Entry KO[] = {
    {"app.name", "Tarnwick"},
    {"app.title", "Tarnwick — 파일 동기화"},
    {"app.ready", "준비"},
    {"app.window_title", "Tarnwick — {page}"},
    {"app.status_dot", "상태"},

    {"menu.sync", "▶  동기화"},
    {"menu.profiles", "📁  프로필 관리"},
    {"menu.filter", "🔍  필터 설정"},
    {"menu.schedule", "⏰  스케줄러"},
    {"menu.ssh", "🔗  SSH 연결"},
    {"menu.log", "📋  로그"},
    {"menu.settings", "⚙  설정"},
    {"menu.help", "❓  도움말"},
    {"menu.donate", "❤  후원하기"},
    {"menu.website", "🌐  홈페이지"},

    {"sync.title", "동기화 실행"},
    {"sync.start", "▶  동기화 시작"},
    {"sync.stop", "⏹  중지"},
    {"sync.preview", "미리보기"},
    {"sync.profile", "프로필"},
    {"sync.progress", "진행 상황"},
    {"sync.waiting", "대기 중"},
    {"sync.complete", "동기화 완료"},
    {"sync.error", "오류 발생"},
    {"sync.log", "최근 작업 로그"},
    {"sync.target_status", "타겟별 상태"},
    {"sync.no_profile", "프로필 관리에서 프로필을 먼저 만드세요.\n\n1.  좌측 '프로필 관리' 클릭\n2.  '+ 새 프로필' → 이름 입력\n3.  소스 폴더 선택 (원본)\n4.  '+ 로컬 타겟' 또는 '+ SSH 타겟' 추가\n5.  저장 후 여기서 동기화 시작"},
    {"sync.starting", "시작 중..."},
    {"sync.cancelled", "취소됨"},
    {"sync.processing", "처리 중: {file}"},
    {"sync.changes_found", "변경사항 {n}개 감지"},
    {"sync.target_done", "✓ 완료 — {copied}개 ({size})"},
    {"sync.target_error", "⚠ 오류 {errors}건 — {copied}개 복사 ({size})"},
    {"sync.last_run", "최근"},
    {"sync.never_run", "동기화 없음"},
    // backup health
    {"health.ago_now", "방금 전"},
    {"health.ago_minutes", "{n}분 전"},
    {"health.ago_hours", "{n}시간 전"},
    {"health.ago_days", "{n}일 전"},
    {"health.no_success", "백업 성공 이력 없음 · 마지막 실행 {status} ({ago})"},
    {"health.never", "백업 이력 없음 — 아직 한 번도 성공하지 않았습니다"},
    {"health.failed", "마지막 실행 실패 ({ago}) · 마지막 성공 {success}"},
    {"health.ok", "마지막 성공 백업: {success}"},
    {"health.warn", "마지막 성공 백업: {success} (오래됨)"},
    {"health.stale", "마지막 성공 백업: {success} (매우 오래됨 — 점검 필요)"},
    // sync page
    {"run.done", "✓ 완료 — {copied}개"},
    {"run.done_warning", "⚠ 완료(경고) — {copied}개 복사, 오류 {errors}건"},
    {"run.failed", "✗ 실패 — {error}"},
    {"run.unknown_error", "알 수 없는 오류"},
    {"run.cancelled", "취소됨 — {done}/{total}"},
    {"run.refused", "이미 다른 곳에서 이 프로필을 동기화하고 있어 시작하지 않았습니다."},
    {"run.held", " · 삭제 {count}건 보류"},
    {"run.stopping", "중지 중…"},
    {"run.analysing", "분석 중 — 파일 {count}개"},
    {"run.progress", "동기화 중 — {percent}% ({done}/{total})"},
    {"run.log_started", "동기화 시작: {profile} (타겟 {targets}개)"},
    {"run.log_followed", "진행 중인 동기화를 따라갑니다."},
    {"run.log_scanned", "스캔: 파일 {count}개"},
    {"run.log_total", "전송할 크기: {size}"},
    {"run.log_target", "타겟 {index}: {copied}개 복사 ({size}), 오류 {errors}건"},
    {"run.log_error", "오류: {error}"},
    {"run.status_running", "동기화 중: {profile} — {progress}"},
    {"run.status_ended", "{profile}: {outcome}"},
    {"run.other_profile", "다른 프로필의 실행: {profile}"},
    {"run.open_log", "로그에서 보기"},
    {"run.target_running", "동기화 중… {done}/{total}"},
    {"run.target_nothing", "✓ 변경 없음"},
    {"run.target_blocked", "⛔ 차단됨"},
    {"run.target_failed", "✗ 실패"},
    {"run.last_run_line", "최근 실행: {when} | 상태: "},
    {"run.last_run_summary", "스캔 {scanned} | 복사 {copied} | 건너뜀 {skipped} | 충돌 {conflicts} | 크기 {size} | 오류 {errors}"},
    {"run.scan_skipped", "⚠ 접근 불가로 스캔에서 제외된 파일: {count}개 (로그 참조)"},
    {"run.conflicts", "⚠ 충돌 {count}개: {names}"},
    {"run.health", "백업 상태: "},
    {"run.data_folder", "데이터 폴더: {path}"},
    {"run.open_data_folder", "데이터 폴더 열기"},
    {"run.profiles_damaged", "프로필 파일을 읽을 수 없습니다 ({line}행 {column}열): {file}"},
    {"run.profiles_kept", "원래 내용은 여기에 보관했습니다: {file}"},
    {"run.profiles_unreadable", "프로필을 불러오지 못했습니다: {error}"},
    {"run.file_progress", "파일 진행률"},
    {"run.byte_progress", "전송량 진행률"},
    {"run.eta", "남은 시간"},
    {"run.last_sync", "최근 동기화: {when}"},
    {"run.target_caption", "타겟 {index} [{kind}]"},
    {"sync.bulk_delete.title", "대량 삭제 확인"},
    {"sync.bulk_delete.question", "{profile}: 삭제 예정 파일이 {count}개로 안전 기준을 넘습니다.\n\n삭제를 진행하시겠습니까?\n(아니오 = 삭제 보류, 복사/갱신은 계속 진행)"},

    {"profile.title", "프로필 관리"},
    {"profile.new", "+ 새 프로필"},
    {"profile.wizard", "🧙 마법사"},
    {"profile.save", "💾  저장"},
    {"profile.delete", "삭제"},
    {"profile.edit", "편집"},
    {"profile.name", "프로필 이름"},
    {"profile.source", "소스 폴더 (원본)"},
    {"profile.targets", "백업 타겟 (여러 개 추가 가능)"},
    {"profile.add_local", "+ 로컬 타겟"},
    {"profile.add_ssh", "+ SSH 타겟"},
    {"profile.mode", "동기화 모드"},
    {"profile.conflict", "충돌 해결"},
    {"profile.saved", "✓ '{name}' 저장 완료!"},
    {"profile.deleted", "'{name}' 삭제됨"},
    {"profile.new_title", "새 프로필 만들기"},
    {"profile.edit_title", "프로필 편집: {name}"},
    {"profile.no_profiles", "프로필이 없습니다. '+ 새 프로필'을 눌러 만드세요."},
    {"profile.remote_selected", "✓ 원격 경로 선택: {path}"},
    {"profile.export_empty", "내보낼 프로필이 없습니다."},
    {"profile.no_sync_yet", "아직 동기화 없음"},
    {"profile.targets_short", "타겟"},
    {"profile.add_ftp", "+ FTP 타겟"},
    {"profile.add_s3", "+ S3 타겟"},
    {"profile.add_rclone", "+ Rclone 타겟"},
    {"profile.add_webdav", "+ WebDAV 타겟"},
    {"profile.export_btn", "📤  프로필 내보내기"},
    {"profile.import_btn", "📥  프로필 가져오기"},
    {"profile.export_ok", "✓ {n}개 프로필 내보내기 완료"},
    {"profile.import_ok", "✓ {imported}개 가져옴, {skipped}개 건너뜀"},

    {"mode.one_way", "단방향 (→)"},
    {"mode.two_way", "양방향 (↔)"},
    {"mode.mirror", "미러"},
    {"mode.update", "업데이트 (삭제 안함)"},
    {"mode.backup", "버전 백업"},
    {"mode.one_way_desc", "소스의 변경사항만 타겟에 반영"},
    {"mode.mirror_desc", "타겟을 소스와 완전히 동일하게 (삭제 포함)"},

    {"filter.title", "필터 설정"},
    {"filter.profile_select", "필터를 설정할 프로필"},
    {"filter.preset", "프리셋:"},
    {"filter.include_ext", "포함할 확장자 (비어있으면 전체 포함)"},
    {"filter.exclude_ext", "제외할 확장자"},
    {"filter.exclude_dirs", "제외할 폴더"},
    {"filter.advanced", "고급 옵션"},
    {"filter.max_size", "최대 파일 크기:"},
    {"filter.max_days", "최근 수정 기한:"},
    {"filter.hidden", "숨김 파일/폴더 무시"},
    {"filter.save", "💾  필터 저장"},
    {"filter.saved", "✓ '{name}' 필터 저장 완료!"},
    {"filter.preset_applied", "✓ 프리셋 적용: {name}"},

    {"ssh.title", "SSH 서버 연결 관리"},
    {"ssh.new", "+ 새 연결"},
    {"ssh.save", "💾  저장"},
    {"ssh.test", "연결 테스트"},
    {"ssh.browse", "📂  연결 후 탐색"},
    {"ssh.connected", "✓ 연결됨! 원격 디렉토리를 탐색하세요."},
    {"ssh.name", "연결 이름"},
    {"ssh.host", "호스트"},
    {"ssh.port", "포트"},
    {"ssh.username", "사용자명"},
    {"ssh.auth", "인증 방식"},
    {"ssh.key_file", "키 파일 경로"},
    {"ssh.password", "비밀번호"},
    {"ssh.advanced", "고급 옵션"},
    {"ssh.keepalive", "Keep-alive (60초)"},
    {"ssh.reconnect", "자동 재연결"},
    {"ssh.hostkey", "호스트 키 검증"},
    {"ssh.saved", "✓ '{name}' 저장 완료!"},
    {"ssh.testing", "연결 테스트 중..."},
    {"ssh.connecting", "서버에 연결 중..."},
    {"ssh.new_folder", "+ 새 폴더"},
    {"ssh.refresh", "새로고침"},
    {"ssh.parent", "▲ 상위"},
    {"ssh.remote_browser", "원격 디렉토리 탐색"},
    {"ssh.go_root", "루트(/) 디렉토리로 이동"},
    {"ssh.no_connections", "SSH 연결이 없습니다. '+ 새 연결'로 추가하세요."},
    {"ssh.quick_test", "▶ 테스트"},
    {"ssh.connect_fail", "(연결 실패)"},
    {"ssh.folder_name_prompt", "폴더 이름을 입력하세요."},
    {"ssh.disconnected", "서버 연결이 끊어졌습니다."},

    {"schedule.title", "스케줄러"},
    {"schedule.profile_select", "스케줄을 설정할 프로필"},
    {"schedule.auto", "자동 동기화"},
    {"schedule.interval", "주기적 실행"},
    {"schedule.fixed_time", "특정 시간"},
    {"schedule.realtime", "실시간 감시 (파일 변경 즉시)"},
    {"schedule.manual", "수동만"},
    {"schedule.conditions", "실행 조건"},
    {"schedule.autostart", "시스템 시작 시 자동 실행"},
    {"schedule.tray", "시스템 트레이에 최소화"},
    {"schedule.battery", "배터리 모드에서 일시 중지"},
    {"schedule.network", "네트워크 연결 확인 후 실행 (SSH 타겟)"},
    {"schedule.save", "💾  스케줄 저장"},
    {"schedule.saved", "✓ '{name}' 스케줄 저장: {type}"},
    {"schedule.note", "※ 실시간 감시는 로컬 소스에만 적용됩니다. SSH 소스는 주기적 폴링으로 처리됩니다."},
    {"schedule.realtime_desc", "파일 변경 감지 시 즉시"},
    {"schedule.manual_desc", "수동 실행 전용"},
    {"schedule.title_short", "스케줄"},
    {"schedule.next_run", "다음 실행 예정"},

    {"log.title", "로그 및 실행 이력"},
    {"log.export", "내보내기"},
    {"log.clear", "지우기"},
    {"log.all", "전체"},
    {"log.recent", "최근 실행 이력"},
    {"log.system", "시스템 로그"},
    {"log.no_history", "실행 이력이 없습니다."},
    {"log.total_exec", "총 실행 횟수"},
    {"log.total_copied", "총 복사 파일"},
    {"log.total_bytes", "총 전송량"},
    {"log.total_errors", "총 오류"},
    {"log.analysis", "실행 결과 분석"},
    {"log.confirm_delete_history", "이 실행 이력을 삭제하시겠습니까? (연관된 모든 액션 기록이 삭제됩니다.)"},
    {"log.stat_total", "총 실행"},
    {"log.stat_bytes", "전송량"},

    // log page detail
    {"log.status.success", "성공"},
    {"log.status.partial", "일부 실패"},
    {"log.status.failed", "실패"},
    {"log.status.cancelled", "취소됨"},
    {"log.status.running", "진행 중"},
    {"log.status.interrupted", "중단됨"},
    {"log.status.unknown", "알 수 없음"},
    {"log.all_profiles", "모든 프로필"},
    {"log.profile_filter", "프로필 필터"},
    {"log.open_run", "상세"},
    {"log.delete_run", "삭제"},
    {"log.col.status", "상태"},
    {"log.col.profile", "프로필"},
    {"log.col.started", "시작"},
    {"log.col.result", "결과"},
    {"log.run_summary", "{copied}개 복사 ({size})"},
    {"log.run_errors", "  |  오류 {errors}"},
    {"log.detail.title", "실행 상세"},
    {"log.detail.counts", "복사 {copied} · 삭제 {deleted} · 충돌 {conflicts} · 실패 {failed}"},
    {"log.detail.loading", "작업 기록을 읽는 중..."},
    {"log.detail.empty", "이 실행에 기록된 파일 작업이 없습니다."},
    {"log.detail.missing", "이 실행 기록을 찾을 수 없습니다."},
    {"log.detail.failed", "작업 기록을 읽지 못했습니다: {error}"},
    {"log.detail.target", "대상 {n}"},
    {"log.detail_col.action", "작업"},
    {"log.detail_col.path", "경로"},
    {"log.detail_col.target", "대상"},
    {"log.detail_col.size", "크기"},
    {"log.detail_col.reason", "사유"},
    {"log.kind.copy", "복사"},
    {"log.kind.update", "갱신"},
    {"log.kind.delete", "삭제"},
    {"log.kind.conflict", "충돌"},
    {"log.kind.mkdir", "폴더 생성"},
    {"log.action.done", "완료"},
    {"log.action.failed", "실패"},
    {"log.action.skipped", "건너뜀"},
    {"log.action.pending", "대기"},
    {"log.action.in_progress", "진행 중"},
    {"log.export_saved", "로그를 저장했습니다: {path}"},
    {"log.export_failed", "로그를 저장하지 못했습니다: {path} ({error})"},

    {"settings.title", "설정"},
    {"settings.appearance", "외관"},
    {"settings.theme", "테마:"},
    {"settings.language", "언어 (Language):"},
    {"settings.lang_notice", "재시작 후 적용됩니다"},
    {"settings.sync_defaults", "동기화 기본값"},
    {"settings.delete_policy", "기본 삭제 정책:"},
    {"settings.compare_mode", "비교 방식:"},
    {"settings.concurrent", "동시 전송 수:"},
    {"settings.bandwidth", "대역폭 제한:"},
    {"settings.bw_unlimited", "MB/s (0 = 무제한)"},
    {"settings.checksum", "전송 후 무결성 검증 (체크섬)"},
    {"settings.timestamp", "타임스탬프 보존"},
    {"settings.version_mgmt", "버전 관리 (덮어쓰기/삭제 전 보관)"},
    {"settings.version_enabled", "버전 관리 활성화"},
    {"settings.max_keep", "최대 보관:"},
    {"settings.max_size", "최대 용량:"},
    {"settings.delete_threshold", "삭제 보호 임계치:"},
    {"settings.threshold_pct", "% (초과 시 경고)"},
    {"settings.log_section", "로그"},
    {"settings.log_level", "로그 레벨:"},
    {"settings.log_keep", "이력 보관:"},
    {"settings.days", "일"},
    {"settings.save", "💾  설정 저장"},
    {"settings.saved", "✓ 설정 저장 완료!"},
    {"settings.data_mgmt", "데이터 관리"},
    {"settings.export", "📤  설정 내보내기"},
    {"settings.import", "📥  설정 가져오기"},
    {"settings.privacy", "개인정보 처리방침"},
    {"settings.about", "Tarnwick v{ver}"},
    {"settings.about_desc", "로컬 폴더, SSH 서버와 클라우드 저장소를 위한 파일 동기화·백업 도구"},
    {"settings.website", "홈페이지 ↗"},
    {"settings.theme.dark", "다크"},
    {"settings.theme.light", "라이트"},
    {"settings.theme.system", "시스템"},
    {"settings.del.trash", "휴지통 이동"},
    {"settings.del.never", "삭제 안함"},
    {"settings.del.hard", "즉시 삭제"},
    {"settings.cmp.quick", "빠른 (크기+시간)"},
    {"settings.cmp.safe", "안전 (필요 시 체크섬)"},
    {"settings.cmp.precise", "정밀 (전체 체크섬)"},
    {"settings.mb", "MB"},
    {"settings.startup", "Windows 시작 시 자동 실행"},
    {"settings.start_minimized", "시스템 트레이로 최소화 시작"},

    {"stats.files", "전체 파일"},
    {"stats.copied", "복사됨"},
    {"stats.deleted", "삭제"},
    {"stats.errors", "오류"},
    {"stats.speed", "속도"},
    {"stats.elapsed", "시간"},
    {"stats.size", "전송량"},

    {"common.cancel", "취소"},
    {"common.close", "닫기"},
    {"common.confirm", "확인"},
    {"common.browse", "폴더 선택"},
    {"common.refresh", "새로고침"},
    {"common.copied", "✓ 복사됨"},
    {"common.no_profiles", "(프로필 없음)"},
    {"common.select_profile", "프로필을 선택하세요"},
    {"common.local", "로컬"},
    {"common.ssh", "SSH"},
    {"common.active", "활성"},
    {"common.inactive", "비활성"},
    {"common.find", "찾기"},
    {"common.select_folder", "📂 원격 폴더 선택"},
    {"common.create", "생성"},
    {"common.select_this_folder", "이 폴더 선택"},
    {"common.folder_name", "폴더 이름:"},
    {"common.loading", "로딩 중..."},
    {"common.error_prefix", "오류"},
    {"common.search", "검색"},

    {"error.no_host", "호스트를 입력하세요."},
    {"error.no_username", "사용자명을 입력하세요."},
    {"error.no_name", "프로필 이름을 입력하세요."},
    {"error.no_source", "소스 폴더를 선택하세요."},
    {"error.no_target", "타겟을 최소 1개 추가하고 경로를 입력하세요."},
    {"error.no_ssh", "SSH 연결이 없습니다. 좌측 'SSH 연결' 메뉴에서 먼저 서버를 등록하세요."},
    {"error.no_profile", "프로필을 먼저 선택하세요."},

    {"donate.title", "후원하기"},
    {"donate.thanks", "Tarnwick을 사용해 주셔서 감사합니다!"},
    {"donate.message", "보내주신 후원은 개발을 이어가는 데 큰 힘이 됩니다."},
    {"donate.kakaopay", "카카오페이"},
    {"donate.kakaobank", "카카오뱅크"},
    {"donate.kakaopay_title", "카카오페이로 후원하기"},
    {"donate.scan_qr", "휴대폰으로 QR 코드를 스캔하세요"},
    {"donate.kakaobank_title", "계좌 이체로 후원하기"},
    {"donate.bank", "은행:"},
    {"donate.account", "계좌번호:"},
    {"donate.holder", "예금주:"},
    {"donate.copy_account", "📋  계좌번호 복사"},
    {"donate.memo_tip", "💡 입금 메모에 'Tarnwick'을 적어 주시면 감사하겠습니다."},

    {"wizard.title", "새 동기화 작업 만들기"},
    {"wizard.name_hint", "동기화 작업의 이름을 입력하세요."},
    {"wizard.source_hint", "동기화할 원본 폴더를 선택하세요."},
    {"wizard.select_mode", "동기화 방식을 선택하세요."},
    {"wizard.select_conflict", "충돌 해결 방식을 선택하세요."},
    {"wizard.schedule_hint", "자동 실행 설정 (나중에 변경 가능)"},
    {"wizard.step8_hint", "설정을 확인하고 저장하세요."},
    {"wizard.name_example", "예: 프로젝트 백업"},
    {"wizard.target_hint", "백업할 타겟 폴더를 추가하세요."},
    {"wizard.step1", "기본 정보"},
    {"wizard.step2", "소스 폴더"},
    {"wizard.step3", "백업 타겟 추가"},
    {"wizard.step4", "동기화 모드"},
    {"wizard.step5", "삭제 및 충돌 정책"},
    {"wizard.step6", "필터 설정"},
    {"wizard.step7", "스케줄"},
    {"wizard.step8", "확인 및 저장"},
    {"wizard.count_unit", "개"},
    {"wizard.prev", "← 이전"},
    {"wizard.next", "다음 →"},
    {"wizard.cancel", "취소"},

    {"conflict.newer", "최신 유지"},
    {"conflict.source", "소스 우선"},
    {"conflict.target", "타겟 우선"},
    {"conflict.both", "양쪽 보관"},
    {"conflict.ask", "수동"},
    {"conflict.both_modified", "양쪽 모두 수정된 파일이 있습니다"},
    {"conflict.apply_all", "모든 충돌에 적용"},

    {"help.dialog_title", "Tarnwick 도움말"},
    {"help.guide_title", "Tarnwick Guide"},
    {"help.title", "도움말"},
    {"help.online", "🌐 온라인 문서"},

    {"tray.open", "Tarnwick 열기"},
    {"tray.quick_sync", "빠른 동기화"},
    {"tray.quit", "종료"},
    // tray
    {"tray.more", "더 보기…"},
    {"tray.tooltip_idle", "Tarnwick"},
    {"tray.tooltip_running", "Tarnwick — 동기화 중: {detail}"},
    {"tray.tooltip_error", "Tarnwick — 오류: {detail}"},
    // closing
    {"quit.running_question", "동기화가 진행 중입니다. 종료할까요?"},

    {"first_run.start", "시작하기  →"},

    {"preview.no_items", "해당 항목이 없습니다."},
    {"preview.analyzing", "분석 중..."},
    {"preview.failed", "분석 실패"},

    {"file.name", "이름"},
    {"file.size", "크기"},
    {"file.perm", "권한"},

    {"nav.sync", "동기화 실행"},
    {"nav.profiles", "프로필 관리"},
    {"nav.filter", "필터 설정"},
    {"nav.schedule", "스케줄러"},
    {"nav.ssh", "SSH 연결"},
    {"nav.log", "로그"},
    {"nav.settings", "설정"},
    {"nav.badge_errors", "오류 {n}건"},
    {"page.pending", "이 화면은 아직 준비 중입니다. 다음 버전에서 제공됩니다."},

    {"update.section", "업데이트"},
    {"update.check_on_startup", "시작 시 업데이트 확인"},
    {"update.check_btn", "🔍  업데이트 확인"},
    {"update.download_btn", "⬇  다운로드 & 설치"},
    {"update.checking", "확인 중..."},
    {"update.downloading", "다운로드 중..."},
    {"update.installed", "✓ 설치 프로그램이 실행되었습니다. 앱이 종료됩니다."},
    {"update.no_update", "최신 버전을 사용 중입니다."},
    {"update.check_failed", "확인 실패"},
    {"update.new_version", "새 버전"},
    {"update.up_to_date", "✓ 최신 버전"},
    {"update.download_failed", "다운로드 실패 또는 SHA256 불일치"},
    {"update.install_failed", "설치 파일 실행 실패"},

    {"notify.sending", "전송 중..."},
    {"notify.section", "알림 설정"},
    {"notify.enabled", "알림 활성화"},
    {"notify.on_success", "동기화 성공 시"},
    {"notify.on_warning", "경고(오류 있는 완료) 시"},
    {"notify.on_failure", "실패 시"},
    {"notify.email_section", "📧  이메일 알림"},
    {"notify.email_enabled", "이메일 알림 사용"},
    {"notify.smtp_host", "SMTP 서버:"},
    {"notify.smtp_port", "포트:"},
    {"notify.use_tls", "TLS 사용 (STARTTLS)"},
    {"notify.username", "계정 (이메일):"},
    {"notify.password", "앱 비밀번호:"},
    {"notify.to_addrs", "수신자 (쉼표 구분):"},
    {"notify.test_email", "✉  이메일 테스트"},
    {"notify.webhook_section", "🔗  웹훅 알림 (Slack·Discord)"},
    {"notify.webhook_enabled", "웹훅 알림 사용"},
    {"notify.webhook_url", "웹훅 URL:"},
    {"notify.webhook_type", "웹훅 종류:"},
    {"notify.test_webhook", "🔔  웹훅 테스트"},
    {"notify.test_ok", "✓ 테스트 전송 성공!"},
    {"notify.test_fail", "✕ 전송 실패: {err}"},

    {"cloud.settings", "연결 설정"},
    {"cloud.expand", "▼ 설정"},
    {"cloud.collapse", "▲ 접기"},

    {"ftp.host", "호스트:"},
    {"ftp.port", "포트:"},
    {"ftp.user", "사용자명:"},
    {"ftp.password", "비밀번호:"},
    {"ftp.path", "원격 경로:"},
    {"ftp.tls", "FTPS (명시적 TLS)"},

    {"s3.bucket", "버킷명:"},
    {"s3.prefix", "프리픽스:"},
    {"s3.region", "리전:"},
    {"s3.endpoint", "엔드포인트 URL (선택):"},
    {"s3.access_key", "액세스 키:"},
    {"s3.secret_key", "시크릿 키:"},

    {"rclone.remote", "Remote 이름:"},
    {"rclone.path", "원격 경로:"},
    {"rclone.exe", "rclone 실행 파일 경로 (선택):"},

    {"webdav.url", "WebDAV URL:"},
    {"webdav.user", "사용자명:"},
    {"webdav.password", "비밀번호:"},
};

// English: every key of the Korean table. A key missing here, or an empty
// text, would show the Korean text to someone who chose English.
constexpr Entry EN[] = {
    {"app.name", "Tarnwick"},
    {"app.title", "Tarnwick — File Sync"},
    {"app.ready", "Ready"},
    {"app.window_title", "Tarnwick — {page}"},
    {"app.status_dot", "Status"},

    {"menu.sync", "▶  Sync"},
    {"menu.profiles", "📁  Profiles"},
    {"menu.filter", "🔍  Filters"},
    {"menu.schedule", "⏰  Scheduler"},
    {"menu.ssh", "🔗  SSH"},
    {"menu.log", "📋  Logs"},
    {"menu.settings", "⚙  Settings"},
    {"menu.help", "❓  Help"},
    {"menu.donate", "❤  Donate"},
    {"menu.website", "🌐  Website"},

    {"sync.title", "Sync"},
    {"sync.start", "▶  Start Sync"},
    {"sync.stop", "⏹  Stop"},
    {"sync.preview", "Preview"},
    {"sync.profile", "Profile"},
    {"sync.progress", "Progress"},
    {"sync.waiting", "Waiting"},
    {"sync.complete", "Sync complete"},
    {"sync.error", "Error"},
    {"sync.log", "Recent Log"},
    {"sync.target_status", "Target Status"},
    {"sync.no_profile", "Create a profile first.\n\n1.  Click 'Profiles' in the menu\n2.  Click '+ New Profile'\n3.  Select source folder\n4.  Add local or SSH target\n5.  Save and start sync here"},
    {"sync.starting", "Starting..."},
    {"sync.cancelled", "Cancelled"},
    {"sync.processing", "Processing: {file}"},
    {"sync.changes_found", "{n} changes detected"},
    {"sync.target_done", "✓ Done — {copied} files ({size})"},
    {"sync.target_error", "⚠ {errors} errors — {copied} copied ({size})"},
    {"sync.last_run", "Last"},
    {"sync.never_run", "Never synced"},
    // backup health
    {"health.ago_now", "just now"},
    {"health.ago_minutes", "{n} min ago"},
    {"health.ago_hours", "{n} h ago"},
    {"health.ago_days", "{n} days ago"},
    {"health.no_success", "No successful backup yet · last run {status} ({ago})"},
    {"health.never", "No backup history — never succeeded yet"},
    {"health.failed", "Last run failed ({ago}) · last success {success}"},
    {"health.ok", "Last successful backup: {success}"},
    {"health.warn", "Last successful backup: {success} (old)"},
    {"health.stale", "Last successful backup: {success} (very old — please check)"},
    // sync page
    {"run.done", "✓ Done — {copied} files"},
    {"run.done_warning", "⚠ Done with warnings — {copied} copied, {errors} errors"},
    {"run.failed", "✗ Failed — {error}"},
    {"run.unknown_error", "unknown error"},
    {"run.cancelled", "Cancelled — {done}/{total}"},
    {"run.refused", "Not started: this profile is already being synced elsewhere."},
    {"run.held", " · {count} deletions held back"},
    {"run.stopping", "Stopping…"},
    {"run.analysing", "Analysing — {count} files"},
    {"run.progress", "Syncing — {percent}% ({done}/{total})"},
    {"run.log_started", "Sync started: {profile} ({targets} targets)"},
    {"run.log_followed", "Following the sync in progress."},
    {"run.log_scanned", "Scanned: {count} files"},
    {"run.log_total", "Size to transfer: {size}"},
    {"run.log_target", "Target {index}: {copied} copied ({size}), {errors} errors"},
    {"run.log_error", "Error: {error}"},
    {"run.status_running", "Syncing: {profile} — {progress}"},
    {"run.status_ended", "{profile}: {outcome}"},
    {"run.other_profile", "Run of another profile: {profile}"},
    {"run.open_log", "Show in log"},
    {"run.target_running", "Syncing… {done}/{total}"},
    {"run.target_nothing", "✓ No changes"},
    {"run.target_blocked", "⛔ Blocked"},
    {"run.target_failed", "✗ Failed"},
    {"run.last_run_line", "Last run: {when} | Status: "},
    {"run.last_run_summary", "Scanned {scanned} | Copied {copied} | Skipped {skipped} | Conflicts {conflicts} | Size {size} | Errors {errors}"},
    {"run.scan_skipped", "⚠ Files left out of the scan as unreadable: {count} (see the log)"},
    {"run.conflicts", "⚠ {count} conflicts: {names}"},
    {"run.health", "Backup health: "},
    {"run.data_folder", "Data folder: {path}"},
    {"run.open_data_folder", "Open data folder"},
    {"run.profiles_damaged", "The profiles file cannot be read (line {line}, column {column}): {file}"},
    {"run.profiles_kept", "Its content was kept in: {file}"},
    {"run.profiles_unreadable", "The profiles could not be loaded: {error}"},
    {"run.file_progress", "File progress"},
    {"run.byte_progress", "Transfer progress"},
    {"run.eta", "Time left"},
    {"run.last_sync", "Last sync: {when}"},
    {"run.target_caption", "Target {index} [{kind}]"},
    {"sync.bulk_delete.title", "Confirm bulk delete"},
    {"sync.bulk_delete.question", "{profile}: {count} files are about to be deleted, more than the safety limits allow.\n\nDelete them?\n(No = keep them for now; copying and updating go on)"},

    {"profile.title", "Profiles"},
    {"profile.new", "+ New Profile"},
    {"profile.wizard", "🧙 Wizard"},
    {"profile.save", "💾  Save"},
    {"profile.delete", "Delete"},
    {"profile.edit", "Edit"},
    {"profile.name", "Profile Name"},
    {"profile.source", "Source Folder"},
    {"profile.targets", "Backup Targets (multiple allowed)"},
    {"profile.add_local", "+ Local Target"},
    {"profile.add_ssh", "+ SSH Target"},
    {"profile.mode", "Sync Mode"},
    {"profile.conflict", "Conflict Resolution"},
    {"profile.saved", "✓ '{name}' saved!"},
    {"profile.deleted", "'{name}' deleted"},
    {"profile.new_title", "Create New Profile"},
    {"profile.edit_title", "Edit Profile: {name}"},
    {"profile.no_profiles", "No profiles. Click '+ New Profile' to create one."},
    {"profile.remote_selected", "✓ Remote path: {path}"},
    {"profile.export_empty", "There are no profiles to export."},
    {"profile.no_sync_yet", "Not synced yet"},
    {"profile.targets_short", "Targets"},
    {"profile.add_ftp", "+ FTP Target"},
    {"profile.add_s3", "+ S3 Target"},
    {"profile.add_rclone", "+ Rclone Target"},
    {"profile.add_webdav", "+ WebDAV Target"},
    {"profile.export_btn", "📤  Export Profiles"},
    {"profile.import_btn", "📥  Import Profiles"},
    {"profile.export_ok", "✓ {n} profile(s) exported"},
    {"profile.import_ok", "✓ {imported} imported, {skipped} skipped"},

    {"mode.one_way", "One-way (→)"},
    {"mode.two_way", "Two-way (↔)"},
    {"mode.mirror", "Mirror"},
    {"mode.update", "Update (no delete)"},
    {"mode.backup", "Versioned Backup"},
    {"mode.one_way_desc", "Apply only source changes to targets"},
    {"mode.mirror_desc", "Make targets identical to the source (including deletions)"},

    {"filter.title", "Filters"},
    {"filter.profile_select", "Profile to filter"},
    {"filter.preset", "Preset:"},
    {"filter.include_ext", "Include extensions (empty = all)"},
    {"filter.exclude_ext", "Exclude extensions"},
    {"filter.exclude_dirs", "Exclude folders"},
    {"filter.advanced", "Advanced Options"},
    {"filter.max_size", "Max file size:"},
    {"filter.max_days", "Modified within:"},
    {"filter.hidden", "Ignore hidden files/folders"},
    {"filter.save", "💾  Save Filters"},
    {"filter.saved", "✓ '{name}' filters saved!"},
    {"filter.preset_applied", "✓ Preset applied: {name}"},

    {"ssh.title", "SSH Connections"},
    {"ssh.new", "+ New"},
    {"ssh.save", "💾  Save"},
    {"ssh.test", "Test Connection"},
    {"ssh.browse", "📂  Connect & Browse"},
    {"ssh.connected", "✓ Connected! Browse remote directories."},
    {"ssh.name", "Connection Name"},
    {"ssh.host", "Host"},
    {"ssh.port", "Port"},
    {"ssh.username", "Username"},
    {"ssh.auth", "Authentication"},
    {"ssh.key_file", "Key File Path"},
    {"ssh.password", "Password"},
    {"ssh.advanced", "Advanced Options"},
    {"ssh.keepalive", "Keep-alive (60s)"},
    {"ssh.reconnect", "Auto reconnect"},
    {"ssh.hostkey", "Verify host key"},
    {"ssh.saved", "✓ '{name}' saved!"},
    {"ssh.testing", "Testing connection..."},
    {"ssh.connecting", "Connecting to server..."},
    {"ssh.new_folder", "+ New Folder"},
    {"ssh.refresh", "Refresh"},
    {"ssh.parent", "▲ Up"},
    {"ssh.remote_browser", "Remote Directory Browser"},
    {"ssh.go_root", "Go to root (/) directory"},
    {"ssh.no_connections", "No SSH connections. Click '+ New' to add one."},
    {"ssh.quick_test", "▶ Test"},
    {"ssh.connect_fail", "(Connection failed)"},
    {"ssh.folder_name_prompt", "Enter a folder name."},
    {"ssh.disconnected", "Server connection lost."},

    {"schedule.title", "Scheduler"},
    {"schedule.profile_select", "Profile to schedule"},
    {"schedule.auto", "Auto Sync"},
    {"schedule.interval", "Periodic"},
    {"schedule.fixed_time", "Fixed time"},
    {"schedule.realtime", "Real-time watch (on file change)"},
    {"schedule.manual", "Manual only"},
    {"schedule.conditions", "Run Conditions"},
    {"schedule.autostart", "Start automatically with the system"},
    {"schedule.tray", "Minimize to system tray"},
    {"schedule.battery", "Pause on battery power"},
    {"schedule.network", "Check network before running (SSH targets)"},
    {"schedule.save", "💾  Save Schedule"},
    {"schedule.saved", "✓ '{name}' schedule saved: {type}"},
    {"schedule.note", "※ Real-time watch applies to local sources only. SSH sources use periodic polling."},
    {"schedule.realtime_desc", "Immediately on file change"},
    {"schedule.manual_desc", "Manual runs only"},
    {"schedule.title_short", "Schedule"},
    {"schedule.next_run", "Next Run"},

    {"log.title", "Logs & History"},
    {"log.export", "Export"},
    {"log.clear", "Clear"},
    {"log.all", "All"},
    {"log.recent", "Recent Runs"},
    {"log.system", "System Log"},
    {"log.no_history", "No execution history."},
    {"log.total_exec", "Total Runs"},
    {"log.total_copied", "Total Copied"},
    {"log.total_bytes", "Total Transferred"},
    {"log.total_errors", "Total Errors"},
    {"log.analysis", "Run Analysis"},
    {"log.confirm_delete_history", "Delete this execution history? (all associated action logs will be deleted.)"},
    {"log.stat_total", "Runs"},
    {"log.stat_bytes", "Transferred"},

    // log page detail
    {"log.status.success", "Success"},
    {"log.status.partial", "Partly failed"},
    {"log.status.failed", "Failed"},
    {"log.status.cancelled", "Cancelled"},
    {"log.status.running", "Running"},
    {"log.status.interrupted", "Interrupted"},
    {"log.status.unknown", "Unknown"},
    {"log.all_profiles", "All profiles"},
    {"log.profile_filter", "Profile filter"},
    {"log.open_run", "Details"},
    {"log.delete_run", "Delete"},
    {"log.col.status", "Status"},
    {"log.col.profile", "Profile"},
    {"log.col.started", "Started"},
    {"log.col.result", "Result"},
    {"log.run_summary", "{copied} copied ({size})"},
    {"log.run_errors", "  |  {errors} errors"},
    {"log.detail.title", "Run details"},
    {"log.detail.counts", "Copied {copied} · Deleted {deleted} · Conflicts {conflicts} · Failed {failed}"},
    {"log.detail.loading", "Reading the run's actions..."},
    {"log.detail.empty", "No file actions were recorded for this run."},
    {"log.detail.missing", "This run record could not be found."},
    {"log.detail.failed", "Could not read the run's actions: {error}"},
    {"log.detail.target", "Target {n}"},
    {"log.detail_col.action", "Action"},
    {"log.detail_col.path", "Path"},
    {"log.detail_col.target", "Target"},
    {"log.detail_col.size", "Size"},
    {"log.detail_col.reason", "Reason"},
    {"log.kind.copy", "Copy"},
    {"log.kind.update", "Update"},
    {"log.kind.delete", "Delete"},
    {"log.kind.conflict", "Conflict"},
    {"log.kind.mkdir", "New folder"},
    {"log.action.done", "done"},
    {"log.action.failed", "failed"},
    {"log.action.skipped", "skipped"},
    {"log.action.pending", "pending"},
    {"log.action.in_progress", "in progress"},
    {"log.export_saved", "Log saved to {path}"},
    {"log.export_failed", "Could not save the log to {path} ({error})"},

    {"settings.title", "Settings"},
    {"settings.appearance", "Appearance"},
    {"settings.theme", "Theme:"},
    {"settings.language", "Language:"},
    {"settings.lang_notice", "※ Restart to fully apply"},
    {"settings.sync_defaults", "Sync Defaults"},
    {"settings.delete_policy", "Default delete policy:"},
    {"settings.compare_mode", "Compare mode:"},
    {"settings.concurrent", "Concurrent transfers:"},
    {"settings.bandwidth", "Bandwidth limit:"},
    {"settings.bw_unlimited", "MB/s (0 = unlimited)"},
    {"settings.checksum", "Verify integrity after transfer (checksum)"},
    {"settings.timestamp", "Preserve timestamps"},
    {"settings.version_mgmt", "Versioning (keep before overwrite/delete)"},
    {"settings.version_enabled", "Enable versioning"},
    {"settings.max_keep", "Keep up to:"},
    {"settings.max_size", "Max size:"},
    {"settings.delete_threshold", "Delete protection threshold:"},
    {"settings.threshold_pct", "% (warn when exceeded)"},
    {"settings.log_section", "Logs"},
    {"settings.log_level", "Log level:"},
    {"settings.log_keep", "Keep history:"},
    {"settings.days", "days"},
    {"settings.save", "💾  Save Settings"},
    {"settings.saved", "✓ Settings saved!"},
    {"settings.data_mgmt", "Data Management"},
    {"settings.export", "📤  Export Settings"},
    {"settings.import", "📥  Import Settings"},
    {"settings.privacy", "Privacy Policy"},
    {"settings.about", "Tarnwick v{ver}"},
    {"settings.about_desc", "File sync and backup for local folders, SSH servers and cloud storage"},
    {"settings.website", "Website ↗"},
    {"settings.theme.dark", "Dark"},
    {"settings.theme.light", "Light"},
    {"settings.theme.system", "System"},
    {"settings.del.trash", "Move to trash"},
    {"settings.del.never", "Never delete"},
    {"settings.del.hard", "Delete immediately"},
    {"settings.cmp.quick", "Quick (size+time)"},
    {"settings.cmp.safe", "Safe (checksum if needed)"},
    {"settings.cmp.precise", "Precise (full checksum)"},
    {"settings.mb", "MB"},
    {"settings.startup", "Start with Windows"},
    {"settings.start_minimized", "Start minimized to tray"},

    {"stats.files", "Files"},
    {"stats.copied", "Copied"},
    {"stats.deleted", "Deleted"},
    {"stats.errors", "Errors"},
    {"stats.speed", "Speed"},
    {"stats.elapsed", "Time"},
    {"stats.size", "Transferred"},

    {"common.cancel", "Cancel"},
    {"common.close", "Close"},
    {"common.confirm", "Confirm"},
    {"common.browse", "Browse"},
    {"common.refresh", "Refresh"},
    {"common.copied", "✓ Copied"},
    {"common.no_profiles", "(No profiles)"},
    {"common.select_profile", "Select a profile"},
    {"common.local", "Local"},
    {"common.ssh", "SSH"},
    {"common.active", "Active"},
    {"common.inactive", "Inactive"},
    {"common.find", "Find"},
    {"common.select_folder", "📂 Select Remote Folder"},
    {"common.create", "Create"},
    {"common.select_this_folder", "Select This Folder"},
    {"common.folder_name", "Folder name:"},
    {"common.loading", "Loading..."},
    {"common.error_prefix", "Error"},
    {"common.search", "Search"},

    {"error.no_host", "Enter a hostname."},
    {"error.no_username", "Enter a username."},
    {"error.no_name", "Enter a profile name."},
    {"error.no_source", "Select a source folder."},
    {"error.no_target", "Add at least one target with a path."},
    {"error.no_ssh", "No SSH connections. Add one in the SSH menu first."},
    {"error.no_profile", "Select a profile first."},

    {"donate.title", "Support Tarnwick"},
    {"donate.thanks", "Thank you for using Tarnwick!"},
    {"donate.message", "Your support helps keep development going."},
    {"donate.kakaopay", "KakaoPay"},
    {"donate.kakaobank", "KakaoBank"},
    {"donate.kakaopay_title", "Donate with KakaoPay"},
    {"donate.scan_qr", "Scan the QR code with your phone"},
    {"donate.kakaobank_title", "Donate by bank transfer"},
    {"donate.bank", "Bank:"},
    {"donate.account", "Account:"},
    {"donate.holder", "Holder:"},
    {"donate.copy_account", "📋  Copy Account Number"},
    {"donate.memo_tip", "💡 Adding 'Tarnwick' to the transfer memo is appreciated."},

    {"wizard.title", "Create a New Sync Job"},
    {"wizard.name_hint", "Enter a name for the sync job."},
    {"wizard.source_hint", "Select the source folder to sync."},
    {"wizard.select_mode", "Choose a sync mode."},
    {"wizard.select_conflict", "Choose how to resolve conflicts."},
    {"wizard.schedule_hint", "Automatic runs (can be changed later)"},
    {"wizard.step8_hint", "Review the settings and save."},
    {"wizard.name_example", "e.g. Project Backup"},
    {"wizard.target_hint", "Add the target folders to back up to."},
    {"wizard.step1", "Basic Info"},
    {"wizard.step2", "Source Folder"},
    {"wizard.step3", "Add Targets"},
    {"wizard.step4", "Sync Mode"},
    {"wizard.step5", "Delete & Conflict Policy"},
    {"wizard.step6", "Filters"},
    {"wizard.step7", "Schedule"},
    {"wizard.step8", "Review & Save"},
    {"wizard.count_unit", "items"},
    {"wizard.prev", "← Back"},
    {"wizard.next", "Next →"},
    {"wizard.cancel", "Cancel"},

    {"conflict.newer", "Keep Newer"},
    {"conflict.source", "Source Wins"},
    {"conflict.target", "Target Wins"},
    {"conflict.both", "Keep Both"},
    {"conflict.ask", "Manual"},
    {"conflict.both_modified", "Both files have been modified"},
    {"conflict.apply_all", "Apply to all conflicts"},

    {"help.dialog_title", "Tarnwick Help"},
    {"help.guide_title", "Tarnwick Guide"},
    {"help.title", "Help"},
    {"help.online", "🌐 Online Docs"},

    {"tray.open", "Open Tarnwick"},
    {"tray.quick_sync", "Quick Sync"},
    {"tray.quit", "Quit"},
    // tray
    {"tray.more", "More…"},
    {"tray.tooltip_idle", "Tarnwick"},
    {"tray.tooltip_running", "Tarnwick — Syncing: {detail}"},
    {"tray.tooltip_error", "Tarnwick — Error: {detail}"},
    // closing
    {"quit.running_question", "A sync is in progress. Quit?"},

    {"first_run.start", "Get Started  →"},

    {"preview.no_items", "No items found."},
    {"preview.analyzing", "Analyzing..."},
    {"preview.failed", "Analysis failed"},

    {"file.name", "Name"},
    {"file.size", "Size"},
    {"file.perm", "Permissions"},

    {"nav.sync", "Sync"},
    {"nav.profiles", "Profiles"},
    {"nav.filter", "Filters"},
    {"nav.schedule", "Scheduler"},
    {"nav.ssh", "SSH"},
    {"nav.log", "Log"},
    {"nav.settings", "Settings"},
    {"nav.badge_errors", "{n} errors"},
    {"page.pending", "This screen is not available yet. It comes in a later version."},

    {"update.section", "Updates"},
    {"update.check_on_startup", "Check for updates at startup"},
    {"update.check_btn", "🔍  Check for Updates"},
    {"update.download_btn", "⬇  Download & Install"},
    {"update.checking", "Checking..."},
    {"update.downloading", "Downloading..."},
    {"update.installed", "✓ Installer launched. App will close automatically."},
    {"update.no_update", "You are using the latest version."},
    {"update.check_failed", "Check failed"},
    {"update.new_version", "New version"},
    {"update.up_to_date", "✓ Up to date"},
    {"update.download_failed", "Download failed or SHA256 mismatch"},
    {"update.install_failed", "Failed to launch installer"},

    {"notify.sending", "Sending..."},
    {"notify.section", "Notifications"},
    {"notify.enabled", "Enable notifications"},
    {"notify.on_success", "On success"},
    {"notify.on_warning", "On warning (completed with errors)"},
    {"notify.on_failure", "On failure"},
    {"notify.email_section", "📧  E-mail Notifications"},
    {"notify.email_enabled", "Enable e-mail notifications"},
    {"notify.smtp_host", "SMTP server:"},
    {"notify.smtp_port", "Port:"},
    {"notify.use_tls", "Use TLS (STARTTLS)"},
    {"notify.username", "Account (e-mail):"},
    {"notify.password", "App password:"},
    {"notify.to_addrs", "Recipients (comma-separated):"},
    {"notify.test_email", "✉  Test E-mail"},
    {"notify.webhook_section", "🔗  Webhook Notifications (Slack·Discord)"},
    {"notify.webhook_enabled", "Enable webhook notifications"},
    {"notify.webhook_url", "Webhook URL:"},
    {"notify.webhook_type", "Webhook type:"},
    {"notify.test_webhook", "🔔  Test Webhook"},
    {"notify.test_ok", "✓ Test sent successfully!"},
    {"notify.test_fail", "✕ Send failed: {err}"},

    {"cloud.settings", "Connection Settings"},
    {"cloud.expand", "▼ Settings"},
    {"cloud.collapse", "▲ Collapse"},

    {"ftp.host", "Host:"},
    {"ftp.port", "Port:"},
    {"ftp.user", "Username:"},
    {"ftp.password", "Password:"},
    {"ftp.path", "Remote path:"},
    {"ftp.tls", "FTPS (explicit TLS)"},

    {"s3.bucket", "Bucket:"},
    {"s3.prefix", "Prefix:"},
    {"s3.region", "Region:"},
    {"s3.endpoint", "Endpoint URL (optional):"},
    {"s3.access_key", "Access key:"},
    {"s3.secret_key", "Secret key:"},

    {"rclone.remote", "Remote name:"},
    {"rclone.path", "Remote path:"},
    {"rclone.exe", "rclone executable path (optional):"},

    {"webdav.url", "WebDAV URL:"},
    {"webdav.user", "Username:"},
    {"webdav.password", "Password:"},
};

// clang-format on

// Sorted views of the tables, built once (function-local statics are
// initialised thread-safely).
class Index {
public:
    // Copies the table's entries and sorts the copy by key, so each lookup costs a binary search
    // while the source tables keep their readable interface order. The comparator orders keys byte
    // by byte, the same order the lookup below relies on; sorting with one order and searching
    // with another would make lower_bound miss keys that are present.
    explicit Index(std::span<const Entry> table) : rows_(table.begin(), table.end()) {
        std::sort(rows_.begin(), rows_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    }
    // lower_bound finds the first row whose key is not less than `key`, and the equality test
    // turns a near miss into nullopt. For example, "sync.tit" lands on "sync.title", the next key
    // in order; the two differ, so the result is empty rather than the neighbour's text.
    std::optional<std::string_view> find(std::string_view key) const {
        auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                                   [](const Entry& e, std::string_view k) { return e.key < k; });
        if (it == rows_.end() || it->key != key) return std::nullopt;
        return it->text;
    }

private:
    // Owns the sorted copies and never changes after construction, so any number of threads may
    // call find at once without a lock.
    std::vector<Entry> rows_;
};

// The Korean index serves both as a language of its own and as the fallback for every lookup, so
// nearly every process builds it on its first translated text. Concurrent first calls wait for
// that one construction, and the index then lives until the program exits.
const Index& korean_index() {
    static const Index index(KO);
    return index;
}
// Reached only when current_index sees "en", so a process that stays in Korean never copies or
// sorts the English table.
const Index& english_index() {
    static const Index index(EN);
    return index;
}

// Guarded by language_mutex.
std::mutex language_mutex;
// Korean until set_language is called. Any text is stored as given, including codes that have no
// table.
std::string current_language = "ko";

// The index of the current language, or none for a code without a table.
const Index* current_index() {
    // The code is copied under the lock and compared outside it, so the lock is held only for the
    // copy. A set_language racing with this call affects either this lookup or the next one, never
    // half of a string.
    std::string lang;
    {
        std::lock_guard lock(language_mutex);
        lang = current_language;
    }
    // Only the exact codes "ko" and "en" select a table: "EN" or "en-US" get null, just like "fr",
    // and lookup goes straight to the Korean fallback.
    if (lang == "ko") return &korean_index();
    if (lang == "en") return &english_index();
    return nullptr;
}

// Resolves in three tiers: the current language's text when present and non-empty, else the Korean
// text, else the key itself. With English chosen, "sync.stop" gives the English text, and a key
// present only in the Korean table gives Korean. "no.such.key" comes back unchanged, so a missing
// translation shows on screen as its key.
std::string lookup(std::string_view key) {
    if (const Index* index = current_index()) {
        // An empty text counts as missing, so a blank entry in the chosen language falls back
        // instead of showing nothing.
        if (auto text = index->find(key); text && !text->empty()) return std::string(*text);
    }
    // The fallback accepts a Korean text even when it is empty. When Korean is current, this
    // repeats the first search on the same index and finds the same row.
    if (auto text = korean_index().find(key)) return std::string(*text);
    return std::string(key);
}

// Walks the template once. It copies ordinary characters, turns "{{" and "}}" into single braces,
// and replaces each {name} with the value find_value returns for that name, where a null pointer
// means no value. A value is appended literally and never scanned again, so braces inside an
// argument come through as they are. With copied=12, "Done — {copied} files" gives "Done — 12
// files".
template <typename Find>
std::string fill(const std::string& text, Find find_value) {
    // Named fields only, with "{{" and "}}" standing for literal braces. Any
    // field that cannot be filled leaves the whole text as it was, so a
    // caller's missing argument shows as the raw template rather than a
    // half-filled sentence.
    std::string out;
    // Reserving the template's length covers the usual case; values longer than their field just
    // let the string grow.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            // Checked before a field is looked for, so "{{x}}" turns into "{x}": the doubled
            // opening brace gives one brace, x is copied, and the doubled closing brace gives one
            // brace.
            if (i + 1 < text.size() && text[i + 1] == '{') {
                out += '{';
                ++i;
                continue;
            }
            // A field ends at the first '}' after its opening brace. When there is none, as in "a
            // {b", the whole template is returned unchanged.
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string::npos) return text;
            // A view into `text`, which outlives the whole call, so the view stays valid while
            // find_value reads it.
            const std::string_view name(text.data() + i + 1, close - i - 1);
            // A field name starts with a letter or an underscore and continues with letters,
            // digits or underscores, so {n} and {_x1} are fields, while {}, {1} or {a b} make the
            // whole template come back unchanged. The characters are cast to unsigned char because
            // passing a negative value, such as a byte of multibyte UTF-8, to isalpha or isalnum
            // is undefined.
            const bool named = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                               std::all_of(name.begin(), name.end(), [](char ch) {
                                   return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
                               });
            if (!named) return text;
            // Looked up each time the field occurs, so a name used twice in one template is filled
            // twice with the same value.
            const std::string* value = find_value(name);
            if (value == nullptr) return text;
            out += *value;
            // Moves to the closing brace; the loop's own increment then steps past it.
            i = close;
        } else if (c == '}') {
            // A lone '}' outside a field, as in "a } b", is treated like a malformed field: the
            // template is returned as written.
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            return text;
        } else {
            out += c;
        }
    }
    // Reached only when every field was filled; any single failure earlier returns the original
    // template and discards what was built here.
    return out;
}

}  // namespace

// Hands out the raw tables in their written, unsorted order, not the sorted indexes. Any code
// other than "ko" or "en" gives an empty span.
std::span<const Entry> builtin_table(std::string_view lang) {
    if (lang == "ko") return KO;
    if (lang == "en") return EN;
    return {};
}

// Stores the code as given without checking it against the tables, so an unsupported code makes
// every lookup fall back to Korean. The change applies from the next t() call; text produced
// earlier is not redone.
void set_language(std::string_view lang) {
    std::lock_guard lock(language_mutex);
    current_language = std::string(lang);
}

// Returns a copy made under the lock, so the caller never reads the shared string while
// set_language may be changing it.
std::string get_language() {
    std::lock_guard lock(language_mutex);
    return current_language;
}

// Performs no substitution: the looked-up text is returned as is, so "{{" stays doubled and any
// {name} stays visible.
std::string t(std::string_view key) {
    return lookup(key);
}

// An empty list skips fill, so literal "{{" stays doubled just as in the one-argument form. With
// any argument, even one the template does not use, braces are unescaped and every field must be
// filled, or the raw template comes back.
std::string t(std::string_view key, std::initializer_list<Arg> args) {
    std::string text = lookup(key);
    if (args.size() == 0) return text;
    // Scans the whole list for each field. The returned pointer refers into the initializer list,
    // which lives until t returns, after fill has finished with it. With {"n", "1"} and {"n",
    // "2"}, "{n}" becomes "2".
    return fill(text, [&](std::string_view name) -> const std::string* {
        // The last argument of a repeated name wins, as with a map built from them.
        const std::string* found = nullptr;
        for (const Arg& arg : args) {
            if (arg.name == name) found = &arg.value;
        }
        return found;
    });
}

// Same flow as the list form but with a keyed container: each field costs one find, and a name
// maps to a single value. An empty container returns the raw text without unescaping braces.
std::string t(std::string_view key, const Args& args) {
    std::string text = lookup(key);
    if (args.empty()) return text;
    return fill(text, [&](std::string_view name) -> const std::string* {
        auto it = args.find(name);
        return it == args.end() ? nullptr : &it->second;
    });
}

}  // namespace tw::i18n
