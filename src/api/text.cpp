/*
 * Converts received JSON values and raw bytes to plain strings. field_text finds a member and
 * leaves its conversion to text_of, while first_chars walks the input with utf8_sequence and cuts
 * only between code points.
 */
#include "api/text.h"

namespace nimbrel::api {

namespace {

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are not one.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t len = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. The bytes C0 AF decode
    // to 0x2F, below the two-byte minimum 0x80, so they count as malformed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b]))
        ++b;
    while (e > b && is_space(text[e - 1]))
        --e;
    return std::string(text.substr(b, e - b));
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    // With the default handler dump throws on invalid UTF-8 inside a nested string; `replace`
    // writes U+FFFD instead.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string field_text(const Json& object, const std::string& key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it == object.end() ? std::string() : text_of(*it);
}

std::string first_chars(std::string_view text, size_t max_chars) {
    std::string out;
    out.reserve(std::min(text.size(), max_chars * 4));
    size_t i = 0, count = 0;
    while (i < text.size() && count < max_chars) {
        size_t len = utf8_sequence(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so decoding can resume at the very next one. E2 82
            // followed by "A" gives two replacement characters and then "A", three towards
            // `max_chars`.
            len = 1;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
        ++count;
    }
    return out;
}

}  // namespace nimbrel::api
