// Which address family the measurement may use: the configuration key `ip_family` and the command line's
// --ipv4 / --ipv6.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace nimbrel::core {

enum class IpFamily { AUTO, IPV4, IPV6 };

// "auto", "ipv4" or "ipv6" in any letter case; any other value is AUTO, as the settings treat choices they do
// not know (the stored value stays until the user chooses).
IpFamily ip_family_from(const nlohmann::ordered_json& stored);
// "auto", "ipv4", "ipv6": the stored form and the one scripts read.
std::string_view ip_family_name(IpFamily family);
// "Авто", "IPv4", "IPv6": the form the user reads.
std::string_view ip_family_label(IpFamily family);

}  // namespace nimbrel::core
