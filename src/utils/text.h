#pragma once

// Small text helpers shared by the parsers of tool output and settings.

#include <string_view>

namespace tw {

// `text` without the blanks (space, tab, carriage return, line feed) at
// either end.
inline std::string_view trim_blanks(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace tw
