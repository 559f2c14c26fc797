// A cancel in the middle of a phase: every measurement socket is shut and released, seen from both ends. The
// server holds each connection open and never answers, so the workers sit in their waits until the cancel's
// shutdown wakes them (on Windows: shutdown(SD_BOTH) waking WSAPoll on another thread).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/speed_test_engine.h"
#include "engine/tcp_socket.h"
#include "platform/net.h"

namespace {

namespace net = nimbrel::platform::net;
using nimbrel::engine::Json;
using nimbrel::engine::SpeedTestEngine;

class SilentServer {
  public:
    SilentServer() : fd_(net::listen_loopback(0)), port_(net::local_port(fd_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentServer() {
        stop_ = true;
        thread_.join();
        for (net::Handle c : open_)
            net::close(c);
        net::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int still_open() const { return still_open_; }

  private:
    void serve() {
        char buf[65536];
        while (!stop_) {
            if (net::wait_one(fd_, false, 10) > 0) {
                net::Handle c = net::accept_one(fd_);
                if (c != net::INVALID_HANDLE) {
                    open_.push_back(c);
                    ++accepted_;
                }
            }
            // Reads what clients send and notices when they go: an orderly end or a reset.
            for (auto it = open_.begin(); it != open_.end();) {
                long n = net::wait_one(*it, false, 0) > 0 ? net::recv_some(*it, buf, sizeof buf) : 1;
                if (n == 0 || n == -2) {
                    net::close(*it);
                    it = open_.erase(it);
                } else {
                    ++it;
                }
            }
            still_open_ = static_cast<int>(open_.size());
        }
    }

    net::Handle fd_;
    int port_;
    std::vector<net::Handle> open_;  // the serving thread's own
    std::atomic<int> accepted_{0};
    std::atomic<int> still_open_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Cancel, ShutsEveryMeasurementSocketOfARunningPhase) {
    for (const char* phase : {"download", "upload"}) {
        SCOPED_TRACE(phase);
        SilentServer server;
        ASSERT_NE(server.port(), 0);
        SpeedTestEngine engine;
        engine.set_load_probes(false);  // only the workers' connections reach the server
        Json record = {{"server", "http://127.0.0.1:" + std::to_string(server.port())}};
        auto run = std::async(std::launch::async, [&] { return engine.run_phase(phase, record, 60.0, 4, true); });
        for (int i = 0; i < 1000 && (engine._socket_count() < 4 || server.still_open() < 4); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(engine._socket_count(), 4u) << "the workers are connected and waiting";
        ASSERT_GE(server.still_open(), 4);

        engine.cancel();
        EXPECT_EQ(engine._socket_count(), 0u);
        run.get();
        for (int i = 0; i < 1000 && server.still_open() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server.still_open(), 0) << "every connection the server accepted has been closed by the client";
        EXPECT_GE(server.accepted(), 4);
    }
}

TEST(Cancel, ShutdownEndsAWaitOnAnotherThreadBeforeItsDeadline) {
    // A listener that never accepts: the connection is made, and nothing ever arrives or closes on it.
    net::Handle listener = net::listen_loopback(0);
    ASSERT_NE(listener, net::INVALID_HANDLE);
    nimbrel::engine::TcpSocket socket;
    nimbrel::engine::TransferFailure error;
    ASSERT_TRUE(socket.connect("127.0.0.1", net::local_port(listener), 10.0, &error)) << error.detail;
    auto deadline = nimbrel::engine::deadline_after(60.0);
    auto waited = std::async(std::launch::async, [&] { return socket.wait(false, deadline); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    socket.shutdown_both();
    EXPECT_FALSE(waited.get());
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the shutdown ended the wait, not its deadline";
    net::close(listener);
}

}  // namespace
