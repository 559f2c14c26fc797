#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace nimbrel::ui {

// Colour strings are "#RRGGBB". Tokens are upper-case; results of the arithmetic are lower-case.
using Color = std::string;

class Palette {
  public:
    explicit Palette(bool dark = true);

    bool is_dark;

    Color bg;
    Color bg_raised;
    Color surface;
    Color surface2;
    Color surface3;
    Color border;
    Color border_soft;
    Color text;
    Color text_dim;
    Color text2;
    Color muted;
    Color text3;
    Color accent;
    Color accent2;
    Color accent_soft;
    Color success;
    Color warning;
    Color danger;
    Color purple;
    Color track;
    Color on_accent;
    Color shadow;

    static constexpr std::array<std::string_view, 22> TOKENS = {
        "bg",       "bg_raised", "surface", "surface2", "surface3",  "border",  "border_soft", "text",
        "text_dim", "text2",     "muted",   "text3",    "accent",    "accent2", "accent_soft", "success",
        "warning",  "danger",    "purple",  "track",    "on_accent", "shadow"};

    // Older token names kept working; every token name also maps to itself.
    static const std::map<std::string, std::string, std::less<>>& LEGACY();

    // The member named exactly `name` (no alias translation), or nullptr.
    const Color* token(std::string_view name) const;
    // Lookup by name: alias first, then the token; an unknown name yields `text`. Never fails.
    const Color& operator[](std::string_view name) const;
    const Color& lookup(std::string_view name) const { return (*this)[name]; }
    // The default only matters for a failed lookup, which a name never produces.
    const Color& get(std::string_view name, const Color& fallback) const;
    const Color& accent_end() const { return accent2; }

    // Malformed colours are a programming error here; callers pass tokens or earlier results.
    static Color mix(std::string_view a, std::string_view b, double t);
    static Color lighten(std::string_view c, double t);
    static Color darken(std::string_view c, double t);
    static Color alpha_over(std::string_view top, std::string_view bottom, double a);

  private:
    Color* token_mut(std::string_view name);
};

}  // namespace nimbrel::ui
