#pragma once

#include <nlohmann/json.hpp>

namespace nimbrel::agent {

// The heartbeat body: host name, OS caption, version, processor, memory and disk use, uptime.
// Blocks for the 0.15-s processor sample.
nlohmann::ordered_json system_info();

// The computer's name for reports: "Windows PC" when empty, at most 100 characters.
std::string report_host_name();

}  // namespace nimbrel::agent
