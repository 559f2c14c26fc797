/*
 * Stores a theme's colours as hex strings and finds them by token name. The constructor fills the
 * dark or light column through token_mut, and the same lookup serves reads, after operator[] has
 * translated older names through the LEGACY table. The mixing functions are independent of any
 * palette: they parse two colours, blend them per channel and return a new string.
 */
#include "palette.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <stdexcept>

namespace nimbrel::ui {

namespace {

struct Rgb {
    int r, g, b;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("malformed colour");
}

Rgb parse(std::string_view c) {
    // Any number of leading hashes is dropped, and an empty rest counts as black. Fewer than six
    // digits throw; characters after the sixth are ignored, so a trailing alpha has no effect.
    while (!c.empty() && c.front() == '#')
        c.remove_prefix(1);
    if (c.empty()) c = "000000";
    if (c.size() < 6) throw std::invalid_argument("malformed colour");
    auto channel = [&](size_t i) { return hex_digit(c[i]) * 16 + hex_digit(c[i + 1]); };
    return {channel(0), channel(2), channel(4)};
}

}  // namespace

Palette::Palette(bool dark) : is_dark(dark) {
    struct Row {
        const char* name;
        const char* dark;
        const char* light;
    };
    // Each name must be known to token_mut, because the loop below dereferences its result without
    // a check.
    static constexpr Row rows[] = {
        {"bg", "#0E1116", "#F6F7F9"},          {"bg_raised", "#14181F", "#FFFFFF"},
        {"surface", "#171B22", "#FFFFFF"},     {"surface2", "#1D222B", "#F1F3F6"},
        {"surface3", "#252B36", "#E6E9EE"},    {"border", "#272D38", "#E2E5EA"},
        {"border_soft", "#1E232C", "#EDEFF3"}, {"text", "#F5F7FA", "#12161C"},
        {"text_dim", "#C7CDD6", "#3A4350"},    {"text2", "#A9B2BE", "#3A4350"},
        {"muted", "#8A929E", "#5B6675"},       {"text3", "#6E7680", "#66717F"},
        {"accent", "#4C9AFF", "#0B6BD4"},      {"accent2", "#7FB6FF", "#3B8FE8"},
        {"accent_soft", "#16273D", "#E7F0FC"}, {"success", "#35C77E", "#12A150"},
        {"warning", "#E8A33D", "#B26A00"},     {"danger", "#F2555A", "#D92D42"},
        {"purple", "#8FB8FF", "#5A8FE0"},      {"track", "#2A3140", "#E7EAEF"},
        {"on_accent", "#06111F", "#FFFFFF"},   {"shadow", "#000000", "#9AA3AE"},
    };
    for (const auto& row : rows)
        *token_mut(row.name) = dark ? row.dark : row.light;
}

const std::map<std::string, std::string, std::less<>>& Palette::LEGACY() {
    // Built once, on first use, and shared by all palettes.
    static const auto table = [] {
        std::map<std::string, std::string, std::less<>> m;
        for (auto name : TOKENS)
            m.emplace(std::string(name), std::string(name));
        const std::pair<const char*, const char*> aliases[] = {
            {"bg2", "bg_raised"},  {"card", "surface"},  {"card2", "surface2"}, {"card3", "surface3"},
            {"text2", "text_dim"}, {"text3", "muted"},   {"cyan", "accent"},    {"cyan2", "accent2"},
            {"green", "success"},  {"amber", "warning"}, {"red", "danger"},     {"white", "text"},
        };
        // Assignment, unlike emplace, overwrites the identity entries made above. Hence operator[]
        // with "text2" yields text_dim, while `token` with the same name yields the text2 member.
        for (const auto& [from, to] : aliases)
            m[from] = to;
        return m;
    }();
    return table;
}

Color* Palette::token_mut(std::string_view name) {
    // Paired with TOKENS by position, so both lists must keep the same order and length.
    Color* members[] = {&bg,       &bg_raised, &surface, &surface2, &surface3,  &border,  &border_soft, &text,
                        &text_dim, &text2,     &muted,   &text3,    &accent,    &accent2, &accent_soft, &success,
                        &warning,  &danger,    &purple,  &track,    &on_accent, &shadow};
    for (size_t i = 0; i < TOKENS.size(); ++i)
        if (TOKENS[i] == name) return members[i];
    return nullptr;
}

const Color* Palette::token(std::string_view name) const {
    // The cast only reuses the lookup; nothing is written, and the result is const again.
    return const_cast<Palette*>(this)->token_mut(name);
}

const Color& Palette::operator[](std::string_view name) const {
    const auto& legacy = LEGACY();
    auto it = legacy.find(name);
    const Color* c = token(it == legacy.end() ? name : std::string_view(it->second));
    // A name that is neither alias nor token gives the text colour, so callers always get a valid
    // reference. `get` behaves the same, whatever its fallback.
    return c ? *c : text;
}

const Color& Palette::get(std::string_view name, const Color& /*fallback*/) const {
    return (*this)[name];
}

Color Palette::mix(std::string_view a, std::string_view b, double t) {
    const Rgb x = parse(a), y = parse(b);
    t = std::clamp(t, 0.0, 1.0);
    // Fractions are cut, not rounded: black and white at 0.5 give 127.5, then 127, so "#7f7f7f".
    // The digits are lowercase, unlike the table's, which matters when colours are compared as
    // strings.
    auto channel = [t](int p, int q) { return std::clamp(static_cast<int>(p + (q - p) * t), 0, 255); };
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", channel(x.r, y.r), channel(x.g, y.g), channel(x.b, y.b));
    return out;
}

Color Palette::lighten(std::string_view c, double t) {
    return mix(c, "#FFFFFF", t);
}
Color Palette::darken(std::string_view c, double t) {
    return mix(c, "#000000", t);
}
Color Palette::alpha_over(std::string_view top, std::string_view bottom, double a) {
    // The arguments swap because `a` is the share of the top colour: white over black at 0.25
    // gives "#3f3f3f".
    return mix(bottom, top, a);
}

}  // namespace nimbrel::ui
