// The pages of the shell: keys in sidebar order, their labels, icons and header texts.
#pragma once

#include <QString>
#include <array>
#include <string>

namespace nimbrel::screens {

inline constexpr std::array<const char*, 5> PAGE_KEYS = {"test", "monitor", "journal", "updates", "settings"};

QString nav_label(const std::string& key, bool is_agent);
std::string nav_icon(const std::string& key);
// Empty for an unknown key.
QString page_title(const std::string& key, bool is_agent);
QString page_subtitle(const std::string& key, bool is_agent);

}  // namespace nimbrel::screens
