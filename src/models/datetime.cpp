/*
 * Converts between the DateTime instant type and local wall-clock ISO text. Parsing runs in two
 * stages. First parse_fields checks the layout character by character with read_digits and take,
 * both of which move a shared cursor only on success. Then valid checks calendar and clock ranges.
 * parse_local_iso turns the checked fields into an instant with mktime in the process's local
 * zone. Formatting goes the other way through localtime_r and appends a fraction only when one
 * exists.
 */
#include "models/datetime.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "utils/errors.h"

namespace tw {
namespace {

// Reads exactly `digits` decimal digits at `pos`, advancing it.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t digits) {
    // Checking the length first means a short input fails without reading past its end; on any
    // failure pos is left where it was.
    if (pos + digits > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    pos += digits;
    return value;
}

bool take(std::string_view text, std::size_t& pos, char expected) {
    if (pos < text.size() && text[pos] == expected) {
        ++pos;
        return true;
    }
    return false;
}

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
};

std::optional<Fields> parse_fields(std::string_view text) {
    Fields f;
    std::size_t pos = 0;
    const auto year = read_digits(text, pos, 4);
    if (!year || !take(text, pos, '-')) return std::nullopt;
    const auto month = read_digits(text, pos, 2);
    if (!month || !take(text, pos, '-')) return std::nullopt;
    const auto day = read_digits(text, pos, 2);
    if (!day) return std::nullopt;
    f.year = *year;
    f.month = *month;
    f.day = *day;
    // A bare date such as "2024-03-01" ends here and means midnight local time.
    if (pos == text.size()) {
        return f;
    }
    if (!take(text, pos, 'T') && !take(text, pos, ' ')) return std::nullopt;
    const auto hour = read_digits(text, pos, 2);
    if (!hour || !take(text, pos, ':')) return std::nullopt;
    const auto minute = read_digits(text, pos, 2);
    if (!minute) return std::nullopt;
    f.hour = *hour;
    f.minute = *minute;
    if (take(text, pos, ':')) {
        const auto second = read_digits(text, pos, 2);
        if (!second) return std::nullopt;
        f.second = *second;
        if (take(text, pos, '.')) {
            std::size_t digits = 0;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
                f.micros = f.micros * 10 + (text[pos] - '0');
                ++pos;
                ++digits;
            }
            // A dot needs at least one digit, and reading stops after six: ".1234567" keeps six
            // digits, and the leftover "7" fails the end check below.
            if (digits == 0) return std::nullopt;
            // Scales the fraction to microseconds: ".5" reads 5 from one digit, and five
            // multiplications give 500000.
            for (; digits < 6; ++digits) {
                f.micros *= 10;
            }
        }
    }
    if (pos != text.size()) return std::nullopt;
    return f;
}

bool valid(const Fields& f) {
    using namespace std::chrono;
    const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                              day{static_cast<unsigned>(f.day)}};
    // year_month_day::ok rejects days past the month's end, so "2023-02-29" fails while
    // "2024-02-29" passes; a seconds value of 60 is refused as well.
    return f.year >= 1 && date.ok() && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

}  // namespace

DateTime now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string format_local_iso(DateTime t) {
    using namespace std::chrono;
    // floor rounds toward the past, so the fraction is never negative: half a second before the
    // epoch gives whole = -1 s and micros = 500000.
    const auto whole = floor<seconds>(t);
    const auto micros = (t - whole).count();
    const std::time_t secs = static_cast<std::time_t>(whole.time_since_epoch().count());
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buffer[48];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (micros != 0) {
        n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), ".%06lld",
                           static_cast<long long>(micros));
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

DateTime parse_local_iso(std::string_view text) {
    const auto fields = parse_fields(text);
    if (!fields || !valid(*fields)) {
        throw InvalidArgumentError("Invalid isoformat string: '" + std::string(text) + "'");
    }
    std::tm tm{};
    tm.tm_year = fields->year - 1900;
    tm.tm_mon = fields->month - 1;
    tm.tm_mday = fields->day;
    tm.tm_hour = fields->hour;
    tm.tm_min = fields->minute;
    tm.tm_sec = fields->second;
    tm.tm_isdst = -1;  // let the zone rules decide whether summer time applies
    // mktime applies the local zone and normalises the fields; it returns -1 on failure.
    const std::time_t secs = std::mktime(&tm);
    // -1 is also the instant one second before the epoch, which falls on 1969-12-31 in local time,
    // so a -1 for that date is accepted.
    if (secs == static_cast<std::time_t>(-1) &&
        !(fields->year == 1969 && fields->month == 12 && fields->day == 31)) {
        throw InvalidArgumentError("Invalid isoformat string: '" + std::string(text) + "'");
    }
    // The fraction is added after the whole seconds because tm has no sub-second field.
    return DateTime{std::chrono::seconds{secs}} + std::chrono::microseconds{fields->micros};
}

}  // namespace tw
