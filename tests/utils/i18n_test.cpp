/*
 * Tests the translation lookup `t`, the built-in per-language tables and the language switch.
 * Three local helpers support the checks: `as_map` indexes a table and exposes duplicate keys,
 * `placeholder_names` lists the `{name}` fields in a text, and `has_hangul` spots Korean in a
 * text. Checks on the raw tables run before checks on what `t` returns under each language. `t`
 * returns a missing key as itself and fills its arguments, so the filling rules can be tested
 * without table entries. Every test depends on the fixture putting the language back to Korean
 * afterwards.
 */
#include "utils/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace tw::i18n {
namespace {

// Every test leaves the process in Korean, whatever it switched to.
class I18n : public ::testing::Test {
protected:
    // Tests such as FillsNamedPlaceholders expect Korean text without calling set_language first,
    // so a switch left over from an earlier test would break them.
    void TearDown() override { set_language("ko"); }
};

// emplace keeps the first entry for a repeated key, so a map smaller than its table means some key
// is listed twice. The map holds views, so whatever the entries refer to must outlive it.
std::map<std::string_view, std::string_view> as_map(std::span<const Entry> table) {
    std::map<std::string_view, std::string_view> out;
    for (const Entry& e : table) out.emplace(e.key, e.text);
    return out;
}

// The names between braces, sorted, repeats kept.
std::vector<std::string> placeholder_names(std::string_view text) {
    // The pattern takes one brace, then any run of non-brace characters, then the closing brace.
    // Group 1 is the name: "{type}" gives "type", "{}" gives an empty name, and "{{name}}" yields
    // "name" once from the inner pair. It is compiled once, as a static.
    static const std::regex field(R"(\{([^{}]*)\})");
    std::vector<std::string> names;
    // sregex_iterator walks std::string iterators, so the view is copied into a named string that
    // outlives the iterators.
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), field); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1].str());
    }
    // Sorting lets the two languages place fields in different orders. Repeats are kept, so a
    // field used twice in one language must appear twice in the other.
    std::sort(names.begin(), names.end());
    return names;
}

// The lead byte alone sets the sequence length, and continuation bytes are not checked. For
// example, "준" is EC A4 80: 0xEC gives len 3 and cp 0xC, then 0x324, then 0xC900, which falls
// within the syllable range.
bool has_hangul(std::string_view text) {
    // Hangul syllables (U+AC00..U+D7A3) and jamo (U+1100..U+11FF,
    // U+3130..U+318F), decoded from UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        std::size_t len = 1;
        // Any lead byte from 0xF0 upwards is taken as four bytes. A stray continuation byte
        // (0x80..0xBF) falls through with len 1, and its value is below every Hangul range.
        if (c >= 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            len = 2;
            cp = c & 0x1F;
        }
        // The i + k bound stops a truncated sequence at the end of the text. It is then judged on
        // the partial code point it built.
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if ((cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x3130 && cp <= 0x318F)) {
            return true;
        }
        // i may step past the end after a truncated sequence, and the loop condition then ends the
        // scan.
        i += len;
    }
    return false;
}

// The helper is checked first because the English-text checks below trust it to catch Korean.
TEST_F(I18n, HasHangulReadsUtf8) {
    EXPECT_TRUE(has_hangul("준비"));
    EXPECT_TRUE(has_hangul("Ready 개"));
    // U+3131 lies in the compatibility jamo range 3130..318F.
    EXPECT_TRUE(has_hangul("\u3131"));  // a lone jamo
    // The arrows, dash, check mark and the four-byte emoji all decode outside every Hangul range.
    EXPECT_FALSE(has_hangul("▶  Start Sync — ✓ 📁"));
    EXPECT_FALSE(has_hangul(""));
}

// A person who chose English reads every text in English, and Korean has a
// text for every key either language knows.
TEST_F(I18n, EveryKeyHasBothLanguages) {
    // A language with no built-in table gets an empty span rather than some other table.
    const auto ko_table = builtin_table("ko");
    const auto en_table = builtin_table("en");
    EXPECT_TRUE(builtin_table("fr").empty());

    const auto ko = as_map(ko_table);
    const auto en = as_map(en_table);
    // Duplicates collapse in as_map, so a size mismatch catches a key listed twice.
    EXPECT_EQ(ko.size(), ko_table.size()) << "a Korean key is listed twice";
    EXPECT_EQ(en.size(), en_table.size()) << "an English key is listed twice";

    // A key is two or three dot-separated parts of lowercase letters, digits and underscores.
    // "sync.start" matches; "Sync.Start" and "a.b.c.d" do not.
    static const std::regex key_shape(R"([a-z_0-9]+(\.[a-z_0-9]+){1,2})");
    for (const auto& [key, text] : ko) {
        EXPECT_TRUE(std::regex_match(std::string(key), key_shape)) << key;
        EXPECT_FALSE(text.empty()) << "no Korean text for " << key;
        EXPECT_TRUE(en.contains(key)) << "no English text for " << key << ": " << text;
    }
    for (const auto& [key, text] : en) {
        EXPECT_TRUE(ko.contains(key)) << "no Korean text for " << key << ": " << text;
        EXPECT_FALSE(text.empty()) << "empty English text for " << key;
        EXPECT_FALSE(has_hangul(text)) << "Korean in the English text of " << key << ": " << text;
    }

    // What the lookup gives, not only what the tables hold.
    set_language("en");
    // This catches keys for which the English lookup still falls back to Korean, even when the
    // English table holds them.
    for (const auto& [key, text] : ko) {
        EXPECT_FALSE(has_hangul(t(key))) << key << " shows " << t(key);
    }
}

// ko.at throws std::out_of_range for an English key missing from Korean, and the throw fails the
// test.
TEST_F(I18n, BothLanguagesUseTheSamePlaceholders) {
    const auto ko = as_map(builtin_table("ko"));
    int with_placeholders = 0;
    for (const Entry& e : builtin_table("en")) {
        const auto names = placeholder_names(ko.at(e.key));
        EXPECT_EQ(placeholder_names(e.text), names) << e.key;
        if (!names.empty()) ++with_placeholders;
    }
    // Guards the loop above against a pattern that silently matches nothing.
    EXPECT_GE(with_placeholders, 15);
}

// These pin exact wording, including leading symbols and double spaces, so an edit to any of these
// texts must change both the table and this list.
TEST_F(I18n, TellingTexts) {
    struct Case {
        const char* key;
        const char* ko;
        const char* en;
    };
    const Case cases[] = {
        {"app.title", "Tarnwick — 파일 동기화", "Tarnwick — File Sync"},
        {"app.ready", "준비", "Ready"},
        {"sync.processing", "처리 중: {file}", "Processing: {file}"},
        {"sync.changes_found", "변경사항 {n}개 감지", "{n} changes detected"},
        {"sync.target_done", "✓ 완료 — {copied}개 ({size})", "✓ Done — {copied} files ({size})"},
        {"sync.target_error", "⚠ 오류 {errors}건 — {copied}개 복사 ({size})", "⚠ {errors} errors — {copied} copied ({size})"},
        {"profile.saved", "✓ '{name}' 저장 완료!", "✓ '{name}' saved!"},
        {"profile.deleted", "'{name}' 삭제됨", "'{name}' deleted"},
        {"profile.edit_title", "프로필 편집: {name}", "Edit Profile: {name}"},
        {"profile.no_profiles", "프로필이 없습니다. '+ 새 프로필'을 눌러 만드세요.",
         "No profiles. Click '+ New Profile' to create one."},
        {"profile.remote_selected", "✓ 원격 경로 선택: {path}", "✓ Remote path: {path}"},
        {"profile.export_ok", "✓ {n}개 프로필 내보내기 완료", "✓ {n} profile(s) exported"},
        {"profile.import_ok", "✓ {imported}개 가져옴, {skipped}개 건너뜀", "✓ {imported} imported, {skipped} skipped"},
        {"profile.export_empty", "내보낼 프로필이 없습니다.", "There are no profiles to export."},
        {"filter.saved", "✓ '{name}' 필터 저장 완료!", "✓ '{name}' filters saved!"},
        {"filter.preset_applied", "✓ 프리셋 적용: {name}", "✓ Preset applied: {name}"},
        {"ssh.saved", "✓ '{name}' 저장 완료!", "✓ '{name}' saved!"},
        {"ssh.connected", "✓ 연결됨! 원격 디렉토리를 탐색하세요.", "✓ Connected! Browse remote directories."},
        {"ssh.no_connections", "SSH 연결이 없습니다. '+ 새 연결'로 추가하세요.",
         "No SSH connections. Click '+ New' to add one."},
        {"ssh.connect_fail", "(연결 실패)", "(Connection failed)"},
        {"ssh.disconnected", "서버 연결이 끊어졌습니다.", "Server connection lost."},
        {"schedule.saved", "✓ '{name}' 스케줄 저장: {type}", "✓ '{name}' schedule saved: {type}"},
        {"schedule.note", "※ 실시간 감시는 로컬 소스에만 적용됩니다. SSH 소스는 주기적 폴링으로 처리됩니다.",
         "※ Real-time watch applies to local sources only. SSH sources use periodic polling."},
        {"log.confirm_delete_history", "이 실행 이력을 삭제하시겠습니까? (연관된 모든 액션 기록이 삭제됩니다.)",
         "Delete this execution history? (all associated action logs will be deleted.)"},
        {"settings.lang_notice", "재시작 후 적용됩니다", "※ Restart to fully apply"},
        {"settings.saved", "✓ 설정 저장 완료!", "✓ Settings saved!"},
        {"settings.about", "Tarnwick v{ver}", "Tarnwick v{ver}"},
        {"error.no_host", "호스트를 입력하세요.", "Enter a hostname."},
        {"error.no_username", "사용자명을 입력하세요.", "Enter a username."},
        {"error.no_name", "프로필 이름을 입력하세요.", "Enter a profile name."},
        {"error.no_source", "소스 폴더를 선택하세요.", "Select a source folder."},
        {"error.no_target", "타겟을 최소 1개 추가하고 경로를 입력하세요.", "Add at least one target with a path."},
        {"error.no_ssh", "SSH 연결이 없습니다. 좌측 'SSH 연결' 메뉴에서 먼저 서버를 등록하세요.",
         "No SSH connections. Add one in the SSH menu first."},
        {"error.no_profile", "프로필을 먼저 선택하세요.", "Select a profile first."},
        {"update.up_to_date", "✓ 최신 버전", "✓ Up to date"},
        {"update.check_failed", "확인 실패", "Check failed"},
        {"update.download_failed", "다운로드 실패 또는 SHA256 불일치", "Download failed or SHA256 mismatch"},
        {"update.install_failed", "설치 파일 실행 실패", "Failed to launch installer"},
        {"update.installed", "✓ 설치 프로그램이 실행되었습니다. 앱이 종료됩니다.",
         "✓ Installer launched. App will close automatically."},
        {"notify.test_ok", "✓ 테스트 전송 성공!", "✓ Test sent successfully!"},
        {"notify.test_fail", "✕ 전송 실패: {err}", "✕ Send failed: {err}"},
        {"conflict.both_modified", "양쪽 모두 수정된 파일이 있습니다", "Both files have been modified"},
        {"preview.failed", "분석 실패", "Analysis failed"},
        {"preview.no_items", "해당 항목이 없습니다.", "No items found."},
        {"wizard.title", "새 동기화 작업 만들기", "Create a New Sync Job"},
        {"menu.sync", "▶  동기화", "▶  Sync"},
        {"sync.start", "▶  동기화 시작", "▶  Start Sync"},
        {"profile.save", "💾  저장", "💾  Save"},
        {"sync.no_profile",
         "프로필 관리에서 프로필을 먼저 만드세요.\n\n1.  좌측 '프로필 관리' 클릭\n2.  '+ 새 프로필' → 이름 입력\n"
         "3.  소스 폴더 선택 (원본)\n4.  '+ 로컬 타겟' 또는 '+ SSH 타겟' 추가\n5.  저장 후 여기서 동기화 시작",
         "Create a profile first.\n\n1.  Click 'Profiles' in the menu\n2.  Click '+ New Profile'\n"
         "3.  Select source folder\n4.  Add local or SSH target\n5.  Save and start sync here"},
    };
    // Switching before every lookup also shows that each switch takes effect at once.
    for (const Case& c : cases) {
        set_language("ko");
        EXPECT_EQ(t(c.key), c.ko) << c.key;
        set_language("en");
        EXPECT_EQ(t(c.key), c.en) << c.key;
    }
}

// "sync.in_progress" is absent from both tables. It comes back unchanged under every language,
// including "fr", which has no table. An empty key gives an empty text.
TEST_F(I18n, MissingKeyShowsItself) {
    for (const char* lang : {"ko", "en", "fr"}) {
        set_language(lang);
        EXPECT_EQ(t("sync.in_progress"), "sync.in_progress") << lang;
        EXPECT_EQ(t(""), "") << lang;
    }
}

// With no arguments, or an empty Args, the placeholders stay as literal text.
TEST_F(I18n, FillsNamedPlaceholders) {
    EXPECT_EQ(t("profile.saved"), "✓ '{name}' 저장 완료!");
    EXPECT_EQ(t("profile.saved", {{"name", "A"}}), "✓ 'A' 저장 완료!");
    EXPECT_EQ(t("profile.saved", {}), "✓ '{name}' 저장 완료!");
    EXPECT_EQ(t("profile.saved", Args{}), "✓ '{name}' 저장 완료!");
    EXPECT_EQ(t("profile.saved", Args{{"name", "B"}}), "✓ 'B' 저장 완료!");
    // Unused arguments are ignored.
    EXPECT_EQ(t("profile.deleted", {{"name", "A"}, {"n", 3}}), "'A' 삭제됨");
    // Two placeholders, one argument: nothing is filled.
    EXPECT_EQ(t("schedule.saved", {{"name", "A"}}), "✓ '{name}' 스케줄 저장: {type}");
    // Filling is all or nothing: it happens only once every field has a value.
    EXPECT_EQ(t("schedule.saved", {{"name", "A"}, {"type", "interval"}}), "✓ 'A' 스케줄 저장: interval");
    // Numbers, repeated use of the same text, values holding braces.
    EXPECT_EQ(t("sync.target_error", {{"errors", 2}, {"copied", 10u}, {"size", "1.5 MB"}}),
              "⚠ 오류 2건 — 10개 복사 (1.5 MB)");
    // A value containing braces is inserted as is and not scanned again.
    EXPECT_EQ(t("sync.processing", {{"file", "{name}.txt"}}), "처리 중: {name}.txt");

    set_language("en");
    EXPECT_EQ(t("profile.import_ok", {{"imported", 3}, {"skipped", 0}}), "✓ 3 imported, 0 skipped");
    // A negative number keeps its minus sign.
    EXPECT_EQ(t("sync.changes_found", {{"n", -1}}), "-1 changes detected");
}

// "{{" and "}}" become single braces. If a text holds any field the arguments cannot fill, the
// whole text comes back unchanged, escapes included. This covers a positional field, an unknown
// name, a format spec and an unmatched brace.
TEST_F(I18n, FillingRulesOnRawTexts) {
    // A missing key comes back as itself and is then filled like any text,
    // which lets these cases drive the filling rules directly.
    const std::pair<const char*, const char*> cases[] = {
        {"x {name} y", "x A y"},
        {"{name}{name}", "AA"},
        {"{{name}} {name}", "{name} A"},
        {"a }} b", "a } b"},
        {"{} {name}", "{} {name}"},      // positional
        {"{0} {name}", "{0} {name}"},    // positional
        {"{other} {name}", "{other} {name}"},
        {"{name:>5}", "{name:>5}"},
        {"open {name", "open {name"},
        {"stray } {name}", "stray } {name}"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(t(text, {{"name", "A"}}), expected) << text;
    }
}

// A language without a table is still reported by get_language as set, while every lookup gives
// the Korean text.
TEST_F(I18n, SwitchingLanguage) {
    set_language("en");
    EXPECT_EQ(get_language(), "en");
    EXPECT_EQ(t("sync.start"), "▶  Start Sync");

    set_language("fr");
    EXPECT_EQ(get_language(), "fr");
    const auto ko = as_map(builtin_table("ko"));
    for (const auto& [key, text] : ko) {
        EXPECT_EQ(t(key), text) << key;
    }

    set_language("ko");
    EXPECT_EQ(get_language(), "ko");
    EXPECT_EQ(t("sync.start"), "▶  동기화 시작");
}

// Readers may only ever see one of the two real texts. "xx" has no table, so it must read as
// Korean, and a torn or empty result counts as unexpected.
TEST_F(I18n, LookupsWhileAnotherThreadSwitches) {
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string text = t("app.ready");
                if (text != "준비" && text != "Ready") ++unexpected;
            }
        });
    }
    // The switches cycle through "en", "ko" and "xx", 2000 times in all.
    for (int i = 0; i < 2000; ++i) set_language(i % 3 == 0 ? "en" : (i % 3 == 1 ? "ko" : "xx"));
    stop = true;
    // Destroying a jthread joins it, so clearing waits for every reader to finish. That is why
    // stop must be set first, or the join would never return.
    readers.clear();
    EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace tw::i18n
