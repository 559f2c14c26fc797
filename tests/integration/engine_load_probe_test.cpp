// Latency probes under load, against the dev service: the probes go to a listener of the test's own (the
// server record's base URL), the transfers to the dev service (absolute download and upload URLs), so every
// probe connection can be seen apart from the transfer connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event_queue.h"
#include "engine/clock.h"
#include "engine/speed_test_engine.h"
#include "support/devservice_fixture.h"

namespace {

using nimbrel::engine::Json;
using nimbrel::engine::SpeedTestEngine;
using nimbrel::test_support::DevService;
using Steady = std::chrono::steady_clock;

double seconds_of(Steady::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Accepts every connection, notes when it was accepted and whether the client sent anything before closing.
class ProbeWitness {
  public:
    struct Seen {
        double accepted_at;  // steady clock seconds, taken after accept: never earlier than the connection
        long bytes_from_client;
    };

    ProbeWitness() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 256);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ProbeWitness() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Everything seen once no connection is waiting to be accepted any more.
    std::vector<Seen> settled() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0 && !busy_) {
                std::lock_guard lock(mu_);
                if (!busy_) return seen_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::lock_guard lock(mu_);
            busy_ = true;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                double at = seconds_of(Steady::now());
                // The probe closes at once; its end of stream (or anything it sent) is there within the wait.
                long bytes = 0;
                pollfd q{c, POLLIN, 0};
                char buf[256];
                for (ssize_t n = 1; n > 0 && ::poll(&q, 1, 2000) > 0;) {
                    n = ::recv(c, buf, sizeof buf, 0);
                    if (n > 0) bytes += n;
                }
                ::close(c);
                seen_.push_back({at, bytes});
            }
            busy_ = false;
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    std::mutex mu_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// The steady clock, remembering the first time it was read: the start of the phase.
class FirstReadClock : public nimbrel::engine::SteadyClock {
  public:
    double now() override {
        double t = SteadyClock::now();
        double unset = 0;
        first.compare_exchange_strong(unset, t);
        return t;
    }
    std::atomic<double> first{0};
};

class EngineLoadProbe : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new DevService;
        if (!service_->start()) start_error_ = service_->error();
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

    // Probes go to `base`; transfers to the dev service.
    static Json server(const std::string& base) {
        std::string measure = service_->measure_url(0);
        return {{"id", 1},
                {"name", "dev"},
                {"server", base},
                {"dl_url", measure + "/garbage.php"},
                {"ul_url", measure + "/empty.php"}};
    }

    static DevService* service_;
    static std::string start_error_;
};

DevService* EngineLoadProbe::service_ = nullptr;
std::string EngineLoadProbe::start_error_;

TEST_F(EngineLoadProbe, ProbesRunOnlyInsideTheMeasuredWindow) {
    const double seconds = 2.0, warmup = 0.8;  // the engine's warm-up for a 2-s phase
    for (const std::string phase : {"download", "upload"}) {
        SCOPED_TRACE(phase);
        ProbeWitness witness;
        auto clock = std::make_shared<FirstReadClock>();
        nimbrel::core::EventQueue events;
        SpeedTestEngine engine(nullptr, &events, clock);
        EXPECT_GT(engine.run_phase(phase, server(witness.base()), seconds, 2, true), 0.0);
        auto load = engine.loaded_latency();
        const auto& figures = phase == "download" ? load.down : load.up;

        std::vector<ProbeWitness::Seen> seen = witness.settled();
        ASSERT_GE(figures.probes, 1);
        // A set-up that completed just as the window closed is seen by the listener but not counted.
        EXPECT_GE(seen.size(), static_cast<size_t>(figures.probes));
        EXPECT_LE(seen.size(), static_cast<size_t>(figures.probes) + 1);
        for (const auto& s : seen) {
            EXPECT_GE(s.accepted_at, clock->first + warmup) << "a probe during the warm-up";
            EXPECT_EQ(s.bytes_from_client, 0) << "a probe sends nothing";
        }

        // Nothing of the phase may still be probing once it has returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(witness.settled().size(), seen.size()) << "a probe after the end of the phase";
    }
}

TEST_F(EngineLoadProbe, ProbeConnectionsAreNeitherTransferConnectionsNorBytes) {
    // Every download request fails, so the transfers count nothing while the probes are answered.
    ASSERT_GT(service_->set_fault({{"endpoint", "/garbage.php"}, {"status", 500}}), 0);
    ProbeWitness witness;
    SpeedTestEngine engine;
    const int workers = 2;
    EXPECT_EQ(engine.run_phase("download", server(witness.base()), 3.0, workers, true), 0.0);
    auto load = engine.loaded_latency();
    ASSERT_GE(load.down.probes, 3);
    EXPECT_FALSE(load.down.median_ms.has_value()) << "the phase moved nothing: its probes measured an idle line";

    size_t requests = service_->journal("/garbage.php").size();
    ASSERT_GT(requests, 0u);
    // Each transfer connection carries one request, but a worker's last one may be cut off by the end of the
    // phase before its request went out; the probes are on top of that if they are counted as transfers.
    EXPECT_GE(engine.connections_opened(), requests);
    EXPECT_LE(engine.connections_opened(), requests + workers);
    EXPECT_EQ(engine._socket_count(), 0u);
}

TEST_F(EngineLoadProbe, UnansweredProbesGiveNoFigureAndUploadReportsRetransmissions) {
    std::string refused;  // a port nothing listens on any more
    {
        ProbeWitness gone;
        refused = gone.base();
    }
    SpeedTestEngine engine;
    EXPECT_GT(engine.run_phase("download", server(refused), 2.0, 2, true), 0.0);
    EXPECT_GT(engine.run_phase("upload", server(refused), 2.0, 2, true), 0.0);
    auto load = engine.loaded_latency();
    for (const auto* p : {&load.down, &load.up}) {
        EXPECT_EQ(p->probes, 0);
        EXPECT_FALSE(p->median_ms.has_value());
        EXPECT_FALSE(p->p90_ms.has_value());
        EXPECT_FALSE(p->rpm.has_value());
    }
    // The upload connections' counters are read; the download side has no counter of its own to offer.
    ASSERT_TRUE(load.up.retrans.has_value());
    EXPECT_GE(*load.up.retrans, 0.0);
    EXPECT_LT(*load.up.retrans, 1.0);
    EXPECT_FALSE(load.down.retrans.has_value());
}

}  // namespace
