#pragma once

// The built-in text catalogue of the desktop interface: every text that changes
// with the language is looked up here by a dotted key (`sync.start`,
// `settings.theme.dark`). Two tables are compiled in, Korean ("ko", the default
// and the fallback) and English ("en"); nothing is loaded from files.
//
// Thread-safety: all functions may be called from any thread. The current
// language is one process-wide value; the tables never change.

#include <concepts>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tw::i18n {

// One row of a built-in table. Texts may hold named placeholders ({name},
// {n}, …) and line breaks.
struct Entry {
    std::string_view key;
    std::string_view text;
};

// One named argument for t(). Numbers are written in decimal.
struct Arg {
    Arg(std::string_view arg_name, std::string arg_value) : name(arg_name), value(std::move(arg_value)) {}
    template <std::integral T>
    Arg(std::string_view arg_name, T arg_value) : name(arg_name), value(std::to_string(arg_value)) {}

    std::string_view name;
    std::string value;
};

using Args = std::map<std::string, std::string, std::less<>>;

// The compiled-in table of a language code, in no particular order; empty for
// a code without a table.
std::span<const Entry> builtin_table(std::string_view lang);

// Any code is accepted: a code without a table ("fr") makes every lookup show
// the Korean text, and get_language() reports the code as given.
void set_language(std::string_view lang);
// "ko" until set_language is first called.
std::string get_language();

// The text of `key` in the current language; the Korean text when the current
// language has none or an empty one; the key itself when Korean has none
// either. Braces come back as they stand.
std::string t(std::string_view key);
// As above, then each {name} is replaced by the argument of that name. When
// the text names a placeholder without an argument, or holds a positional or
// malformed one, it comes back unfilled. No arguments at all means no filling.
std::string t(std::string_view key, std::initializer_list<Arg> args);
std::string t(std::string_view key, const Args& args);

}  // namespace tw::i18n
