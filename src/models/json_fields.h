#pragma once

// Typed reading of the JSON objects the configuration files hold.
//
// Every from_dict reads its fields through JsonFields: a missing key gives the
// caller's default, and a value of the wrong JSON type is an
// InvalidArgumentError naming the field by its full path
// ("SyncProfile.targets[1].cloud_config: expected object, got array") —
// never a crash and never a silent zero. Null counts as a wrong type except
// where a field is nullable (optional_text, date_time).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/datetime.h"
#include "models/enums.h"
#include "utils/json_io.h"

namespace tw {

// "{path}: expected {expected}, got {JSON type of got}".
[[noreturn]] void throw_json_type_error(std::string_view path, std::string_view expected,
                                        const ordered_json& got);

// "{path}: unknown value "{text}" (valid: {valid, comma-separated})", the
// text quoted as a JSON string.
[[noreturn]] void throw_unknown_enum_value(std::string_view path, std::string_view text,
                                           std::span<const std::string_view> valid);

// Checkers for a single value; `path` names it in the error message.
std::string json_to_text(const ordered_json& value, std::string_view path);
// Integral floats (22.0) are accepted, fractional ones and out-of-range values are not.
std::int64_t json_to_int64(const ordered_json& value, std::string_view path);
int json_to_int(const ordered_json& value, std::string_view path);
double json_to_number(const ordered_json& value, std::string_view path);
bool json_to_bool(const ordered_json& value, std::string_view path);

// Writing nullable fields: the value, or JSON null.
ordered_json text_or_null(const std::optional<std::string>& value);
ordered_json date_time_or_null(const std::optional<DateTime>& value);

// A read-only view of one JSON object with its path for messages.
// Borrows `value`, which must outlive the view. Not thread-safe on its own
// (holds no state beyond the borrowed reference).
class JsonFields {
public:
    // Throws InvalidArgumentError("{context}: expected object, got ...") when
    // `value` is not an object.
    JsonFields(const ordered_json& value, std::string context);

    const std::string& context() const noexcept { return context_; }
    // "{context}.{key}", the name of a field in messages and for nested records.
    std::string path(std::string_view key) const;
    // The value under `key`, or nullptr when the key is absent.
    const ordered_json* find(std::string_view key) const;

    std::string text(std::string_view key, std::string_view fallback) const;
    // Absent or null → nullopt.
    std::optional<std::string> optional_text(std::string_view key) const;
    int integer(std::string_view key, int fallback) const;
    std::int64_t int64(std::string_view key, std::int64_t fallback) const;
    double number(std::string_view key, double fallback) const;
    // As number, and a value outside [min, max] is an error giving the range:
    // 'SyncProfile.max_delete_ratio: 30 out of range (valid: 0 to 1)'.
    double number_between(std::string_view key, double fallback, double min, double max) const;
    bool boolean(std::string_view key, bool fallback) const;
    // Absent → empty; every element must be a string.
    std::vector<std::string> text_list(std::string_view key) const;
    // Absent, null or "" → nullopt; otherwise the local ISO form.
    std::optional<DateTime> date_time(std::string_view key) const;

    // Absent → fallback; a text outside the enumeration is an error naming
    // the field and listing the accepted texts, so that someone editing the
    // file by hand sees the fix in the message itself:
    // 'SyncProfile.sync_mode: unknown value "mirrorr" (valid: one_way, ...)'.
    template <typename E>
    E enumeration(std::string_view key, E fallback) const {
        const ordered_json* value = find(key);
        if (value == nullptr) {
            return fallback;
        }
        const std::string field = path(key);
        const std::string text = json_to_text(*value, field);
        const auto& values = EnumTexts<E>::values;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] == text) {
                return static_cast<E>(i);
            }
        }
        throw_unknown_enum_value(field, text, values);
    }

private:
    const ordered_json& object_;
    std::string context_;
};

}  // namespace tw
