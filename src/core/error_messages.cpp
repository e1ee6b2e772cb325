/*
 * Turns technical error text into user-facing messages by a case-insensitive substring search over
 * ERROR_MAP, and formats errors for the log and the UI. A UserError already carries both texts and
 * is used as it is; for any other exception, what() is translated. A UserError stores its friendly
 * text as what() and keeps the technical text for full().
 */
#include "core/error_messages.h"

#include <algorithm>

namespace tw {
namespace {

// Only ASCII A–Z is folded; other bytes, including those of UTF-8 multibyte characters, must match
// exactly.
char fold_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A UserError's what() is already the friendly text; the rules and the logs
// want what actually went wrong.
std::pair<std::string, std::string> describe(const std::exception& error) {
    if (const auto* user = dynamic_cast<const UserError*>(&error)) {
        return {user->user_message(), user->technical()};
    }
    std::string technical = error.what();
    return {translate_error(technical), std::move(technical)};
}

std::string log_line(std::string_view user, std::string_view technical, std::string_view context) {
    std::string line;
    if (!context.empty()) {
        line.append("[").append(context).append("] ");
    }
    // When no pattern matched, translate_error returns the technical text unchanged, and the equal
    // texts are written only once.
    if (user != technical) {
        line.append(user).append(" — ");
    }
    line.append(technical);
    return line;
}

std::string pick_user_message(const std::string& technical, std::optional<std::string>& user_message) {
    // An empty user message counts as absent and falls back to translation.
    if (user_message && !user_message->empty()) {
        return std::move(*user_message);
    }
    return translate_error(technical);
}

}  // namespace

bool contains_ignore_case(std::string_view text, std::string_view pattern) noexcept {
    const auto found = std::search(text.begin(), text.end(), pattern.begin(), pattern.end(),
                                   [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
    // When the text is empty, std::search returns end even for an empty pattern, so the second
    // test is what makes an empty pattern always match.
    return found != text.end() || pattern.empty();
}

std::string translate_error(std::string_view technical) {
    // The first pattern that matches, in ERROR_MAP order, wins; an earlier, broader pattern hides
    // later ones.
    for (const auto& [pattern, message] : ERROR_MAP) {
        if (contains_ignore_case(technical, pattern)) {
            return std::string(message);
        }
    }
    return std::string(technical);
}

std::string format_error_for_log(std::string_view technical, std::string_view context) {
    return log_line(translate_error(technical), technical, context);
}

std::string format_error_for_log(const std::exception& error, std::string_view context) {
    const auto [user, technical] = describe(error);
    return log_line(user, technical, context);
}

std::pair<std::string, std::string> format_error_for_ui(const std::exception& error) { return describe(error); }

// The base is built first, so pick_user_message reads technical before the member initialiser
// moves it away.
UserError::UserError(std::string technical, std::optional<std::string> user_message, std::optional<ErrorKind> kind)
    : std::runtime_error(pick_user_message(technical, user_message)),
      technical_(std::move(technical)),
      user_message_(what()),
      kind_(kind) {}

// Keeps the cause's kind and uses its what() as the technical text.
UserError::UserError(const Error& cause, std::string user_message)
    : UserError(cause.what(), std::move(user_message), cause.kind()) {}

std::string UserError::full() const {
    // When the two texts are the same, the detail line is left out rather than repeating the
    // message.
    if (user_message_ == technical_) {
        return technical_;
    }
    return user_message_ + "\n(상세: " + technical_ + ")";
}

}  // namespace tw
