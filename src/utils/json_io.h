#pragma once

// Reading and writing the JSON files of the data folder.
//
// File names on Linux are bytes, not text, so a path in a profile need not be
// valid UTF-8. JSON can only carry Unicode text; nlohmann's dump throws on
// such a string and its "replace" mode would silently change the name. Here
// every byte that is not part of valid UTF-8 is written as the escape
// \udc80..\udcff (a lone low surrogate: the convention Python's
// "surrogateescape" uses, so other tools can read the files back the same
// way), and reading turns exactly those escapes back into the original bytes.
// Valid UTF-8, Korean included, is written as itself.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw {

using ordered_json = nlohmann::ordered_json;

// Two-space indentation, non-ASCII written as itself, keys in insertion order,
// invalid UTF-8 bytes escaped losslessly. Never throws for string content.
std::string dump_json(const ordered_json& value, int indent = 2);

// Throws nlohmann::json::parse_error on malformed input.
ordered_json parse_json(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tw
