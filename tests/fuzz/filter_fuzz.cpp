// The filter rules a user writes, against the paths a scan meets.
// The input is lines: the first is the path tested, each further line one
// rule, its first character saying which ("r" an expression, "f" an excluded
// folder, "e" an excluded extension, "i" an included extension). Selector
// bits: 1 the path is a folder, 2 hidden entries are excluded, 4 the rules are
// also taken through their saved form and back.

#include <string>

#include "fuzz_support.h"
#include "models/filter_rule.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    const fuzz::Input in = fuzz::split_selector(data, size);
    const std::vector<std::string_view> lines = fuzz::pieces(in.rest, '\n');
    const std::string path(lines.front());
    const bool is_directory = (in.selector & 1) != 0;

    FilterRules rules;
    rules.exclude_hidden = (in.selector & 2) != 0;
    for (std::size_t i = 1; i < lines.size() && i <= 8; ++i) {
        if (lines[i].empty()) {
            continue;
        }
        const std::string value(lines[i].substr(1));
        switch (lines[i].front()) {
        case 'r': rules.regex_patterns.push_back(value); break;
        case 'f': rules.exclude_folders.push_back(value); break;
        case 'e': rules.exclude_extensions.push_back(value); break;
        case 'i': rules.include_extensions.push_back(value); break;
        default: break;
        }
    }
    if ((in.selector & 4) != 0) {
        const FilterRules again = FilterRules::from_dict(rules.to_dict());
        TW_FUZZ_CHECK(again == rules);
        rules = again;
    }

    const bool by_path = rules.should_include_path(path, is_directory);
    const FileInfo file("/root/" + path, path, 10, 1.7e9, is_directory, false);
    const bool full = rules.should_include(file, 1.7e9);
    // The full test only adds conditions to the path test.
    TW_FUZZ_CHECK(!full || by_path);
    // Compiled once, the rules answer the same the second time.
    TW_FUZZ_CHECK(rules.should_include_path(path, is_directory) == by_path);
    return 0;
}
