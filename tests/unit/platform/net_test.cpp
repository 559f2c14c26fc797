// The system's socket calls as the engine uses them, on both systems: non-blocking connect, waits, transfers,
// a shutdown from another thread waking a wait, acknowledged bytes, and the environment helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/net.h"

namespace {

namespace net = nimbrel::platform::net;

// Long enough that a wait which nothing wakes ends as a time-out (0), never as "ready".
constexpr int kLongWaitMs = 20000;

// Port 0 lets the system pick a free port, and local_port reads the choice back, so a test run
// does not depend on a fixed port being unused.
struct Listener {
    Listener() : fd(net::listen_loopback(0)), port(net::local_port(fd)) {}
    ~Listener() { net::close(fd); }
    // Must stay declared before port: members are initialised in declaration order, and port is
    // computed from fd.
    net::Handle fd;
    uint16_t port;
};

// A connected client socket (non-blocking, as the engine opens it) and the server's end of it.
struct Pair {
    // A constructor cannot use the ASSERT macros, which return from the function, so problems are
    // recorded with EXPECT. A test must therefore check server itself before it uses the pair. The
    // accept comes after the connect has started, because accept_one needs a connection on its way
    // to the listener.
    explicit Pair(const Listener& l) {
        std::string error;
        auto addresses = net::resolve("127.0.0.1", l.port, &error);
        EXPECT_EQ(addresses.size(), 1u) << error;
        // Without an address there is nothing to index. Both handles keep INVALID_HANDLE, and the
        // ASSERT on server then ends the test.
        if (addresses.empty()) return;
        client = net::open_stream(addresses[0], &error);
        EXPECT_NE(client, net::INVALID_HANDLE) << error;
        auto start = net::start_connect(client, addresses[0], &error);
        EXPECT_NE(start, net::ConnectStart::FAILED) << error;
        server = net::accept_one(l.fd);
        // A pending connect is over once the socket becomes writable, but writable does not mean
        // connected: finish_connect fetches the outcome. A connect that completed at once skips
        // both steps.
        if (start == net::ConnectStart::PENDING) {
            EXPECT_GT(net::wait_one(client, true, kLongWaitMs), 0);
            EXPECT_TRUE(net::finish_connect(client, &error)) << error;
        }
    }
    ~Pair() {
        net::close(client);
        net::close(server);
    }
    net::Handle client = net::INVALID_HANDLE;
    net::Handle server = net::INVALID_HANDLE;
};

TEST(Net, ConnectsWithoutBlockingAndMovesBytesBothWays) {
    Listener l;
    ASSERT_NE(l.fd, net::INVALID_HANDLE);
    ASSERT_NE(l.port, 0);
    Pair p(l);
    ASSERT_NE(p.server, net::INVALID_HANDLE);

    // Walks recv_some through its results in turn: -1 while no data is waiting, a byte count after
    // a send, and 0 once the peer has closed.
    char buf[64];
    EXPECT_EQ(net::recv_some(p.client, buf, sizeof buf), -1) << "nothing sent yet: the call must not block";
    EXPECT_EQ(net::send_some(p.server, "hello", 5), 5);
    ASSERT_GT(net::wait_one(p.client, false, kLongWaitMs), 0);
    ASSERT_EQ(net::recv_some(p.client, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    EXPECT_EQ(net::send_some(p.client, "ping", 4), 4);
    ASSERT_GT(net::wait_one(p.server, false, kLongWaitMs), 0);
    EXPECT_EQ(net::recv_some(p.server, buf, sizeof buf), 4);

    net::close(p.server);
    // The handle is closed already, and the system may give its number to another socket. Without
    // this reset ~Pair would close that number a second time.
    p.server = net::INVALID_HANDLE;
    ASSERT_GT(net::wait_one(p.client, false, kLongWaitMs), 0);
    EXPECT_EQ(net::recv_some(p.client, buf, sizeof buf), 0) << "the peer's close is an orderly end";
}

TEST(Net, ConnectToAClosedPortFailsWithAReason) {
    uint16_t port;
    {
        // The inner scope closes the listener at its end, which leaves a port the system has just
        // handed out and where nobody listens any more.
        Listener l;
        port = l.port;
    }
    std::string error;
    auto addresses = net::resolve("127.0.0.1", port, &error);
    ASSERT_EQ(addresses.size(), 1u) << error;
    net::Handle h = net::open_stream(addresses[0], &error);
    ASSERT_NE(h, net::INVALID_HANDLE) << error;
    // Stays false for CONNECTED, so an unexpected success fails the test after the handle has been
    // closed.
    bool refused = false;
    switch (net::start_connect(h, addresses[0], &error)) {
        case net::ConnectStart::FAILED:
            refused = true;
            break;
        case net::ConnectStart::CONNECTED:
            break;
        // The wait is compared with != 0 rather than > 0, so an error result counts as news about
        // the connect too. A time-out (0) leaves refused false. finish_connect is asked after that
        // and fills in error.
        case net::ConnectStart::PENDING:
            // Some systems only report the refusal as a failed wait; either way the connect must not succeed.
            refused = net::wait_one(h, true, kLongWaitMs) != 0 && !net::finish_connect(h, &error);
            break;
    }
    net::close(h);
    EXPECT_TRUE(refused);
    // rfind with position 0 can match at the very start only, so this tests for a prefix. The
    // prefix is the same whether start_connect or finish_connect reported the refusal.
    EXPECT_EQ(error.rfind("connect: ", 0), 0u) << error;
}

TEST(Net, AShutSocketMovesNoMoreDataAndItsPeerSeesTheEnd) {
    Listener l;
    Pair p(l);
    ASSERT_NE(p.server, net::INVALID_HANDLE);
    net::shutdown_both(p.client);
    // The result is -2, not -1: the connection is finished, not merely busy. The sending loops
    // further down rely on this difference and give up on -2 alone.
    EXPECT_EQ(net::send_some(p.client, "late", 4), -2);
    char buf[8];
    // The shutdown ends the stream without closing the client's handle, which ~Pair still does.
    // The server's wait is woken by the end of the stream, not by data.
    ASSERT_GT(net::wait_one(p.server, false, kLongWaitMs), 0);
    EXPECT_EQ(net::recv_some(p.server, buf, sizeof buf), 0);
}

TEST(Net, AcknowledgedBytesReachWhatWasSentWhereTheSystemCountsThem) {
    Listener l;
    Pair p(l);
    ASSERT_NE(p.server, net::INVALID_HANDLE);
    std::vector<char> data(256 * 1024, 'x');
    size_t sent = 0;
    std::vector<char> sink(64 * 1024);
    size_t received = 0;
    // One thread plays both ends, so sending and receiving take turns: 256 KiB may not fit into
    // the socket buffers at once, and sending it all first could stall. The round limit and the
    // 100 ms wait keep a broken transfer from looping for ever.
    for (int round = 0; round < 10000 && received < data.size(); ++round) {
        if (sent < data.size()) {
            long n = net::send_some(p.client, data.data() + sent, data.size() - sent);
            ASSERT_NE(n, -2);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (net::wait_one(p.server, false, 100) > 0) {
            long n = net::recv_some(p.server, sink.data(), sink.size());
            ASSERT_GT(n, 0);
            received += static_cast<size_t>(n);
        }
    }
    ASSERT_EQ(received, data.size());
    auto acked = net::bytes_acked(p.client);
    // The last acknowledgements may come in after the server has read the data, so the count is
    // polled for up to 200 x 10 ms, about 2 seconds. A nullopt ends the loop at once.
    for (int i = 0; i < 200 && acked && *acked < sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        acked = net::bytes_acked(p.client);
    }
    // nullopt is honest where the system refuses the figure (Wine); a figure must count what arrived (Linux
    // counts the SYN as one more byte).
    if (acked) {
        // With 262144 bytes sent, 262144 and 262145 are both accepted.
        EXPECT_GE(*acked, sent);
        EXPECT_LE(*acked, sent + 1);
    }
}

TEST(Net, ALowWaterMarkStaysWithinWhatTheReceiveWindowLetsArrive) {
    Listener l;
    Pair p(l);
    ASSERT_NE(p.server, net::INVALID_HANDLE);
    // The return value is the mark that took effect, which may be lower than the 64 MiB asked for;
    // 0 means the system has none.
    int mark = net::set_receive_low_water(p.server, 64 * 1024 * 1024);
    if (mark == 0) GTEST_SKIP() << "this system has no receive low-water mark";
    EXPECT_LT(mark, 64 * 1024 * 1024);
    EXPECT_EQ(net::set_receive_low_water(p.server, 1000), 1000);
    // Asking again after the small mark must give the first value, so lowering the mark does not
    // restrict later requests.
    ASSERT_EQ(net::set_receive_low_water(p.server, 64 * 1024 * 1024), mark);
    // A mark the window could not hold would keep this wait asleep until the sender stalled on a closed window.
    std::vector<char> data(static_cast<size_t>(mark), 'x');
    // The server reads nothing during this loop. Exactly mark bytes are sent, so they have to pile
    // up on its side for the wait below to wake.
    size_t sent = 0;
    for (int round = 0; round < 1000 && sent < data.size(); ++round) {
        long n = net::send_some(p.client, data.data() + sent, data.size() - sent);
        ASSERT_NE(n, -2);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else
            net::wait_one(p.client, true, 100);
    }
    ASSERT_EQ(sent, data.size());
    EXPECT_GT(net::wait_one(p.server, false, 5000), 0);
}

TEST(Net, TellsAddressLiteralsFromNames) {
    struct Case {
        const char* host;
        bool literal;
    };
    // An address followed by more labels is a name, and so is the empty host.
    for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                           {"::1", true},
                                           {"2001:db8::7", true},
                                           {"localhost", false},
                                           {"speed.example", false},
                                           {"127.0.0.1.example", false},
                                           {"", false}})
        EXPECT_EQ(net::is_ip_literal(c.host), c.literal) << c.host;
}

TEST(Net, ResolvingANameThatCannotExistFailsWithAReason) {
    std::string error;
    // The top-level domain "invalid" is reserved and never exists, so the lookup fails on a
    // machine with or without a network.
    EXPECT_TRUE(net::resolve("no-such-host.invalid", 443, &error).empty());
    EXPECT_EQ(error.rfind("name resolution failed: ", 0), 0u) << error;
}

TEST(Env, SetReadAndRemove) {
    using nimbrel::platform::set_env;
    ASSERT_TRUE(set_env("NBL_ENV_TEST", std::string("a value")));
    ASSERT_NE(std::getenv("NBL_ENV_TEST"), nullptr);
    EXPECT_STREQ(std::getenv("NBL_ENV_TEST"), "a value");
    // nullopt removes the variable altogether: getenv then returns null, not an empty string.
    ASSERT_TRUE(set_env("NBL_ENV_TEST", std::nullopt));
    EXPECT_EQ(std::getenv("NBL_ENV_TEST"), nullptr);
}

}  // namespace
