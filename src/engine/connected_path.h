// Which address family and server address a run's measurement went over. Kept beside the result record, never in
// it, like the latency under load.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::engine {

struct ConnectedPath {
    long long timestamp = 0;  // the result record's `timestamp`; 0 while no run has completed
    std::string family;       // "ipv4", "ipv6", or empty when nothing connected
    std::string address;      // the server's numeric address
};

// {"ip_family": "ipv4", "server_address": "192.0.2.1"}; nulls when nothing connected.
nlohmann::ordered_json connected_path_json(const ConnectedPath& path);
// "Протокол: IPv4 · 192.0.2.1"; empty when nothing connected.
std::string connected_path_line(const ConnectedPath& path);

}  // namespace nimbrel::engine
