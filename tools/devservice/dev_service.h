#pragma once

#include <filesystem>
#include <string>

namespace nimbrel::devservice {

struct ServeOptions {
    std::filesystem::path data_dir;
    int port = 0;  // API port; 0 picks a free one. Measurement ports follow it when it is fixed.
    int measure_ports = 1;
    bool seed_demo = false;
    bool chunked = false;  // measurement downloads with Transfer-Encoding: chunked from the start
};

// Runs the service until SIGTERM or SIGINT: makes the data folder's CA, certificate and database when missing,
// listens on the API and measurement ports, prints the ready line, serves, and stops cleanly. Returns the exit
// status.
int run_service(const ServeOptions& options);

}  // namespace nimbrel::devservice
