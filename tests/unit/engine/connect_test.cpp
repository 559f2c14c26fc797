// Connecting to a server that has several addresses: the attempts race, so one that never answers leaves time
// for the next.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tcp_socket.h"
#include "platform/net.h"

namespace {

namespace net = nimbrel::platform::net;
using nimbrel::engine::FailureCode;
using nimbrel::engine::TcpSocket;
using nimbrel::engine::TransferFailure;

TEST(Connect, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
    // The server's IPv6 side is a listener with a full queue: the system drops every further request, so a
    // connect there is never answered, as over a broken IPv6 route. Its IPv4 side takes connections.
    net::Handle v6 = net::listen_loopback(0, 0, /*ipv6=*/true);
    if (v6 == net::INVALID_HANDLE) GTEST_SKIP() << "no IPv6 loopback here";
    const uint16_t port = net::local_port(v6);
    std::vector<std::unique_ptr<TcpSocket>> queued;
    bool full = false;
    for (int i = 0; i < 4 && !full; ++i) {
        auto filler = std::make_unique<TcpSocket>();
        TransferFailure f;
        full = !filler->connect("::1", port, 0.5, &f);
        if (full) {
            ASSERT_EQ(f.code, FailureCode::connect_timed_out) << f.detail;
        }
        queued.push_back(std::move(filler));
    }
    ASSERT_TRUE(full) << "the IPv6 side's queue never filled";
    net::Handle v4 = net::listen_loopback(port, 16, /*ipv6=*/false);
    ASSERT_NE(v4, net::INVALID_HANDLE) << "port " << port << " is taken on IPv4";

    std::string error;
    std::vector<net::Address> addresses = net::resolve("::1", port, &error);
    const std::vector<net::Address> v4_address = net::resolve("127.0.0.1", port, &error);
    ASSERT_EQ(addresses.size(), 1u) << error;
    ASSERT_EQ(v4_address.size(), 1u) << error;
    addresses.push_back(v4_address[0]);  // the resolver's usual order: IPv6 first

    TcpSocket socket;
    TransferFailure failure;
    const bool connected = socket.connect_to(addresses, 3.0, &failure);
    EXPECT_TRUE(connected) << failure.detail;
    if (connected) {
        net::Handle accepted = net::accept_one(v4);
        EXPECT_NE(accepted, net::INVALID_HANDLE) << "connected over IPv4";
        net::close(accepted);
    }
    net::close(v4);
    net::close(v6);
}

TEST(Connect, NoAddressIsANameFailure) {
    TcpSocket socket;
    TransferFailure failure;
    EXPECT_FALSE(socket.connect_to({}, 1.0, &failure));
    EXPECT_EQ(failure.code, FailureCode::name_not_found);
}

}  // namespace
