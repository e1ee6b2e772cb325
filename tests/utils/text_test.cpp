/*
 * Tests two text helpers. trim_blanks drops only ASCII whitespace at the ends. parse_double
 * accepts a string only if the whole of it is one finite number.
 */
#include "utils/text.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::string_view_literals;

// Only the six ASCII blanks count. Blanks inside the text, NUL bytes and the UTF-8 no-break space
// are all kept.
TEST(Text, TrimBlanksDropsAsciiBlanksAtBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"abc", "abc"},
        {"  key = value \r\n", "key = value"},
        {"\tx\ty\t", "x\ty"},
        // A NUL or a non-ASCII byte is content, not a blank.
        {"\0 a \0"sv, "\0 a \0"sv},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {"\n\n첫 줄\n둘째 줄\n", "첫 줄\n둘째 줄"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(trim_blanks(text), expected) << '"' << text << '"';
    }
}

// Any surrounding whitespace, a comma decimal, hex, trailing characters, inf, nan or an
// overflowing value such as 1e999 gives nullopt.
TEST(Text, ParseDoubleTakesOnlyAWholeFiniteNumber) {
    const std::pair<std::string_view, std::optional<double>> cases[] = {
        {"0", 0.0},
        {"1.5", 1.5},
        {"-2e3", -2000.0},
        {"1600000000.25", 1600000000.25},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\n", std::nullopt},
        {"1,5", std::nullopt},
        {"0x10", std::nullopt},
        {"12abc", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_double(text), expected) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace tw
