/*
 * Converts the address family setting between its stored text, the enum and the label on screen;
 * ip_family_name output reads back through ip_family_from as the same value.
 */
#include "core/ip_family.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace nimbrel::core {

IpFamily ip_family_from(const nlohmann::ordered_json& stored) {
    if (!stored.is_string()) return IpFamily::AUTO;
    std::string v = stored.get<std::string>();
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F can be as plain char.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (v == "ipv4") return IpFamily::IPV4;
    if (v == "ipv6") return IpFamily::IPV6;
    return IpFamily::AUTO;
}

std::string_view ip_family_name(IpFamily family) {
    switch (family) {
        case IpFamily::IPV4:
            return "ipv4";
        case IpFamily::IPV6:
            return "ipv6";
        case IpFamily::AUTO:
            // Leaves the switch so that AUTO shares the final return.
            break;
    }
    return "auto";
}

std::string_view ip_family_label(IpFamily family) {
    switch (family) {
        case IpFamily::IPV4:
            return "IPv4";
        case IpFamily::IPV6:
            return "IPv6";
        case IpFamily::AUTO:
            break;
    }
    return "Авто";
}

}  // namespace nimbrel::core
