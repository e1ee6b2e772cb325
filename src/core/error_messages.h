#pragma once

// Turns the technical text of an error (the operating system's or a library's
// own message) into a Korean explanation for logs and dialogs. Everything here
// is stateless and thread-safe.

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "utils/errors.h"

namespace tw {

struct ErrorMapping {
    std::string_view pattern;
    std::string_view message;
};

// Searched top to bottom; the first pattern found in the text wins, so a more
// specific pattern must stay above a more general one that could also match.
inline constexpr std::array<ErrorMapping, 24> ERROR_MAP = {{
    {"Authentication failed", "SSH 인증에 실패했습니다. 비밀번호/키 파일을 확인하세요."},
    {"Connection refused", "서버가 연결을 거부했습니다. 호스트와 포트를 확인하세요."},
    {"Connection timed out", "서버 연결 시간이 초과되었습니다. 네트워크 상태를 확인하세요."},
    {"No route to host", "서버에 도달할 수 없습니다. 네트워크 연결을 확인하세요."},
    {"Name or service not known", "호스트 이름을 찾을 수 없습니다. 주소를 확인하세요."},
    {"Host key", "서버 호스트 키가 변경되었습니다. 보안 확인이 필요합니다."},
    {"SSH session not active", "SSH 연결이 끊어졌습니다. 재연결을 시도하세요."},
    {"Socket is closed", "네트워크 연결이 끊어졌습니다."},
    {"Permission denied", "파일/폴더에 접근할 권한이 없습니다. 서버 권한을 확인하세요."},
    {"Access is denied", "접근이 거부되었습니다. 관리자 권한이 필요할 수 있습니다."},
    {"Operation not permitted", "이 작업을 수행할 권한이 없습니다."},
    {"No such file or directory", "파일 또는 폴더를 찾을 수 없습니다. 경로를 확인하세요."},
    {"File not found", "파일을 찾을 수 없습니다."},
    {"No space left", "디스크 공간이 부족합니다. 여유 공간을 확보하세요."},
    {"Disk quota exceeded", "디스크 용량 할당량을 초과했습니다."},
    {"File name too long", "파일 이름이 너무 깁니다. 경로를 줄여보세요."},
    {"Read-only file system", "읽기 전용 파일 시스템입니다. 쓰기 가능한 위치를 선택하세요."},
    {"being used by another process", "다른 프로그램이 이 파일을 사용 중입니다. 잠시 후 다시 시도하세요."},
    {"WinError 32", "다른 프로그램이 파일을 잠그고 있습니다."},
    {"WinError 33", "파일이 잠겨 있습니다. 사용 중인 프로그램을 닫아주세요."},
    {"크기 불일치", "전송된 파일 크기가 원본과 다릅니다. 전송 중 오류가 발생했을 수 있습니다."},
    {"체크섬 불일치", "파일 무결성 검증에 실패했습니다. 파일이 손상되었을 수 있습니다."},
    {"Timeout", "전송 시간이 초과되었습니다. 네트워크 속도를 확인하세요."},
    {"삭제 차단", "대량 삭제가 감지되어 안전을 위해 차단되었습니다."},
}};

// Whether `pattern` occurs in `text`, ASCII letters compared without case.
// Other bytes (the Korean patterns' UTF-8) compare exactly.
bool contains_ignore_case(std::string_view text, std::string_view pattern) noexcept;

// The message of the first ERROR_MAP row whose pattern occurs in `technical`,
// else `technical` unchanged.
std::string translate_error(std::string_view technical);

// One log line: "[context] " when a context is given, then
// "{user message} — {technical}" when translation found a message, else the
// technical text alone.
std::string format_error_for_log(std::string_view technical, std::string_view context = {});
// The same for an exception: its what() text, or a UserError's technical text
// and own user message.
std::string format_error_for_log(const std::exception& error, std::string_view context = {});

// (user message, technical text) for a dialog that shows details on demand.
std::pair<std::string, std::string> format_error_for_ui(const std::exception& error);

// An error that already knows what to tell the user. what() is the user
// message, so a plain catch-and-show displays the friendly text; the technical
// text stays available for logs and the details view.
// Its kind, when given, is what the retry rules judge it by (as for a
// tw::Error); without one they read the technical text.
class UserError : public std::runtime_error {
public:
    // Without a message (or with an empty one) the user message is
    // translate_error(technical).
    explicit UserError(std::string technical, std::optional<std::string> user_message = {},
                       std::optional<ErrorKind> kind = {});
    // The technical text and kind of `cause`, with a message for people.
    UserError(const Error& cause, std::string user_message);

    const std::string& technical() const noexcept { return technical_; }
    const std::string& user_message() const noexcept { return user_message_; }
    std::optional<ErrorKind> kind() const noexcept { return kind_; }
    // "{user message}\n(상세: {technical})" when the two differ, else the
    // technical text.
    std::string full() const;

private:
    std::string technical_;
    std::string user_message_;
    std::optional<ErrorKind> kind_;
};

}  // namespace tw
