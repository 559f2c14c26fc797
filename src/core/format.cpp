/*
 * Turns loosely typed JSON numbers into display texts, compares version strings, shortens UTF-8
 * text and describes the computer. The number formatters first pass their input through to_number,
 * then replace what is missing or NaN with zero, or with a dash for milliseconds. Cuts in text go
 * through utf8_offset, so they fall between code points and not inside one. Facts about the system
 * come from the platform layer, with a fixed answer where it reports no system or interface list.
 */
#include "core/format.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nimbrel::core {

namespace {

// Counts UTF-8 code points, so limits apply to characters as users see them.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the other bytes counts characters:
    // "Aб" is 3 bytes but 2 characters.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Byte offset of the code point with index `chars` (or the end).
size_t utf8_offset(const std::string& s, size_t chars) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Tested before counting, so the result is the first byte of the wanted character:
            // index 1 in "бA" is byte 2.
            if (seen == chars) return i;
            ++seen;
        }
    }
    return s.size();
}

std::string printf_double(const char* fmt, double v) {
    char buf[64];
    // Longer output is cut to fit the buffer and still ends in a null. The format must take
    // exactly one double.
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b]))
        ++b;
    while (e > b && is_space(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

}  // namespace

std::optional<double> to_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        std::string t = trim(value.get<std::string>());
        if (t.empty()) return std::nullopt;
        char* end = nullptr;
        double d = std::strtod(t.c_str(), &end);
        // The whole trimmed string must be a number: "12.5" passes, "12 ms" does not. strtod also
        // accepts "nan" and "inf", so callers have to handle those.
        if (end != t.c_str() + t.size()) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

// Collects the first four runs of digits, whatever separates them, and leaves the rest 0:
// "v2.10.3" gives {2, 10, 3, 0}.
std::array<uint64_t, 4> version_tuple(const std::string& version) {
    std::string v = version.empty() ? "0" : version;
    v = utf8_prefix(v, 32);
    std::array<uint64_t, 4> out{0, 0, 0, 0};
    size_t found = 0;
    for (size_t i = 0; i < v.size() && found < 4;) {
        if (v[i] < '0' || v[i] > '9') {
            ++i;
            continue;
        }
        uint64_t n = 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
            uint64_t d = static_cast<uint64_t>(v[i] - '0');
            // The test comes before the multiplication, so an overlong run of digits stops at
            // UINT64_MAX instead of wrapping to a small version.
            n = (n > (UINT64_MAX - d) / 10) ? UINT64_MAX : n * 10 + d;
        }
        out[found++] = n;
    }
    return out;
}

bool is_newer(const std::string& latest, const std::string& current) {
    // Arrays compare element by element as numbers, so 1.10 is newer than 1.9, and 1.2 equals
    // 1.2.0 and is not newer.
    return version_tuple(latest) > version_tuple(current);
}

std::pair<std::string, std::string> format_speed_parts(const Json& mbps) {
    double v = to_number(mbps).value_or(0.0);
    if (!(v >= 0.0)) v = 0.0;  // NaN and negatives
    // Gigabits are counted in thousands, unlike the 1024 steps of format_bytes: 1500 becomes
    // "1.50".
    if (v >= 1000.0) return {printf_double("%.2f", v / 1000.0), "Гбит/с"};
    return {printf_double("%.1f", v), "Мбит/с"};
}

std::string format_speed(const Json& mbps) {
    auto [num, unit] = format_speed_parts(mbps);
    return num + " " + unit;
}

std::string format_bytes(const Json& n) {
    double v = to_number(n).value_or(0.0);
    if (std::isnan(v)) v = 0.0;
    static const char* units[] = {"Б", "КБ", "МБ", "ГБ"};
    for (int i = 0; i < 4; ++i) {
        // 1536 is divided once and gives "1.5 КБ". The last unit takes whatever remains, so 5120
        // ГБ stays in ГБ.
        if (v < 1024.0 || i == 3) return printf_double("%.1f", v) + " " + units[i];
        v /= 1024.0;
    }
    return "0.0 Б";
}

std::string format_ms(const Json& ms) {
    auto v = to_number(ms);
    // No usable value shows as a dash, because 0 is a valid reading and would mislead.
    if (!v || std::isnan(*v) || *v < 0) return "—";
    return printf_double(*v >= 10.0 ? "%.0f" : "%.1f", *v);
}

long long now_ts() {
    using namespace std::chrono;
    // Wall-clock time, which can jump when the system clock is set, so it suits timestamps and not
    // measuring durations.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string utf8_prefix(const std::string& text, size_t chars) {
    return text.substr(0, utf8_offset(text, chars));
}

std::string mask_key(const std::string& key) {
    std::string k = trim(key);
    size_t n = utf8_length(k);
    // The 8 leading and 4 trailing characters kept below would already cover a key this short. A
    // key of 16 characters loses its middle 4.
    if (n <= 12) return k;
    return k.substr(0, utf8_offset(k, 8)) + "…" + k.substr(utf8_offset(k, n - 4));
}

std::string os_caption() {
    auto info = platform::os_info();
    if (!info || info->system.empty()) return "Windows";
    return info->system + " " + info->release + " (" + info->machine + ")";
}

std::string get_local_ip() {
    return platform::local_ipv4();
}

// One wireless interface that is up decides for WIFI, even when a wired one comes earlier in the
// list. The name is searched only when the wireless flag is not set, and an empty list gives
// ETHERNET.
std::string network_type_of(const std::vector<platform::NetInterface>& interfaces) {
    static const char* words[] = {"wi-fi", "wifi", "wlan", "wireless", "беспровод"};
    for (const auto& itf : interfaces) {
        if (!itf.up) continue;
        if (itf.wireless) return "WIFI";
        std::string lower = itf.name;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Cyrillic capitals (two-byte UTF-8) are folded by hand, since tolower only knows ASCII.
        std::string folded;
        for (size_t i = 0; i < lower.size(); ++i) {
            unsigned char c0 = static_cast<unsigned char>(lower[i]);
            if (c0 == 0xD0 && i + 1 < lower.size()) {
                unsigned char c1 = static_cast<unsigned char>(lower[i + 1]);
                if (c1 >= 0x90 && c1 <= 0x9F) {  // А..П → а..п
                    folded += static_cast<char>(0xD0);
                    // This half of the alphabet keeps its lead byte: А is D0 90 and а is D0 B0.
                    folded += static_cast<char>(c1 + 0x20);
                    ++i;
                    continue;
                }
                if (c1 >= 0xA0 && c1 <= 0xAF) {  // Р..Я → р..я
                    folded += static_cast<char>(0xD1);
                    // The small letters from р on lie under the next lead byte, so both bytes
                    // change: Р is D0 A0 and р is D1 80.
                    folded += static_cast<char>(c1 - 0x20);
                    ++i;
                    continue;
                }
                if (c1 == 0x81) {  // Ё → ё
                    folded += "\xD1\x91";
                    ++i;
                    continue;
                }
            }
            folded += lower[i];
        }
        // The words are lower case and partly stems, so the name must be folded first:
        // "Беспроводная сеть" then matches "беспровод".
        for (auto w : words)
            if (folded.find(w) != std::string::npos) return "WIFI";
    }
    return "ETHERNET";
}

std::string detect_network_type() {
    auto list = platform::list_network_interfaces();
    return list ? network_type_of(*list) : "ETHERNET";
}

}  // namespace nimbrel::core
