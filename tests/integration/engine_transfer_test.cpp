// The measurement engine against the dev service's measurement ports: verified TLS, the request heads, and the
// behaviour under the server faults the protocol must survive (redirects, errors, refusals, resets, drips, cancel).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/event_queue.h"
#include "engine/connection.h"
#include "engine/http_exchange.h"
#include "engine/speed_test_engine.h"
#include "engine/tls_context.h"
#include "support/devservice_fixture.h"
#include "support/hostile_server.h"

namespace {

using nimbrel::engine::Json;
using nimbrel::engine::SpeedTestEngine;
using nimbrel::test_support::DevService;
using nimbrel::test_support::DevServiceOptions;
using nimbrel::test_support::HostileServer;
using HostileOptions = nimbrel::test_support::HostileServerOptions;
namespace core = nimbrel::core;

constexpr double PHASE = 1.5;  // seconds; short phases keep the suite quick, the arithmetic is unit-tested

std::string header(const nlohmann::json& entry, const std::string& name) {
    for (const auto& h : entry["headers"])
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "";
}

std::vector<std::string> header_names(const nlohmann::json& entry) {
    std::vector<std::string> out;
    for (const auto& h : entry["headers"])
        out.push_back(h[0].get<std::string>());
    return out;
}

std::string param(const std::string& query, const std::string& name) {
    std::string key = name + "=";
    size_t pos = 0;
    std::string last;
    while ((pos = query.find(key, pos)) != std::string::npos) {
        if (pos == 0 || query[pos - 1] == '&') {
            size_t end = query.find('&', pos);
            last =
                query.substr(pos + key.size(), end == std::string::npos ? std::string::npos : end - pos - key.size());
        }
        pos += key.size();
    }
    return last;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class EngineTransfer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new DevService;
        DevServiceOptions options;
        options.measure_ports = 2;
        if (!service_->start(options)) start_error_ = service_->error();
        ::setenv("NBL_CA_BUNDLE", service_->ca_path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(service_->running()) << start_error_;
        ASSERT_TRUE(service_->reset()) << service_->error();
    }

    static DevService& svc() { return *service_; }
    static int port(size_t i) { return svc().measure_ports()[i]; }
    static Json server(const std::string& base) { return {{"id", 1}, {"name", "dev"}, {"server", base}}; }
    static Json server(size_t i = 0) { return server(svc().measure_url(i)); }
    // A context that trusts `hostile`'s own CA, which a context reads when it is made; the dev service's CA is
    // trusted again once the context stands.
    static nimbrel::engine::TlsContext trusting(const HostileServer& hostile) {
        struct Restore {
            ~Restore() { ::setenv("NBL_CA_BUNDLE", svc().ca_path().c_str(), 1); }
        } restore;
        ::setenv("NBL_CA_BUNDLE", hostile.ca_path().c_str(), 1);
        return nimbrel::engine::TlsContext();
    }

    static DevService* service_;
    static std::string start_error_;
};

DevService* EngineTransfer::service_ = nullptr;
std::string EngineTransfer::start_error_;

TEST_F(EngineTransfer, MeasuresOverVerifiedTlsWithTheProtocolHeads) {
    struct Case {
        std::string base;
        bool chunked;
    } cases[] = {
        {"https://127.0.0.1:" + std::to_string(port(0)), false},
        {"https://localhost:" + std::to_string(port(0)), false},
        {"https://127.0.0.1:" + std::to_string(port(0)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + (c.chunked ? " chunked" : ""));
        ASSERT_TRUE(svc().reset());
        ASSERT_TRUE(svc().set_measure_chunked(c.chunked));
        SpeedTestEngine engine;
        EXPECT_GT(engine.run_phase("download", server(c.base), PHASE, 4, true), 0.0);
        EXPECT_GT(engine.run_phase("upload", server(c.base), PHASE, 4, true), 0.0);
        EXPECT_EQ(engine._socket_count(), 0u);

        auto downloads = svc().journal("/garbage.php");
        auto uploads = svc().journal("/empty.php");
        ASSERT_FALSE(downloads.empty());
        ASSERT_FALSE(uploads.empty());
        std::set<std::string> nocache;
        for (const auto& e : downloads) {
            EXPECT_EQ(e["method"], "GET");
            EXPECT_EQ(header_names(e), (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding",
                                                                 "Cache-Control", "Pragma", "Expires", "Connection"}));
            EXPECT_EQ(param(e["query"], "ckSize"), "30");
            nocache.insert(param(e["query"], "nocache"));
        }
        for (const auto& e : uploads) {
            EXPECT_EQ(e["method"], "POST");
            EXPECT_EQ(header_names(e), (std::vector<std::string>{"Host", "Content-Type", "Content-Length", "User-Agent",
                                                                 "Cache-Control", "Pragma", "Connection"}));
            EXPECT_EQ(header(e, "Content-Length"), "16777216");
            nocache.insert(param(e["query"], "nocache"));
        }
        EXPECT_EQ(nocache.size(), downloads.size() + uploads.size()) << "every request has its own nocache";
    }
    ASSERT_TRUE(svc().set_measure_chunked(false));
}

namespace engine = nimbrel::engine;

// A worker's requests share its connection while the service keeps it open, with length-framed and chunked bodies
// alike; every request still carries its own head and nocache value.
TEST_F(EngineTransfer, KeptTlsConnectionsCarryTheWorkersNextRequests) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "length-framed");
        ASSERT_TRUE(svc().reset());
        ASSERT_TRUE(svc().set_measure_chunked(chunked));
        SpeedTestEngine engine;
        engine.set_load_probes(false);
        Json record = server(0);
        record["dl_url"] = "garbage.php?ckSize=1";  // 1-MiB bodies: many requests in a short phase
        engine::PhaseFailures down, up;
        EXPECT_GT(engine.run_phase("download", record, PHASE, 2, true, &down), 0.0);
        EXPECT_GT(engine.run_phase("upload", record, PHASE, 2, true, &up), 0.0);
        auto load = engine.loaded_latency();
        for (const auto& [name, phase, failures] :
             {std::tuple{"download", load.down, down}, std::tuple{"upload", load.up, up}}) {
            SCOPED_TRACE(name);
            EXPECT_GT(phase.reused, 0u);
            EXPECT_LT(phase.opened, phase.requests);
            // A request cut off by the end of the phase is the only failure a kept connection may leave.
            for (const auto& k : failures.kinds)
                EXPECT_EQ(k.failure.code, engine::FailureCode::no_answer) << k.failure.detail;
        }
        std::set<std::string> nocache;
        auto requests = svc().journal("/");
        for (const auto& e : requests) {
            EXPECT_EQ(e["headers"].back()[1], "keep-alive");
            nocache.insert(param(e["query"], "nocache"));
        }
        EXPECT_EQ(nocache.size(), requests.size());
        EXPECT_GE(requests.size(), load.down.requests + load.up.requests);
    }
    ASSERT_TRUE(svc().set_measure_chunked(false));
}

// A verified TLS connection, with the failure's reason in `error`.
std::unique_ptr<engine::Connection> open_tls(const engine::TlsContext& tls, const std::string& host, int port,
                                             std::string* error) {
    auto socket = std::make_unique<engine::TcpSocket>();
    engine::TransferFailure failure;
    bool ok = socket->connect(host, static_cast<uint16_t>(port), 6, &failure);
    auto conn = std::make_unique<engine::Connection>(std::move(socket));
    ok = ok && conn->start_tls(tls, host, static_cast<uint16_t>(port), engine::deadline_after(6), &failure);
    if (ok) return conn;
    if (error) *error = failure.detail;
    return nullptr;
}

// Records reach the caller whole and in order however the batches received and the caller's reads cut them.
TEST_F(EngineTransfer, TlsBodyArrivesWholeWhateverTheReadSize) {
    engine::TlsContext tls;
    struct Case {
        bool chunked;
        size_t cap;
        int mib;
    } cases[] = {
        {false, SpeedTestEngine::READ_BUFFER, 8},
        {true, SpeedTestEngine::READ_BUFFER, 8},
        {false, 1000, 2},  // less than a record
        {true, 7, 1},      // less than a chunk-size line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cap) + (c.chunked ? " chunked" : ""));
        ASSERT_TRUE(svc().set_measure_chunked(c.chunked));
        std::string error;
        auto conn = open_tls(tls, "127.0.0.1", port(0), &error);
        ASSERT_TRUE(conn) << error;
        engine::HttpExchange exchange(*conn, 6);
        ASSERT_TRUE(exchange.send_head("GET /garbage.php?ckSize=" + std::to_string(c.mib) +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        std::vector<unsigned char> buf(c.cap);
        size_t payload = 0;
        ASSERT_TRUE(exchange.read_head(buf.data(), buf.size(), &payload)) << exchange.error().detail;
        EXPECT_EQ(exchange.head().status, 200);
        uint64_t body = payload;
        long n;
        while ((n = exchange.read_body(buf.data(), buf.size())) > 0)
            body += static_cast<uint64_t>(n);
        EXPECT_EQ(n, 0) << exchange.error().detail;
        EXPECT_EQ(body, uint64_t(c.mib) << 20);
    }
    ASSERT_TRUE(svc().set_measure_chunked(false));
}

// Each record is reported as it leaves, however little room the send buffer frees at a time: upload workers scale
// acknowledged wire bytes by what the writes reported, and give a connection up when no write reports progress.
TEST_F(EngineTransfer, TlsWritesReportEveryRecordAsItLeaves) {
    // A slow link's conditions on loopback: a small window (so small segments), a paced sender and a small send
    // buffer, so that room appears a segment or two at a time and never for a whole record at once.
    HostileOptions options;
    options.receive_buffer = 4096;
    HostileServer server([](const auto&) { return nimbrel::test_support::HostileAnswer::json(200, ""); }, options);
    engine::TlsContext tls = trusting(server);
    std::string error;
    auto conn = open_tls(tls, "127.0.0.1", server.port(), &error);
    ASSERT_TRUE(conn) << error;
    int fd = conn->socket().handle();
    unsigned pace = 2 << 20;  // bytes per second
    int buffer = 16384;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &pace, sizeof pace), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);

    const size_t size = 1u << 20;
    engine::HttpExchange exchange(*conn, 6);
    ASSERT_TRUE(exchange.send_head(
        "POST /empty.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    const uint64_t wire_before = conn->wire_written();
    std::vector<unsigned char> body(size);
    size_t sent = 0;
    uint64_t unreported = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent < size && std::chrono::steady_clock::now() < deadline) {
        long n = conn->write_some(body.data() + sent, size - sent, std::chrono::milliseconds(50));
        ASSERT_GE(n, 0);
        sent += static_cast<size_t>(n);
        unreported = std::max(unreported, conn->wire_written() - wire_before - sent);
    }
    EXPECT_EQ(sent, size);
    // On the wire beyond what was reported: the record in progress and the framing of those before it.
    EXPECT_LT(unreported, 2u * 16384) << "bytes written but not reported";
    unsigned char reply[4096];
    size_t payload = 0;
    ASSERT_TRUE(exchange.read_head(reply, sizeof reply, &payload)) << exchange.error().detail;
    EXPECT_EQ(exchange.head().status, 200);
}

// What a connection holds received but not yet returned by a read (the system's queue, the receive batch, a
// record's decrypted rest) is what a measuring window's edges add to the workers' counts: it covers the unread
// part of an answer, up to the records' framing, and is nothing once everything is read.
TEST_F(EngineTransfer, BytesWaitingAreWhatArrivedAndNoReadReturnedYet) {
    const std::string body(40000, 'x');
    const auto answer = nimbrel::test_support::HostileAnswer::json(200, body);
    HostileServer server([&answer](const auto&) { return answer; });
    engine::TlsContext tls = trusting(server);
    std::string error;
    auto conn = open_tls(tls, "127.0.0.1", server.port(), &error);
    ASSERT_TRUE(conn) << error;
    const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(conn->write_all(request.data(), request.size(), engine::deadline_after(5)));
    const uint64_t whole = answer.head.size() + body.size();
    // Beyond the answer's bytes: each record's framing, the server's session tickets and its close_notify.
    const uint64_t slack = 2048;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (conn->bytes_waiting() < whole && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(conn->bytes_waiting(), whole);
    EXPECT_LE(conn->bytes_waiting(), whole + slack);

    // Reads smaller than a record leave part of it decrypted inside OpenSSL, and the rest in the receive batch.
    std::vector<unsigned char> buf(10000);
    uint64_t got = 0;
    long n = 0;
    while ((n = conn->read_some(buf.data(), buf.size(), engine::deadline_after(5))) > 0) {
        got += static_cast<uint64_t>(n);
        SCOPED_TRACE("after " + std::to_string(got) + " bytes read");
        ASSERT_LE(got, whole);
        EXPECT_GE(conn->bytes_waiting(), whole - got);
        EXPECT_LE(conn->bytes_waiting(), whole - got + slack);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, whole);
    EXPECT_EQ(conn->bytes_waiting(), 0u);
}

TEST_F(EngineTransfer, NewConnectionsResumeOnlyTheSessionOfTheirOwnHostAndPort) {
    engine::TlsContext tls;
    struct Case {
        std::string host;
        int port;
        bool resumed;
    } cases[] = {
        {"127.0.0.1", port(0), false},                                 // nothing to resume yet
        {"127.0.0.1", port(0), true},  {"localhost", port(0), false},  // another name: its own verification
        {"127.0.0.1", port(1), false},                                 // another port
        {"localhost", port(0), true},  {"127.0.0.1", port(0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        std::string error;
        auto conn = open_tls(tls, c.host, c.port, &error);
        ASSERT_TRUE(conn) << error;
        EXPECT_EQ(conn->resumed(), c.resumed);
        // A server that follows the client's order (as OpenSSL's and nginx's do by default) gets AES-128-GCM, the
        // cheapest of the strong suites on processors with AES instructions.
        EXPECT_EQ(conn->cipher(), "TLS_AES_128_GCM_SHA256");
        // The whole exchange, so the server's session tickets (sent after the handshake) are read.
        engine::HttpExchange exchange(*conn, 6);
        ASSERT_TRUE(exchange.send_head("GET /empty.php HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n"));
        unsigned char buf[4096];
        size_t payload = 0;
        ASSERT_TRUE(exchange.read_head(buf, sizeof buf, &payload)) << exchange.error().detail;
        EXPECT_EQ(exchange.head().status, 200);
        exchange.discard_body(buf, sizeof buf, 1024);
    }
}

TEST_F(EngineTransfer, CertificateNotNamingTheHostMeasuresNothing) {
    // The service's certificate names 127.0.0.1 and localhost; these reach the same listener by other names.
    for (std::string base :
         {"https://127.1:" + std::to_string(port(0)), "https://[::ffff:127.0.0.1]:" + std::to_string(port(0))}) {
        SCOPED_TRACE(base);
        ASSERT_TRUE(svc().reset());
        SpeedTestEngine engine;
        EXPECT_EQ(engine.run_phase("download", server(base), PHASE, 2, true), 0.0);
        EXPECT_EQ(engine.run_phase("upload", server(base), PHASE, 2, true), 0.0);
        EXPECT_GT(engine.connections_opened(), 0u);
        EXPECT_TRUE(svc().journal("/").empty()) << "no request may pass an unverified connection";
    }
}

TEST_F(EngineTransfer, UrlWithoutHostNeverConnects) {
    SpeedTestEngine engine;
    EXPECT_EQ(engine.run_phase("download", server(""), PHASE, 3, true), 0.0);
    EXPECT_EQ(engine.run_phase("upload", server(""), PHASE, 3, true), 0.0);
    EXPECT_EQ(engine.connections_opened(), 0u);
}

TEST_F(EngineTransfer, RedirectIsFollowedByTheWorkerThatGotIt) {
    ASSERT_GT(
        svc().set_fault({{"endpoint", "/garbage.php"}, {"port", port(0)}, {"redirect_port", port(1)}, {"times", 1}}),
        0);
    SpeedTestEngine engine;
    EXPECT_GT(engine.run_phase("download", server(0), PHASE, 3, true), 0.0);

    auto all = svc().journal("/garbage.php");
    std::string redirected_nocache;
    int on_first = 0, on_second = 0;
    for (const auto& e : all) {
        if (e["port"] == port(0)) {
            ++on_first;
            if (e["status"] == 302) redirected_nocache = param(e["query"], "nocache");
        }
    }
    ASSERT_FALSE(redirected_nocache.empty());
    for (const auto& e : all) {
        if (e["port"] != port(1)) continue;
        ++on_second;
        // The worker's URL became the Location, which carries the redirected request's own target.
        EXPECT_NE(e["query"].get<std::string>().find("nocache=" + redirected_nocache + "&"), std::string::npos);
    }
    EXPECT_GE(on_second, 2) << "the redirected worker stays on the new URL";
    EXPECT_GE(on_first, 3) << "the other workers stay where they were";
}

TEST_F(EngineTransfer, ServerErrorsCountNothingAndEachAttemptPauses) {
    ASSERT_GT(svc().set_fault({{"endpoint", "/garbage.php"}, {"status", 500}}), 0);
    SpeedTestEngine engine;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.run_phase("download", server(0), PHASE, 2, true), 0.0);
    double elapsed = seconds_since(start);
    size_t attempts = svc().journal("/garbage.php").size();
    EXPECT_GE(attempts, 2u);
    // Every attempt is followed by a 30-ms pause, so two workers cannot have made more than this.
    EXPECT_LE(attempts, static_cast<size_t>(2 * (elapsed / 0.030 + 1)));
}

TEST_F(EngineTransfer, TooLargeSwitchesEveryUploadWorkerTo2MiB) {
    const int workers = 3;
    ASSERT_GT(svc().set_fault({{"endpoint", "/empty.php"}, {"max_body", 4 * 1024 * 1024}}), 0);
    SpeedTestEngine engine;
    EXPECT_GT(engine.run_phase("upload", server(0), 2.0, workers, true), 0.0);
    int big = 0, small = 0;
    for (const auto& e : svc().journal("/empty.php")) {
        std::string length = header(e, "Content-Length");
        if (length == "16777216") {
            ++big;
            EXPECT_EQ(e["status"], 413);
        } else {
            EXPECT_EQ(length, "2097152");
            ++small;
        }
    }
    EXPECT_GE(big, 1);
    EXPECT_LE(big, workers) << "each worker sends at most one body before the switch";
    EXPECT_GE(small, workers);

    // The next upload phase starts again with 16 MiB bodies.
    ASSERT_TRUE(svc().reset());
    EXPECT_GT(engine.run_phase("upload", server(0), PHASE, 2, true), 0.0);
    auto next = svc().journal("/empty.php");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(header(next[0], "Content-Length"), "16777216");
}

TEST_F(EngineTransfer, ResetsAndDripsNeverHoldAPhasePastItsEnd) {
    struct Case {
        const char* name;
        nlohmann::json fault;
        bool moves_data;
    } cases[] = {
        {"reset mid-body", {{"endpoint", "/garbage.php"}, {"reset_after", 300000}}, true},
        // Slow enough that every receive waits, fast enough that the head and some body arrive within a short
        // phase on a loaded machine (at 700 ms a step the head alone could outlast it).
        {"slow drip", {{"endpoint", "/garbage.php"}, {"drip_bytes", 64}, {"drip_interval_ms", 150}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(svc().reset());
        ASSERT_GT(svc().set_fault(c.fault), 0);
        SpeedTestEngine engine;
        auto start = std::chrono::steady_clock::now();
        double speed = engine.run_phase("download", server(0), PHASE, 4, true);
        double elapsed = seconds_since(start);
        // Tear-down: sockets shut down, then at most 1 s for all workers together and a 50-ms pause. A hang would
        // be the 6-s receive time-out or more.
        EXPECT_LT(elapsed, PHASE + 1.0 + 0.05 + 1.0);
        if (c.moves_data) EXPECT_GT(speed, 0.0);
        EXPECT_EQ(engine._socket_count(), 0u);
    }
}

TEST_F(EngineTransfer, CancelDuringDownloadShutsEverythingAndOpensNothingMore) {
    // Dripped bodies keep every worker inside a receive when the cancel comes.
    ASSERT_GT(svc().set_fault({{"endpoint", "/garbage.php"}, {"drip_bytes", 4096}, {"drip_interval_ms", 20}}), 0);
    core::EventQueue q;
    SpeedTestEngine engine(nullptr, &q);
    auto run = std::async(std::launch::async, [&] { return engine.run_test(server(0), 4.0); });

    std::vector<core::Event> events;
    int download_ticks = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (download_ticks < 15 && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : q.take()) {
            if (auto* t = std::get_if<core::TickEvent>(&e); t && t->phase == "download") ++download_ticks;
            events.push_back(std::move(e));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(download_ticks, 15) << "the download phase did not start";
    ASSERT_GT(engine._socket_count(), 0u);

    engine.cancel();
    EXPECT_EQ(engine._socket_count(), 0u);
    const uint64_t opened = engine.connections_opened();

    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(run.get().has_value());
    EXPECT_EQ(engine.connections_opened(), opened) << "no connection after the stop";
    EXPECT_EQ(engine._socket_count(), 0u);
    size_t requests = svc().journal("/garbage.php").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(svc().journal("/garbage.php").size(), requests);

    for (auto& e : q.take(100000))
        events.push_back(std::move(e));
    ASSERT_FALSE(events.empty());
    auto* last = std::get_if<core::StatusEvent>(&events.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->text, "Замер отменён");
    bool download_done = false;
    for (const auto& e : events) {
        if (auto* d = std::get_if<core::PhaseDoneEvent>(&e)) download_done |= d->phase == "download";
        if (auto* p = std::get_if<core::PhaseEvent>(&e)) EXPECT_NE(p->phase, "upload");
    }
    EXPECT_TRUE(download_done);
}

TEST_F(EngineTransfer, LatencyFallsBackToHttpWhenStoppedBeforeSampling) {
    SpeedTestEngine engine;
    engine.stop_event = true;
    auto [ping, jitter] = engine.measure_ping({{"server", svc().measure_url(0)}, {"ping_url", "empty.php"}});
    EXPECT_GT(ping, 0.0);
    EXPECT_EQ(jitter, 0.0);
    auto pings = svc().journal("/empty.php");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0]["method"], "GET");
    EXPECT_FALSE(param(pings[0]["query"], "r").empty());
    EXPECT_EQ(header(pings[0], "Connection"), "close");
}

}  // namespace
