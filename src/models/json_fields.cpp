/*
 * Implements the typed JSON readers. The free checkers each convert one value or throw
 * InvalidArgumentError carrying the value's path. JsonFields looks keys up in a borrowed object
 * and hands each present value to the matching checker, with "{context}.{key}" as the path. A
 * missing key returns the caller's fallback before any check, and the nullable readers treat null
 * as absent too. The two throw helpers format the type and enumeration messages that every reader
 * shares.
 */
#include "models/json_fields.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tw {

void throw_json_type_error(std::string_view path, std::string_view expected, const ordered_json& got) {
    throw InvalidArgumentError(fmt::format("{}: expected {}, got {}", path, expected, got.type_name()));
}

// The text goes through dump_json as a JSON string, so it appears quoted and escaped in the
// message, e.g. mirrorr is shown as "mirrorr".
void throw_unknown_enum_value(std::string_view path, std::string_view text, std::span<const std::string_view> valid) {
    throw InvalidArgumentError(fmt::format("{}: unknown value {} (valid: {})", path,
                                           dump_json(ordered_json(std::string(text))), fmt::join(valid, ", ")));
}

std::string json_to_text(const ordered_json& value, std::string_view path) {
    if (!value.is_string()) {
        throw_json_type_error(path, "string", value);
    }
    return value.get<std::string>();
}

std::int64_t json_to_int64(const ordered_json& value, std::string_view path) {
    // This test must come before is_number_integer, which also holds for unsigned values. A value
    // above INT64_MAX, such as 9223372036854775808, is rejected here instead of wrapping negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw InvalidArgumentError(fmt::format("{}: integer {} out of range", path, u));
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Rejects 22.5, while 22.0 passes on to the range test.
        if (std::trunc(d) != d) {
            throw InvalidArgumentError(fmt::format("{}: expected integer, got fractional number {}", path, d));
        }
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
            throw InvalidArgumentError(fmt::format("{}: integer {} out of range", path, d));
        }
        // The range test above makes this cast well defined; -2^63 itself fits and is kept.
        return static_cast<std::int64_t>(d);
    }
    // Strings, booleans, arrays, objects and null all end here; the call never returns, so no
    // value follows it.
    throw_json_type_error(path, "integer", value);
}

int json_to_int(const ordered_json& value, std::string_view path) {
    const std::int64_t v = json_to_int64(value, path);
    // Narrows after the 64-bit checks, e.g. 3000000000 passes json_to_int64 but fails here with
    // that number in the message.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        throw InvalidArgumentError(fmt::format("{}: integer {} out of range", path, v));
    }
    return static_cast<int>(v);
}

double json_to_number(const ordered_json& value, std::string_view path) {
    if (!value.is_number()) {
        throw_json_type_error(path, "number", value);
    }
    return value.get<double>();
}

bool json_to_bool(const ordered_json& value, std::string_view path) {
    if (!value.is_boolean()) {
        throw_json_type_error(path, "boolean", value);
    }
    return value.get<bool>();
}

ordered_json text_or_null(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json date_time_or_null(const std::optional<DateTime>& value) {
    return value ? ordered_json(format_local_iso(*value)) : ordered_json(nullptr);
}

// object_ only refers to `value`. Checking the type once here lets every accessor assume an
// object.
JsonFields::JsonFields(const ordered_json& value, std::string context)
    : object_(value), context_(std::move(context)) {
    if (!object_.is_object()) {
        throw_json_type_error(context_, "object", object_);
    }
}

std::string JsonFields::path(std::string_view key) const {
    std::string result;
    result.reserve(context_.size() + 1 + key.size());
    result.append(context_).append(".").append(key);
    return result;
}

const ordered_json* JsonFields::find(std::string_view key) const {
    const auto it = object_.find(std::string(key));
    // The pointer points into the borrowed object and is valid only while that object is.
    return it == object_.end() ? nullptr : &*it;
}

std::string JsonFields::text(std::string_view key, std::string_view fallback) const {
    const ordered_json* value = find(key);
    // Unlike optional_text, a null here is a type error, not the fallback.
    return value == nullptr ? std::string(fallback) : json_to_text(*value, path(key));
}

std::optional<std::string> JsonFields::optional_text(std::string_view key) const {
    const ordered_json* value = find(key);
    // Absent and null both give nullopt, but an empty string is returned as "" (date_time treats
    // "" as unset).
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    return json_to_text(*value, path(key));
}

int JsonFields::integer(std::string_view key, int fallback) const {
    const ordered_json* value = find(key);
    // The fallback is returned unchecked; only a present value is converted.
    return value == nullptr ? fallback : json_to_int(*value, path(key));
}

std::int64_t JsonFields::int64(std::string_view key, std::int64_t fallback) const {
    const ordered_json* value = find(key);
    return value == nullptr ? fallback : json_to_int64(*value, path(key));
}

double JsonFields::number(std::string_view key, double fallback) const {
    const ordered_json* value = find(key);
    return value == nullptr ? fallback : json_to_number(*value, path(key));
}

double JsonFields::number_between(std::string_view key, double fallback, double min, double max) const {
    const double value = number(key, fallback);
    // Written as a negation so that NaN, which fails both comparisons, is also rejected. The
    // fallback goes through this test too, so a default outside [min, max] throws even when the
    // key is absent.
    if (!(value >= min && value <= max)) {
        throw InvalidArgumentError(fmt::format("{}: {} out of range (valid: {} to {})", path(key), value, min, max));
    }
    return value;
}

bool JsonFields::boolean(std::string_view key, bool fallback) const {
    const ordered_json* value = find(key);
    return value == nullptr ? fallback : json_to_bool(*value, path(key));
}

std::vector<std::string> JsonFields::text_list(std::string_view key) const {
    const ordered_json* value = find(key);
    if (value == nullptr) {
        return {};
    }
    // Built once and reused for each element's path, e.g. "SyncProfile.exclude_folders[2]".
    const std::string field = path(key);
    if (!value->is_array()) {
        throw_json_type_error(field, "array", *value);
    }
    std::vector<std::string> result;
    result.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
        result.push_back(json_to_text((*value)[i], fmt::format("{}[{}]", field, i)));
    }
    return result;
}

std::optional<DateTime> JsonFields::date_time(std::string_view key) const {
    const ordered_json* value = find(key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    const std::string field = path(key);
    const std::string text = json_to_text(*value, field);
    // A blank text means unset, so an editor's empty field does not become a parse error.
    if (text.empty()) {
        return std::nullopt;
    }
    try {
        return parse_local_iso(text);
    } catch (const InvalidArgumentError& e) {
        // Rewraps the parser's message with the field path in front, so the message names the
        // field.
        throw InvalidArgumentError(field + ": " + e.what());
    }
}

}  // namespace tw
