// Whole measurements one after another in one process, printing the resident set after each: memory that a
// run leaves behind would show as growth from one line to the next.
//
//   bench_engine_repeat BASE_URL [RUNS] [SECONDS]      (NBL_CA_BUNDLE names the server's CA when needed)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/event_queue.h"
#include "engine/speed_test_engine.h"

namespace {

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BASE_URL [RUNS] [SECONDS]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    double seconds = argc > 3 ? std::atof(argv[3]) : 4.0;
    nimbrel::core::EventQueue events;
    nimbrel::engine::SpeedTestEngine engine(nullptr, &events);
    nimbrel::engine::Json server = {{"name", "bench"}, {"server", argv[1]}};
    std::printf("run  dl_mbps  ul_mbps  rss_kib  peak_kib\n");
    for (int i = 1; i <= runs; ++i) {
        auto result = engine.run_test(server, seconds, true);
        events.take(1000000);
        if (!result) {
            std::fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
        std::printf("%3d %8.1f %8.1f %8ld %9ld\n", i, (*result)["dl"].get<double>(), (*result)["ul"].get<double>(),
                    status_kib("VmRSS:"), status_kib("VmHWM:"));
        std::fflush(stdout);
    }
    return 0;
}
