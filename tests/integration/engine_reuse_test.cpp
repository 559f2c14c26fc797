// Transfer workers keep a connection for their next request when the server allows it, and lose nothing when it
// does not: a server that closes after each answer, says so, or drops a kept connection costs reconnects, never a
// failure. Every body byte is counted once, framing never, whichever connection carried it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "engine/speed_test_engine.h"
#include "support/hostile_server.h"

namespace {

namespace engine = nimbrel::engine;
using nimbrel::test_support::HostileAnswer;
using nimbrel::test_support::HostileRequest;
using nimbrel::test_support::HostileServer;
using nimbrel::test_support::HostileServerOptions;

enum class Mode {
    keep_alive,     // Content-Length bodies, connection kept
    chunked,        // chunked bodies, connection kept
    says_close,     // "Connection: close", then closes
    closes_anyway,  // "Connection: keep-alive", then closes
    drops_reused,   // answers the first request of a connection; takes the second whole, then closes unanswered
};

constexpr size_t BODY = 192 * 1024;
constexpr size_t CHUNK = BODY / 4;

HostileAnswer answer(Mode mode, const HostileRequest& r) {
    HostileAnswer a;
    if (mode == Mode::drops_reused && r.index > 0) return a;
    bool download = r.method == "GET";
    bool chunked = mode == Mode::chunked && download;
    a.head = "HTTP/1.1 200 OK\r\n";
    a.head +=
        chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(download ? BODY : 0) + "\r\n";
    a.head += mode == Mode::says_close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    for (size_t i = 0; download && i < BODY / CHUNK; ++i)
        a.body += chunked ? "c000\r\n" + std::string(CHUNK, 'x') + "\r\n" : std::string(CHUNK, 'x');
    if (chunked) a.body += "0\r\nX-Checksum: 1\r\n\r\n";
    a.keep_open = mode == Mode::keep_alive || mode == Mode::chunked || mode == Mode::drops_reused;
    return a;
}

// The failures a phase counted, but for requests still waiting for their answer when it ended (an upload's body
// in flight, as a rule): "" when none.
std::string failures_of(const engine::PhaseFailures& failures) {
    std::string out;
    for (const auto& k : failures.kinds)
        if (k.failure.code != engine::FailureCode::no_answer)
            out += std::string(engine::failure_code_name(k.failure.code)) + " x" + std::to_string(k.count) + ": " +
                   k.failure.detail + "; ";
    return out;
}

std::string header(const HostileRequest& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

TEST(EngineReuse, KeptWhereTheServerAllowsItAndNeverAFailureWhereItDoesNot) {
    struct Case {
        const char* name;
        Mode mode;
        bool reuse;
    } cases[] = {
        {"keep-alive", Mode::keep_alive, true},
        {"chunked", Mode::chunked, true},
        {"Connection: close", Mode::says_close, false},
        {"closes after each answer", Mode::closes_anyway, false},
        {"drops kept connections", Mode::drops_reused, false},
    };
    for (const auto& c : cases) {
        for (bool download : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (download ? ", download" : ", upload"));
            HostileServerOptions options;
            options.drop_bodies = true;
            HostileServer server([mode = c.mode](const HostileRequest& r) { return answer(mode, r); }, options);
            ::setenv("NBL_CA_BUNDLE", server.ca_path().c_str(), 1);
            engine::SpeedTestEngine engine;
            engine.set_load_probes(false);  // only the workers' connections reach the server
            engine::Json record = {{"server", server.base_url()}};
            engine::PhaseFailures failures;
            EXPECT_GT(engine.run_phase(download ? "download" : "upload", record, 1.5, 2, true, &failures), 0.0);
            EXPECT_EQ(engine._socket_count(), 0u);
            engine::PhaseLoad load = download ? engine.loaded_latency().down : engine.loaded_latency().up;
            ASSERT_TRUE(server.wait_idle(std::chrono::seconds(10)));

            EXPECT_EQ(failures_of(failures), "");
            ASSERT_GE(load.requests, 4u);
            EXPECT_LE(load.reused, load.requests);
            if (c.reuse) {
                EXPECT_GT(load.reused, load.requests / 2) << "most requests travel on kept connections";
                EXPECT_LT(load.opened, load.requests);
            } else {
                EXPECT_EQ(load.reused, 0u);
                EXPECT_GE(load.opened, load.requests);
            }

            // Each request starts where the exchange before it on its connection ended, with the protocol's head.
            // What it proves: a request that follows an answer on the same connection was sent once that answer
            // had been read, and an upload's body acknowledged, to the end.
            uint64_t sent = 0, proven = 0;
            std::map<int, uint64_t> last_answered;  // connection -> body of its last answered request
            auto requests = server.requests();
            EXPECT_GE(requests.size(), load.requests);
            for (const auto& r : requests) {
                SCOPED_TRACE("request " + std::to_string(r.index) + " of connection " + std::to_string(r.connection));
                EXPECT_EQ(r.method, download ? "GET" : "POST");
                EXPECT_TRUE(r.target.starts_with(download ? "/garbage.php?ckSize=30&nocache=" : "/empty.php?nocache="))
                    << r.target;
                ASSERT_FALSE(r.headers.empty());
                EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"Connection", "keep-alive"}));
                if (r.index > 0) proven += last_answered[r.connection];
                bool answered = !(c.mode == Mode::drops_reused && r.index > 0);
                uint64_t body = download ? BODY : r.body_size;
                if (!download) {
                    EXPECT_LE(r.body_size, std::stoull(header(r, "Content-Length")));
                }
                if (answered) last_answered[r.connection] = body;
                sent += download && answered ? BODY : 0;
            }
            if (c.reuse) {
                EXPECT_GT(proven, 0u);
            }
            EXPECT_GE(failures.bytes, proven);
            // Upload bytes count once the server's system acknowledges them, which its program may never read
            // (a connection reset at the end of the phase, a server that closes despite "keep-alive"): only
            // downloads have an upper bound here.
            if (download) {
                EXPECT_LE(failures.bytes, sent);
            }
        }
    }
    ::unsetenv("NBL_CA_BUNDLE");
}

}  // namespace
