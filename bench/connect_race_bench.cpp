// Time to the first byte of a download when a host's IPv6 side is black-holed: the engine's connection racing
// against the connect it replaced (each address in turn, each within an even share of the time left), taking
// turns in one process. Run by connect_race_bench.sh inside the netlab client namespace.
//
//   bench_connect_race URL ROUNDS     (NBL_CA_BUNDLE names the bench CA)
//
// Prints one line per connect: "racing|sequential SECONDS FAMILY".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "engine/http_exchange.h"
#include "engine/request_heads.h"
#include "engine/resolver_cache.h"
#include "engine/tcp_socket.h"
#include "engine/tls_context.h"
#include "engine/url.h"

namespace engine = nimbrel::engine;
namespace net = nimbrel::platform::net;

namespace {

constexpr double CONNECT_TIMEOUT = 6.0;  // the engine's

// The connect before racing: the addresses one after another, each within an even share of what is left.
bool sequential(engine::TcpSocket& socket, const std::vector<net::Address>& list) {
    const auto deadline = engine::deadline_after(CONNECT_TIMEOUT);
    for (size_t i = 0; i < list.size(); ++i) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        engine::TransferFailure failure;
        if (socket.connect_to({list[i]}, left / static_cast<double>(list.size() - i), &failure)) return true;
    }
    return false;
}

// Seconds from the start of the connect to the first body byte; negative on failure.
double first_byte(const engine::Url& url, const engine::TlsContext& tls, bool racing, std::string* family) {
    const auto start = std::chrono::steady_clock::now();
    engine::ResolverCache cache;
    engine::ResolverCache::Lookup lookup = cache.addresses(url.host, static_cast<uint16_t>(url.port));
    auto socket = std::make_unique<engine::TcpSocket>();
    engine::TcpSocket* raw = socket.get();
    engine::TransferFailure failure;
    const bool connected =
        racing ? raw->connect_to(lookup.addresses, CONNECT_TIMEOUT, &failure) : sequential(*raw, lookup.addresses);
    if (!connected || !raw->connected_address()) return -1;
    *family = engine::family_name(*raw->connected_address());
    engine::Connection conn(std::move(socket));
    if (url.scheme == "https" && !conn.start_tls(tls, url.host, static_cast<uint16_t>(url.port),
                                                 engine::deadline_after(CONNECT_TIMEOUT), &failure))
        return -1;
    engine::HttpExchange exchange(conn, CONNECT_TIMEOUT);
    std::vector<unsigned char> buf(65536);
    size_t payload = 0;
    if (!exchange.send_head(engine::download_head(url)) || !exchange.read_head(buf.data(), buf.size(), &payload))
        return -1;
    if (payload == 0 && exchange.read_body(buf.data(), buf.size()) <= 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_connect_race URL ROUNDS\n");
        return 2;
    }
    const engine::Url url = engine::Url::parse(argv[1]);
    const int rounds = std::atoi(argv[2]);
    engine::TlsContext tls;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        // Taking turns, the first one changing each round, so neither always meets a warmer path.
        for (int k = 0; k < 2; ++k) {
            const bool racing = (r + k) % 2 == 0;
            std::string family;
            const double s = first_byte(url, tls, racing, &family);
            if (s < 0) ++failures;
            std::printf("%s %.4f %s\n", racing ? "racing" : "sequential", s, family.empty() ? "-" : family.c_str());
            std::fflush(stdout);
        }
    }
    return failures ? 1 : 0;
}
