// Fills a history file with COUNT measurements through the store's own writes (run by history_bench.sh): one
// every few minutes over the last DAYS days, four servers, about 3 % failed with a reason. Fixed seed, so every
// run reads the same rows.
//
//   bench_history_seed FILE [COUNT] [DAYS]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "history/store.h"

namespace h = nimbrel::history;

namespace {

// Typical figures for one server: down and up are medians in Mbit/s and ping is in milliseconds.
// Each row scales them by random factors close to 1.
struct Server {
    const char* id;
    const char* name;
    const char* url;
    const char* address;
    const char* family;
    double down, up, ping;
};

// Picked with rng() % 4 in main, so a row added or removed here needs that divisor changed too.
const Server SERVERS[] = {
    {"msk-rt-1", "Москва — Ростелеком", "https://speed-msk.rt.example/", "198.51.100.10", "ipv4", 480, 190, 4.2},
    {"spb-mts-2", "Санкт-Петербург — МТС", "https://spb2.mts.example/", "2001:db8:2::20", "ipv6", 430, 170, 11.8},
    {"nsk-bee-3", "Новосибирск — Билайн", "https://nsk.beeline.example/", "203.0.113.30", "ipv4", 210, 95, 48.5},
    {"ams-lw-4", "Amsterdam, LeaseWeb", "https://ams.leaseweb.example/", "192.0.2.40", "ipv4", 150, 80, 62.0},
};

// Either reason is set, or the download error and its code are. main tests for an empty reason to
// decide whether the failed row has a ping.
struct Failure {
    const char* reason;
    const char* down_error;
    const char* down_code;
};

const Failure FAILURES[] = {
    {"нет связи с сервером", "", ""},
    {"", "соединение сброшено сервером", "connection_reset"},
    {"", "время ожидания истекло", "timeout"},
    {"сервер ответил 503", "", ""},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [COUNT] [DAYS]\n", argv[0]);
        return 2;
    }
    // Text that is not a number becomes 0 here, and a count of 0 writes no rows and still exits
    // with 0.
    const long long count = argc > 2 ? std::atoll(argv[2]) : 100000;
    const long long days = argc > 3 ? std::atoll(argv[3]) : 360;
    const long long now = std::time(nullptr);
    std::string error;
    h::OpenOptions options;
    options.now = now;
    auto store = h::Store::open(argv[1], options, &error);
    if (!store) {
        std::fprintf(stderr, "open: %s\n", error.c_str());
        return 1;
    }
    // All draws come from this one generator in sequence, so adding, dropping or reordering a draw
    // changes every later row. Times still move with the clock, since they count back from now.
    std::mt19937_64 rng(20270105);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> spread(1, 0.08);
    const long long first = now - days * 86400;
    // Seconds between rows: 360 days over 100000 rows gives 31104000 / 100000 = 311.04.
    const double step = double(days * 86400) / double(count);
    // The repeats are weights: half of the rows come from the schedule, a sixth from each other
    // source.
    const char* sources[] = {"schedule", "schedule", "schedule", "user", "remote", "cli"};
    for (long long i = 0; i < count; ++i) {
        h::Record r;
        // The random shift stays under half a step, so times never run backwards and the last row
        // falls before now.
        r.time = first + (long long)(double(i) * step + unit(rng) * step * 0.5);
        r.source = sources[rng() % 6];
        const Server& s = SERVERS[rng() % 4];
        r.server_id = s.id;
        r.server_name = s.name;
        r.server_url = s.url;
        r.server_address = s.address;
        r.ip_family = s.family;
        if (unit(rng) < 0.03) {
            const Failure& f = FAILURES[rng() % 4];
            r.outcome = "failed";
            r.reason = f.reason;
            r.download_error = f.down_error;
            r.download_error_code = f.down_code;
            // Only failures of the download itself carry a ping; with a general reason it stays
            // unset.
            if (!*f.reason) r.ping_ms = s.ping * spread(rng);
        } else {
            r.outcome = "ok";
            r.download_mbps = s.down * spread(rng);
            r.upload_mbps = s.up * spread(rng);
            r.ping_ms = s.ping * spread(rng);
            r.jitter_ms = s.ping * 0.1 * spread(rng);
            r.latency_down_ms = s.ping * 3.1 * spread(rng);
            r.latency_down_p90_ms = *r.latency_down_ms * 1.3;
            // Round trips per minute from the latency just drawn, which must be set first: 13.02
            // ms gives 4608.
            r.rpm_down = (long long)(60000 / *r.latency_down_ms);
            r.latency_up_ms = s.ping * 2.4 * spread(rng);
            r.latency_up_p90_ms = *r.latency_up_ms * 1.25;
            r.rpm_up = (long long)(60000 / *r.latency_up_ms);
            r.bytes_down = (long long)(*r.download_mbps * 1.25e6 * 10);
            r.bytes_up = (long long)(*r.upload_mbps * 1.25e6 * 10);
            r.monitoring_accepted = r.source != "cli";
            r.history_accepted = r.source == "user" || r.source == "remote";
        }
        if (!store->add(r, &error)) {
            std::fprintf(stderr, "add %lld: %s\n", i, error.c_str());
            return 1;
        }
    }
    return 0;
}
