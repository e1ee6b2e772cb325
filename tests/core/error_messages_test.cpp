/*
 * Checks the text users and logs see for a failure. translate_error looks for known patterns in
 * the technical text, ignoring case, and the earliest matching row wins; unmatched text, including
 * the empty string, comes back unchanged. format_error_for_log puts the context in brackets, then
 * the message, then a dash and the technical text. UserError keeps a user message and the
 * technical text side by side.
 */
#include "core/error_messages.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "utils/errors.h"

namespace tw {
namespace {

// What the user reads, written out here rather than taken from the table, so
// that a reworded, swapped or reordered row shows.
const std::string kPermission = "파일/폴더에 접근할 권한이 없습니다. 서버 권한을 확인하세요.";
// Also checked against UserError's one-argument form below.
const std::string kTimedOut = "서버 연결 시간이 초과되었습니다. 네트워크 상태를 확인하세요.";
// Expected from both format_error_for_log and format_error_for_ui for the same IoError.
const std::string kNoSpace = "디스크 공간이 부족합니다. 여유 공간을 확보하세요.";

TEST(ErrorMessagesTest, TranslateFindsTheFirstMatchingRow) {
    // The second and third rows differ from the first only in letter case and still give
    // kPermission, so matching must ignore case.
    const std::pair<std::string, std::string> cases[] = {
        {"[Errno 13] Permission denied: '/srv/a.txt'", kPermission},
        {"PERMISSION DENIED", kPermission},
        {"remote: pErMiSsIoN dEnIeD", kPermission},
        {"[Errno 111] CONNECTION REFUSED", "서버가 연결을 거부했습니다. 호스트와 포트를 확인하세요."},
        {"[WinError 5] Access is denied", "접근이 거부되었습니다. 관리자 권한이 필요할 수 있습니다."},
        {"크기 불일치: 예상 10, 실제 5", "전송된 파일 크기가 원본과 다릅니다. 전송 중 오류가 발생했을 수 있습니다."},
        {"삭제 차단", "대량 삭제가 감지되어 안전을 위해 차단되었습니다."},
        {"socket timeout", "전송 시간이 초과되었습니다. 네트워크 속도를 확인하세요."},
        // Earlier rows win when several patterns occur.
        {"Authentication failed; Permission denied (publickey)", "SSH 인증에 실패했습니다. 비밀번호/키 파일을 확인하세요."},
        {"[WinError 32] The process cannot access the file because it is being used by another process", "다른 프로그램이 이 파일을 사용 중입니다. 잠시 후 다시 시도하세요."},
        {"Timeout after 체크섬 불일치", "파일 무결성 검증에 실패했습니다. 파일이 손상되었을 수 있습니다."},
        {"File not found: No such file or directory", "파일 또는 폴더를 찾을 수 없습니다. 경로를 확인하세요."},
        // Nothing matches: the text comes back unchanged.
        {"[Errno 5] Input/output error", "[Errno 5] Input/output error"},
        {"", ""},
    };
    for (const auto& [technical, expected] : cases) {
        // Streaming the input names the failing row in the test output.
        EXPECT_EQ(translate_error(technical), expected) << technical;
    }
}

TEST(ErrorMessagesTest, LogLineJoinsContextMessageAndTechnicalText) {
    struct Case {
        const char* technical;
        const char* context;
        const char* expected;
    };
    // The last two rows show that unmatched text gets no dash or repeat, and an empty context
    // drops the brackets.
    const Case cases[] = {
        {"크기 불일치: 예상 10, 실제 5", "ctx",
         "[ctx] 전송된 파일 크기가 원본과 다릅니다. 전송 중 오류가 발생했을 수 있습니다. — 크기 불일치: 예상 10, 실제 5"},
        {"Socket is closed", "", "네트워크 연결이 끊어졌습니다. — Socket is closed"},
        {"odd failure", "docs/a.txt", "[docs/a.txt] odd failure"},
        {"odd failure", "", "odd failure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_error_for_log(c.technical, c.context), c.expected) << c.technical;
    }

    // An exception object goes through the same translation as its message text.
    const IoError io("[Errno 28] No space left on device: '/dst/a.bin'");
    EXPECT_EQ(format_error_for_log(io, "a.bin"),
              "[a.bin] 디스크 공간이 부족합니다. 여유 공간을 확보하세요. — [Errno 28] No space left on device: '/dst/a.bin'");
    // The dialog gets a pair: the translated message first, the untouched technical text second.
    EXPECT_EQ(format_error_for_ui(io),
              std::make_pair(kNoSpace, std::string("[Errno 28] No space left on device: '/dst/a.bin'")));
}

TEST(ErrorMessagesTest, UserErrorCarriesBothTexts) {
    // With one argument the message comes from translating the technical text, and what() returns
    // that message.
    const UserError translated("Connection timed out");
    EXPECT_EQ(translated.user_message(), kTimedOut);
    EXPECT_EQ(std::string(translated.what()), kTimedOut);
    EXPECT_EQ(translated.technical(), "Connection timed out");
    EXPECT_EQ(translated.full(), kTimedOut + "\n(상세: Connection timed out)");

    // A message given explicitly is used as is, with no lookup.
    const UserError own("exit status 23", std::string("rclone 전송 실패"));
    EXPECT_EQ(std::string(own.what()), "rclone 전송 실패");
    EXPECT_EQ(own.full(), "rclone 전송 실패\n(상세: exit status 23)");
    // The log and the dialog show the technical text, not the message twice.
    EXPECT_EQ(format_error_for_log(own, "x"), "[x] rclone 전송 실패 — exit status 23");
    EXPECT_EQ(format_error_for_ui(own), std::make_pair(std::string("rclone 전송 실패"), std::string("exit status 23")));

    // Nothing to explain: the full text is not doubled.
    const UserError plain("odd failure", std::string());
    // The empty message falls back to the technical text, so full() has no detail line.
    EXPECT_EQ(plain.user_message(), "odd failure");
    EXPECT_EQ(plain.full(), "odd failure");
    EXPECT_EQ(format_error_for_log(plain), "odd failure");
}

}  // namespace
}  // namespace tw
