#include "utils/json_io.h"

#include <cstdint>
#include <type_traits>

namespace tw {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the
// byte there does not start one (overlongs and surrogates count as ill-formed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    // lo and hi bound only the second byte; every later byte just needs the 10xxxxxx form.
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0, second bytes below 0xA0 would encode code points below U+0800 (overlong).
        // After 0xED, bytes above 0x9F would encode the surrogates U+D800..U+DFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0, second bytes below 0x90 are overlong; after 0xF4, bytes above 0x8F go past
        // U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as ill-formed.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < lo || byte(i + 1) > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned value) {
    out += "\\u";
    out += kHex[(value >> 12) & 0xF];
    out += kHex[(value >> 8) & 0xF];
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                append_u_escape(out, 0xDC00u + c);
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                append_u_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

// Each nesting level adds `indent` spaces: items go on new lines at depth + 1, closing brackets at
// depth. With indent 2, {"a":[1]} becomes "{\n  \"a\": [\n    1\n  ]\n}", with no final newline.
void write_value(std::string& out, const ordered_json& value, int indent, int depth) {
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (value.type()) {
    case ordered_json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            // Keys pass through write_string as well, so stray bytes in keys are escaped too.
            write_string(out, key);
            out += ": ";
            write_value(out, item, indent, depth + 1);
        }
        newline(depth);
        out += '}';
        return;
    }
    case ordered_json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            write_value(out, item, indent, depth + 1);
        }
        newline(depth);
        out += ']';
        return;
    }
    case ordered_json::value_t::string:
        write_string(out, value.get_ref<const std::string&>());
        return;
    default:
        // Numbers, booleans and null: nlohmann's own shortest round-trip form.
        out += value.dump();
        return;
    }
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// nlohmann rejects lone surrogates, so before parsing, each \udcXX byte escape
// becomes the pair \u0000\u00XX, and a real \u0000 becomes \u0000\u0000; after
// parsing, restore_bytes() undoes both. Returns false when nothing changed.
bool mark_byte_escapes(std::string_view text, std::string& out) {
    bool changed = false;
    // Escapes are only rewritten inside string literals; outside them, text is copied and only an
    // opening quote changes state.
    bool in_string = false;
    bool after_high_surrogate = false;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            continue;
        }
        if (c == '"') {
            in_string = false;
            after_high_surrogate = false;
            out += c;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) {
            after_high_surrogate = false;
            out += c;
            continue;
        }
        const char kind = text[i + 1];
        if (kind != 'u' || i + 5 >= text.size()) {
            after_high_surrogate = false;
            out.append(text.substr(i, 2));
            ++i;
            continue;
        }
        unsigned value = 0;
        bool valid = true;
        // A non-hex digit counts as 0 but marks the escape invalid; it is then copied unchanged
        // for the parser to reject.
        for (std::size_t k = 2; k < 6; ++k) {
            const int h = hex_value(text[i + k]);
            valid = valid && h >= 0;
            value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
        }
        // A real NUL is doubled so that, after parsing, NUL followed by NUL means a real NUL and
        // cannot be taken for a byte marker.
        if (valid && value == 0) {
            out += "\\u0000\\u0000";
            changed = true;
        } else if (valid && value >= 0xDC80 && value <= 0xDCFF && !after_high_surrogate) {
            out += "\\u0000";
            append_u_escape(out, value - 0xDC00);
            changed = true;
        } else {
            out.append(text.substr(i, 6));
        }
        // Any character between two escapes resets this through the earlier branches, so only
        // directly adjacent escapes form a pair.
        after_high_surrogate = valid && value >= 0xD800 && value <= 0xDBFF;
        // Skips the rest of the six-character escape; the loop's ++i takes the last step.
        i += 5;
    }
    return changed;
}

std::string restore_bytes(const std::string& text) {
    // Without a NUL there is no marker, so the string is returned as it stands.
    if (text.find('\0') == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next == 0) {
            out += '\0';
            ++i;
        } else if ((next == 0xC2 || next == 0xC3) && i + 2 < text.size()) {
            // U+0080..U+00FF as UTF-8: the original byte is its code point.
            const auto cont = static_cast<unsigned char>(text[i + 2]);
            out += static_cast<char>(((next & 0x03) << 6) | (cont & 0x3F));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void restore_tree(ordered_json& value) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        s = restore_bytes(s);
    } else if (value.is_array()) {
        for (auto& item : value) {
            restore_tree(item);
        }
    } else if (value.is_object()) {
        // Keys cannot be changed in place, so the object is rebuilt in its original key order with
        // the restored keys.
        ordered_json rebuilt = ordered_json::object();
        for (auto& [key, item] : value.items()) {
            restore_tree(item);
            rebuilt[restore_bytes(key)] = std::move(item);
        }
        value = std::move(rebuilt);
    }
}

// nlohmann's document builder, except that a number too large for a double,
// which nlohmann reports as out_of_range, is a parse_error at its place like
// any other malformed text: callers treat the two alike ("1e400" in a
// settings file is damage, not a reason to stop).
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<ordered_json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
        if constexpr (std::is_same_v<Exception, nlohmann::json::out_of_range>) {
            const std::string_view what = ex.what();
            // The message keeps the text after its first "] ", or the whole message when there is
            // none.
            const std::size_t text = what.find("] ");
            // At the number's first character: `position` is past its end.
            const std::size_t first = position > last_token.size() ? position - last_token.size() + 1 : 1;
            throw nlohmann::json::parse_error::create(
                101, first, std::string(text == std::string_view::npos ? what : what.substr(text + 2)), nullptr);
        }
        // Every other error is handled as the base builder handles it.
        return json_sax_dom_parser::parse_error(position, last_token, ex);
    }
};

ordered_json parse_document(std::string_view text) {
    ordered_json value;
    DocumentBuilder builder(value);
    ordered_json::sax_parse(text, &builder);
    return value;
}

}  // namespace

// Empty text counts as valid.
bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string dump_json(const ordered_json& value, int indent) {
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

ordered_json parse_json(std::string_view text) {
    std::string marked;
    // `marked` is used only when something was rewritten; otherwise the original text is parsed
    // and the restoring pass is skipped.
    if (!mark_byte_escapes(text, marked)) {
        return parse_document(text);
    }
    ordered_json value = parse_document(marked);
    restore_tree(value);
    return value;
}

}  // namespace tw
