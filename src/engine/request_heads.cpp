/*
 * Builds request heads as strings and sends nothing itself. Each head puts a changing parameter
 * into the target and ends with the blank line that closes the header block. Download and upload
 * ask to keep the connection for further requests, while ping asks to close it.
 */
#include "engine/request_heads.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "core/constants.h"

namespace nimbrel::engine {

namespace {
constexpr const char* NO_CACHE = "no-store, no-cache, must-revalidate, max-age=0";
}

std::string nocache_value() {
    // One generator per thread, seeded at its first use, so workers need no lock and two requests
    // in the same millisecond still get different suffixes in practice.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char text[64];
    std::snprintf(text, sizeof text, "%lld_%.6f", ms, uniform(rng));
    return text;
}

// `param` is inserted as it is, so it must already be in query form: "/a" with "r=2" gives
// "/a?r=2", and "/a?x=1" gives "/a?x=1&r=2".
std::string with_param(const std::string& target, const std::string& param) {
    return target + (target.find('?') != std::string::npos ? "&" : "?") + param;
}

std::string download_head(const Url& url) {
    std::string h = "GET " + with_param(url.target(), "nocache=" + nocache_value()) + " HTTP/1.1\r\n";
    h += "Host: " + url.host_header() + "\r\n";
    h += "User-Agent: " + std::string(USER_AGENT) + "\r\n";
    // Asks for an uncompressed body, as compression would make the bytes received fewer than the
    // content they stand for.
    h += "Accept-Encoding: identity\r\n";
    h += std::string("Cache-Control: ") + NO_CACHE + "\r\n";
    h += "Pragma: no-cache\r\n";
    h += "Expires: 0\r\n";
    h += "Connection: keep-alive\r\n\r\n";
    return h;
}

std::string upload_head(const Url& url, uint64_t body_size) {
    std::string h = "POST " + with_param(url.target(), "nocache=" + nocache_value()) + " HTTP/1.1\r\n";
    h += "Host: " + url.host_header() + "\r\n";
    h += "Content-Type: application/octet-stream\r\n";
    // Exactly this many body bytes must follow the head; on a kept connection the server would
    // read extra ones as the next request.
    h += "Content-Length: " + std::to_string(body_size) + "\r\n";
    h += "User-Agent: " + std::string(USER_AGENT) + "\r\n";
    h += std::string("Cache-Control: ") + NO_CACHE + "\r\n";
    h += "Pragma: no-cache\r\n";
    h += "Connection: keep-alive\r\n\r\n";
    return h;
}

std::string ping_head(const Url& url, double unix_time) {
    char r[64];
    std::snprintf(r, sizeof r, "r=%.6f", unix_time);
    std::string h = "GET " + with_param(url.target(), r) + " HTTP/1.1\r\n";
    h += "Host: " + url.host_header() + "\r\n";
    h += "User-Agent: " + std::string(USER_AGENT) + "\r\n";
    h += "Connection: close\r\n\r\n";
    return h;
}

}  // namespace nimbrel::engine
