// Latency probes and server selection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

#include "api/url.h"
#include "core/format.h"
#include "engine/connection.h"
#include "engine/http_exchange.h"
#include "engine/latency_stats.h"
#include "engine/record_text.h"
#include "engine/request_heads.h"
#include "engine/speed_test_engine.h"
#include "engine/tcp_socket.h"
#include "engine/url.h"

namespace nimbrel::engine {

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The probes touch no engine state (the look-ups they share are held by their own pointer), so a probe that
// outlives its selection can run on by itself; its wait for a slow name ends when `stopped` says so. The look-up
// comes before the clock starts: a probe times the connection set-up alone.
std::optional<double> tcp_connect_ms(const std::string& url, double timeout, ResolverCache& cache,
                                     const ResolverCache::StopFn& stopped = nullptr) {
    auto [host, port, scheme] = SpeedTestEngine::_host_port(url);
    if (host.empty()) return std::nullopt;
    ResolverCache::Lookup lookup = cache.addresses(host, static_cast<uint16_t>(port), stopped);
    if (lookup.addresses.empty()) return std::nullopt;
    auto start = std::chrono::steady_clock::now();
    TcpSocket socket;
    if (!socket.connect_to(lookup.addresses, timeout, nullptr)) return std::nullopt;
    const double ms = elapsed_ms(start);
    cache.connected(host, *socket.connected_address());
    return ms;
}

std::optional<double> quick_probe(const std::string& base, ResolverCache& cache,
                                  const ResolverCache::StopFn& stopped = nullptr) {
    tcp_connect_ms(base, 0.7, cache, stopped);  // warms the path (and the server's accept queue) up
    return tcp_connect_ms(base, 0.7, cache, stopped);
}

// The reason a server is left out of the selection before any probe: no address of the forced family.
std::optional<std::string> skip_reason(const std::string& base, ResolverCache& cache,
                                       const ResolverCache::StopFn& stopped) {
    if (cache.family() == core::IpFamily::AUTO) return std::nullopt;
    auto [host, port, scheme] = SpeedTestEngine::_host_port(base);
    if (host.empty()) return std::nullopt;
    if (!cache.addresses(host, static_cast<uint16_t>(port), stopped).family_missing) return std::nullopt;
    return skipped_family_text(cache.family());
}

// The selection's probes: at most 32 threads taking servers from one list. The selection waits for the answers
// only until its limit; the threads share this state with it, so those still probing then finish on their own.
struct ProbeRound {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<size_t, std::string>> pending;  // (index, base URL)
    struct Answer {
        size_t index = 0;
        std::optional<double> ms;
        std::optional<std::string> skipped;
    };
    std::deque<Answer> answers;
    // Set once the selection stops waiting; the probes' waits for look-ups end with it.
    const std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    SpeedTestEngine::Probe probe;
    std::shared_ptr<ResolverCache> cache;

    static void run(std::shared_ptr<ProbeRound> round) {
        for (;;) {
            std::pair<size_t, std::string> next;
            {
                std::lock_guard lock(round->mu);
                if (*round->abandoned || round->pending.empty()) return;
                next = std::move(round->pending.front());
                round->pending.pop_front();
            }
            Answer answer{next.first, std::nullopt, std::nullopt};
            try {
                answer.skipped = skip_reason(next.second, *round->cache, [&round] { return round->abandoned->load(); });
                if (!answer.skipped) answer.ms = round->probe(next.second);
            } catch (...) {
            }
            std::lock_guard lock(round->mu);
            round->answers.push_back(std::move(answer));
            round->cv.notify_one();
        }
    }
};

}  // namespace

std::optional<double> SpeedTestEngine::_tcp_ping(const std::string& url, double timeout) {
    return tcp_connect_ms(url, timeout, *run_cache(), [this] { return stop_event.load(); });
}

std::optional<double> SpeedTestEngine::quick_ping(const Json& server) {
    return quick_probe(record_text(server, "server"), *run_cache());
}

std::optional<double> SpeedTestEngine::http_ping(const Json& server) {
    std::string path = record_text(server, "ping_url");
    if (path.empty()) path = record_text(server, "dl_url");
    if (path.empty()) path = "empty.php";
    std::string url = api::build_endpoint(record_text(server, "server"), path);
    // No stop flag: the fallback runs once even when the run is being stopped; a cancel still breaks it.
    ConnectResult r = _connect(url);
    if (!r.conn) return std::nullopt;
    double unix_time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string head = ping_head(Url::parse(url), unix_time);
    unsigned char buf[4096];
    auto start = std::chrono::steady_clock::now();
    HttpExchange exchange(*r.conn, CONNECT_TIMEOUT);
    size_t payload = 0;
    bool ok = exchange.send_head(head) && exchange.read_head(buf, sizeof buf, &payload);
    if (ok && payload < 256) ok = exchange.read_body(buf, 256 - payload) >= 0;
    double ms = elapsed_ms(start);
    _close_conn(std::move(r.conn));
    return ok ? std::optional<double>(ms) : std::nullopt;
}

std::pair<double, double> SpeedTestEngine::measure_ping(const Json& server, int count) {
    std::string url = record_text(server, "server");
    _tcp_ping(url, 1.0);
    std::vector<double> samples;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        if (stop_event) break;
        if (auto ms = _tcp_ping(url, 1.2)) {
            samples.push_back(*ms);
            failures = 0;
        } else if (++failures >= 3 && samples.empty()) {
            break;
        }
        clock_->sleep(0.015);
    }
    if (samples.empty()) {
        if (auto ms = http_ping(server)) samples.push_back(*ms);
    }
    return ping_stats(std::move(samples));
}

std::optional<Json> SpeedTestEngine::find_best_server(const std::optional<std::vector<Json>>& list, bool silent) {
    std::vector<Json> candidates = list ? *list : servers();
    if (candidates.empty()) return std::nullopt;
    if (!silent) emit(core::StatusEvent{"Поиск оптимального сервера…"});

    auto round = std::make_shared<ProbeRound>();
    round->cache = run_cache();
    round->probe = selection_probe_;
    if (!round->probe)
        round->probe = [cache = round->cache, abandoned = round->abandoned](const std::string& base) {
            return quick_probe(base, *cache, [&abandoned] { return abandoned->load(); });
        };
    for (size_t i = 0; i < candidates.size(); ++i)
        round->pending.emplace_back(i, record_text(candidates[i], "server"));
    const size_t workers = std::clamp<size_t>(candidates.size(), 1, 32);
    for (size_t w = 0; w < workers; ++w)
        std::thread(ProbeRound::run, round).detach();

    // Servers that have not answered when the limit is up are left out, like unreachable ones: one host whose
    // name resolves slowly must not cost the measurement the servers that did answer.
    std::vector<std::pair<double, size_t>> collected;
    std::vector<std::string> skipped;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    size_t received = 0;
    {
        std::unique_lock lock(round->mu);
        while (received < candidates.size()) {
            if (!round->cv.wait_until(lock, deadline, [&] { return !round->answers.empty(); })) break;
            while (!round->answers.empty()) {
                ProbeRound::Answer a = std::move(round->answers.front());
                round->answers.pop_front();
                ++received;
                if (a.ms) collected.emplace_back(*a.ms, a.index);
                if (a.skipped && !silent)
                    skipped.push_back("Сервер «" + record_text(candidates[a.index], "name") +
                                      "» пропущен: " + *a.skipped);
            }
        }
        *round->abandoned = true;
        round->pending.clear();
    }
    for (auto& text : skipped)
        emit(core::StatusEvent{std::move(text)});
    if (collected.empty()) return std::nullopt;
    std::stable_sort(collected.begin(), collected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json chosen = candidates[collected.front().second];
    auto [ping, jitter] = measure_ping(chosen);
    chosen["ping"] = ping;
    chosen["jitter"] = jitter;
    if (ping < 0) return std::nullopt;
    if (!silent)
        emit(core::StatusEvent{"Сервер: " + record_text(chosen, "name") + " · " + core::format_ms(ping) + " мс"});
    return chosen;
}

}  // namespace nimbrel::engine
