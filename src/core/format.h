// Texts the screens show for numbers, version comparison, and a description of this computer.
// Nothing here throws; every function is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace nimbrel::core {

using Json = nlohmann::ordered_json;

// A number from a JSON number, a numeric string or a boolean; nullopt otherwise.
std::optional<double> to_number(const Json& value);

std::array<uint64_t, 4> version_tuple(const std::string& version);
bool is_newer(const std::string& latest, const std::string& current);

std::pair<std::string, std::string> format_speed_parts(const Json& mbps);
std::string format_speed(const Json& mbps);
std::string format_bytes(const Json& n);
std::string format_ms(const Json& ms);

long long now_ts();
// The first `chars` characters (UTF-8 code points) of `text`.
std::string utf8_prefix(const std::string& text, size_t chars);
std::string mask_key(const std::string& key);

std::string os_caption();
std::string get_local_ip();
std::string detect_network_type();
// The rule behind `detect_network_type`, on a given interface list.
std::string network_type_of(const std::vector<platform::NetInterface>& interfaces);

}  // namespace nimbrel::core
