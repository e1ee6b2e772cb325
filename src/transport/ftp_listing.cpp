/*
 * Turns FTP listing text into entries, server timestamps into epoch seconds and transport paths
 * into server paths, all as pure functions of their arguments. parse_listing cuts the text at each
 * "\n" and hands every line to the MLSD or the LIST line parser, keeping only the entries they
 * accept. Times are worked out from the calendar fields alone, so the process's time zone never
 * enters.
 */
#include "transport/ftp_listing.h"

#include <algorithm>
#include <charconv>

namespace tw {

namespace {

// Only blank and tab count as separators; line ends are stripped before this is used.
bool is_space(char c) noexcept { return c == ' ' || c == '\t'; }

// Accepts ASCII digits only; callers pass fixed-width pieces of at most four digits, so the value
// stays well inside an int.
std::optional<int> digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Any text that is not wholly a non-negative decimal gives 0 ("12k", "-5", an overflowing number),
// so a bad size reads as zero instead of dropping the entry.
std::int64_t to_int64(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
        return 0;
    }
    return value;
}

bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Expects month in 1..12; parse_ftp_time checks that range first, and its short-circuit keeps this
// call from indexing out of bounds.
int days_in_month(int year, int month) noexcept {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), without
// going through the process's time zone.
std::int64_t days_from_civil(int y, int m, int d) noexcept {
    // January and February count as months 13 and 14 of the year before, so a leap day falls last.
    // Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097+135080-719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Day of the year counted from 1 March.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

// Reads only the first 14 characters, so a fraction such as ".5" is ignored: "20240601120000.5"
// gives 19875 days * 86400 + 43200 = 1717243200.
double parse_ftp_time(std::string_view text) {
    if (text.size() < 14) {
        return 0.0;
    }
    const auto year = digits(text.substr(0, 4));
    const auto month = digits(text.substr(4, 2));
    const auto day = digits(text.substr(6, 2));
    const auto hour = digits(text.substr(8, 2));
    const auto minute = digits(text.substr(10, 2));
    const auto second = digits(text.substr(12, 2));
    if (!year || !month || !day || !hour || !minute || !second) {
        return 0.0;
    }
    // Rejects dates that do not exist, e.g. 30 February, hour 24 or second 60.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return 0.0;
    }
    const std::int64_t days = days_from_civil(*year, *month, *day);
    return static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second);
}

// Line ends and trailing blanks are removed first so that the last word is the timestamp; a reply
// without any blank is parsed whole.
double parse_mdtm_reply(std::string_view reply) {
    reply = trim_line_end(reply);
    while (!reply.empty() && is_space(reply.back())) {
        reply.remove_suffix(1);
    }
    const auto space = reply.find_last_of(" \t");
    return parse_ftp_time(space == std::string_view::npos ? reply : reply.substr(space + 1));
}

std::optional<FtpListEntry> parse_mlsd_line(std::string_view line) {
    line = trim_line_end(line);
    // The first space ends the facts, so a name keeps any spaces of its own.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    FtpListEntry entry;
    entry.name = std::string(line.substr(space + 1));
    if (entry.name == "." || entry.name == "..") {
        return std::nullopt;
    }
    std::string_view facts = line.substr(0, space);
    // Facts without "=" (including the empty one after a trailing ";") are skipped, as are unknown
    // keys; an entry with no type fact stays a file.
    while (!facts.empty()) {
        const auto end = facts.find(';');
        const std::string_view fact = facts.substr(0, end);
        facts = end == std::string_view::npos ? std::string_view() : facts.substr(end + 1);
        const auto eq = fact.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        // Keys and the type value are compared in lower case, so "Type=DIR" counts as a directory.
        const std::string key = lower(fact.substr(0, eq));
        const std::string_view value = fact.substr(eq + 1);
        if (key == "type") {
            const std::string type = lower(value);
            entry.is_directory = type == "dir" || type == "cdir" || type == "pdir";
        } else if (key == "size") {
            entry.size = to_int64(value);
        } else if (key == "modify") {
            entry.modified_time = parse_ftp_time(value);
        }
    }
    return entry;
}

std::optional<FtpListEntry> parse_list_line(std::string_view line) {
    line = trim_line_end(line);
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && is_space(line[pos])) {
            ++pos;
        }
        if (pos == line.size()) {
            break;
        }
        std::size_t end = pos;
        while (end < line.size() && !is_space(line[end])) {
            ++end;
        }
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    if (fields.size() < 9) {
        return std::nullopt;
    }
    FtpListEntry entry;
    // The ninth field onward is the name, rejoined with single blanks.
    for (std::size_t i = 8; i < fields.size(); ++i) {
        if (i > 8) {
            entry.name += ' ';
        }
        entry.name += fields[i];
    }
    if (entry.name == "." || entry.name == "..") {
        return std::nullopt;
    }
    // Only a leading 'd' marks a directory; a link ('l') is reported as a file with field five as
    // its size.
    entry.is_directory = line.front() == 'd';
    entry.size = entry.is_directory ? 0 : to_int64(fields[4]);
    return entry;
}

std::vector<FtpListEntry> parse_listing(std::string_view text, bool mlsd) {
    std::vector<FtpListEntry> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without "\n" is still parsed.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto entry = mlsd ? parse_mlsd_line(line) : parse_list_line(line);
        if (entry) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

bool is_safe_entry_name(std::string_view name) noexcept {
    // The length 3 keeps the NUL inside the set; a plain literal would end at it.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

// Example: "\\data\\" becomes "/data" and "" becomes "/"; a root without a leading "/" keeps none.
std::string ftp_normalize_root(std::string_view root) {
    std::string out(root);
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    return out.empty() ? "/" : out;
}

std::string ftp_server_path(std::string_view root, std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    // Leading slashes go so the path is always appended below the root: root "/pub" with "\\a\\b"
    // gives "/pub/a/b".
    const auto first = text.find_first_not_of('/');
    text.erase(0, first == std::string::npos ? text.size() : first);
    if (root == "/") {
        return "/" + text;
    }
    if (text.empty()) {
        return std::string(root);
    }
    return std::string(root) + "/" + text;
}

}  // namespace tw
