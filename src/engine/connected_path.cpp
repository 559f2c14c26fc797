/*
 * Renders the path a run connected over, as JSON for programs and as a line for the user.
 */
#include "engine/connected_path.h"

namespace nimbrel::engine {

nlohmann::ordered_json connected_path_json(const ConnectedPath& path) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Both keys are present in every case, with null for an empty value, so readers need not test
    // for a missing key.
    out["ip_family"] = path.family.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(path.family);
    out["server_address"] =
        path.address.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(path.address);
    return out;
}

std::string connected_path_line(const ConnectedPath& path) {
    if (path.family.empty()) return {};
    std::string line = std::string("Протокол: ") + (path.family == "ipv6" ? "IPv6" : "IPv4");
    // A known family without an address still gives a line, just without the dot and address.
    if (!path.address.empty()) line += " · " + path.address;
    return line;
}

}  // namespace nimbrel::engine
