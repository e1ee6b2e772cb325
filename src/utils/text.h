#pragma once

// Small text helpers shared by the parsers of tool output and settings.

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

namespace tw {

// `text` without the ASCII blanks (space, tab, line feed, vertical tab, form
// feed, carriage return) at either end: what a tool prints and what a user
// types into a settings file both come with stray line ends and indentation.
inline std::string_view trim_blanks(std::string_view text) noexcept {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The whole of `text` as a finite number in the C locale's form ("1.5",
// "-2e3"), whatever the user's locale; nothing when anything else is in it
// (blanks included), or for an infinity or NaN.
inline std::optional<double> parse_double(std::string_view text) noexcept {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace tw
