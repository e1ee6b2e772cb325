#include "core/error_messages.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "utils/errors.h"

namespace tw {
namespace {

// The message of ERROR_MAP row `row` (1-based, as the table reads).
std::string row(std::size_t row) { return std::string(ERROR_MAP.at(row - 1).message); }

TEST(ErrorMessagesTest, TranslateFindsTheFirstMatchingRow) {
    const std::pair<std::string, std::string> cases[] = {
        {"[Errno 13] Permission denied: '/srv/a.txt'", row(9)},
        {"PERMISSION DENIED", row(9)},
        {"remote: pErMiSsIoN dEnIeD", row(9)},
        {"[Errno 111] CONNECTION REFUSED", row(2)},
        {"[WinError 5] Access is denied", row(10)},
        {"크기 불일치: 예상 10, 실제 5", row(21)},
        {"삭제 차단", row(24)},
        {"socket timeout", row(23)},
        // Earlier rows win when several patterns occur.
        {"Authentication failed; Permission denied (publickey)", row(1)},
        {"[WinError 32] The process cannot access the file because it is being used by another process", row(18)},
        {"Timeout after 체크섬 불일치", row(22)},
        {"File not found: No such file or directory", row(12)},
        // Nothing matches: the text comes back unchanged.
        {"[Errno 5] Input/output error", "[Errno 5] Input/output error"},
        {"", ""},
    };
    for (const auto& [technical, expected] : cases) {
        EXPECT_EQ(translate_error(technical), expected) << technical;
    }
}

TEST(ErrorMessagesTest, LogLineJoinsContextMessageAndTechnicalText) {
    struct Case {
        const char* technical;
        const char* context;
        const char* expected;
    };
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

    const IoError io("[Errno 28] No space left on device: '/dst/a.bin'");
    EXPECT_EQ(format_error_for_log(io, "a.bin"),
              "[a.bin] 디스크 공간이 부족합니다. 여유 공간을 확보하세요. — [Errno 28] No space left on device: '/dst/a.bin'");
    EXPECT_EQ(format_error_for_ui(io),
              std::make_pair(row(14), std::string("[Errno 28] No space left on device: '/dst/a.bin'")));
}

TEST(ErrorMessagesTest, UserErrorCarriesBothTexts) {
    const UserError translated("Connection timed out");
    EXPECT_EQ(translated.user_message(), row(3));
    EXPECT_EQ(std::string(translated.what()), row(3));
    EXPECT_EQ(translated.technical(), "Connection timed out");
    EXPECT_EQ(translated.full(), row(3) + "\n(상세: Connection timed out)");

    const UserError own("exit status 23", std::string("rclone 전송 실패"));
    EXPECT_EQ(std::string(own.what()), "rclone 전송 실패");
    EXPECT_EQ(own.full(), "rclone 전송 실패\n(상세: exit status 23)");
    // The log and the dialog show the technical text, not the message twice.
    EXPECT_EQ(format_error_for_log(own, "x"), "[x] rclone 전송 실패 — exit status 23");
    EXPECT_EQ(format_error_for_ui(own), std::make_pair(std::string("rclone 전송 실패"), std::string("exit status 23")));

    // Nothing to explain: the full text is not doubled.
    const UserError plain("odd failure", std::string());
    EXPECT_EQ(plain.user_message(), "odd failure");
    EXPECT_EQ(plain.full(), "odd failure");
    EXPECT_EQ(format_error_for_log(plain), "odd failure");
}

}  // namespace
}  // namespace tw
