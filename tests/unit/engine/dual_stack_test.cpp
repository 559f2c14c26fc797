// Dual-stack servers on loopback: names given both families through the resolver hook, an IPv6 side that refuses
// or never answers, a forced family, and one look-up per host for a whole run.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/temp_home.h"
#include "core/config.h"
#include "engine/resolver_cache.h"
#include "engine/tcp_socket.h"
#include "engine_fixture.h"
#include "local_server.h"
#include "platform/net.h"

using namespace nimbrel;
namespace nt = nimbrel::testing;
namespace net = nimbrel::platform::net;
using core::IpFamily;
using engine::Json;
using engine::ResolverCache;

namespace {

// The port is left at 0, so a caller that connects has to set one. A literal that does not resolve
// is recorded as a test failure and yields an empty Address, which avoids calling front() on an
// empty list.
net::Address numeric(const std::string& literal) {
    std::string error;
    auto list = net::resolve(literal, 0, &error);
    EXPECT_EQ(list.size(), 1u) << literal << ": " << error;
    return list.empty() ? net::Address{} : list.front();
}

std::vector<std::string> texts(const std::vector<net::Address>& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(net::address_text(a));
    return out;
}

// Reads the port from bytes 2 and 3 of the socket address, high byte first: 8443 is 0x20FB, so
// 0x20 << 8 | 0xFB. at() throws on an address too short to hold one.
uint16_t port_of(const net::Address& a) {
    return static_cast<uint16_t>(a.bytes.at(2) << 8 | a.bytes.at(3));
}

// Names of the test's own, each standing for numeric addresses; counts the look-ups per name.
class FakeNames {
  public:
    explicit FakeNames(std::map<std::string, std::vector<std::string>> names) : names_(std::move(names)) {}

    // The returned function keeps a pointer to this object, so the names must outlive the engine
    // or cache that uses it; the tests declare them first.
    engine::ResolveFn resolver() {
        return [this](const std::string& host, std::string* error, net::Failure* kind) {
            std::vector<net::Address> out;
            {
                std::lock_guard lock(mu_);
                // Counted before the name is searched for, so a failed look-up counts as well.
                ++lookups_[host];
                auto it = names_.find(host);
                if (it == names_.end()) {
                    if (error) *error = "name resolution failed: no such name";
                    if (kind) *kind = net::Failure::NAME_NOT_FOUND;
                    return out;
                }
                for (const auto& literal : it->second)
                    out.push_back(numeric(literal));
            }
            // Sleeps after the lock is released, so overlapping look-ups run side by side and are
            // all counted, instead of queueing behind the first.
            if (delay.count()) std::this_thread::sleep_for(delay);
            return out;
        };
    }
    int lookups(const std::string& host) const {
        std::lock_guard lock(mu_);
        auto it = lookups_.find(host);
        return it == lookups_.end() ? 0 : it->second;
    }
    // Read without the lock, so set it before other threads start looking names up.
    std::chrono::milliseconds delay{0};

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>> names_;
    std::map<std::string, int> lookups_;
};

// A scripted engine on a fake clock that looks names up in `names`, at a steady 20 Mbit/s.
struct NamedRun {
    explicit NamedRun(FakeNames& names) : engine(nullptr, &q, clock) {
        engine.set_resolver(names.resolver());
        engine.rate = [](double) { return 20.0; };
    }
    // clock and q must stay declared before engine: members are built in that order, its
    // constructor takes both, and it is destroyed before them.
    std::shared_ptr<nt::FakeClock> clock = std::make_shared<nt::FakeClock>();
    core::EventQueue q;
    nt::ScriptedEngine engine;
};

// Goes through the drained events once and returns the status texts in order. Error messages are
// appended to errors when it is given; other events are dropped.
std::vector<std::string> statuses(core::EventQueue& q, std::vector<std::string>* errors = nullptr) {
    std::vector<std::string> out;
    for (const auto& e : nt::drain(q)) {
        if (auto* s = std::get_if<core::StatusEvent>(&e)) out.push_back(s->text);
        if (auto* er = std::get_if<core::ErrorEvent>(&e); er && errors) errors->push_back(er->message);
    }
    return out;
}

}  // namespace

// With no forced family, the family of the resolver's first address leads and the two then
// alternate, each keeping its own order: v4, v4, v6 becomes v4, v6, v4. A forced family filters
// the list instead, and if that leaves nothing, the look-up fails with its own text.
TEST(ResolverCache, OrdersByFamilyTurnsAndKeepsOnlyTheForcedFamily) {
    FakeNames names({{"dual.test", {"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"}},
                     {"v4first.test", {"192.0.2.1", "192.0.2.2", "2001:db8::1"}},
                     {"v4only.test", {"192.0.2.1"}}});
    struct Case {
        const char* host;
        IpFamily family;
        std::vector<std::string> order;
        std::string failure;
    } cases[] = {
        {"dual.test", IpFamily::AUTO, {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}, ""},
        {"v4first.test", IpFamily::AUTO, {"192.0.2.1", "2001:db8::1", "192.0.2.2"}, ""},
        {"dual.test", IpFamily::IPV4, {"192.0.2.1", "192.0.2.2"}, ""},
        {"dual.test", IpFamily::IPV6, {"2001:db8::1", "2001:db8::2"}, ""},
        {"v4only.test", IpFamily::IPV6, {}, "У сервера нет адреса IPv6"},
        {"nowhere.test", IpFamily::AUTO, {}, "name resolution failed: no such name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::string(core::ip_family_name(c.family)));
        ResolverCache cache(c.family, names.resolver());
        ResolverCache::Lookup lookup = cache.addresses(c.host, 8443);
        EXPECT_EQ(texts(lookup.addresses), c.order);
        EXPECT_EQ(lookup.failure.detail, c.failure);
        // Only a name that resolved but lost all its addresses to the filter sets this; an unknown
        // name does not.
        EXPECT_EQ(lookup.family_missing, c.failure == "У сервера нет адреса IPv6");
        for (const auto& a : lookup.addresses)
            EXPECT_EQ(port_of(a), 8443);
    }
}

// The 16 callers use 16 different ports and overlap the 50 ms look-up, so a count of one shows
// both that the port does not split the cache and that callers share a look-up still running.
TEST(ResolverCache, OneLookUpPerHostWhateverThePortOrTheNumberOfCallers) {
    FakeNames names({{"a.test", {"::1", "127.0.0.1"}}, {"b.test", {"127.0.0.1"}}});
    names.delay = std::chrono::milliseconds(50);  // callers arrive while the first look-up runs
    ResolverCache cache(IpFamily::AUTO, names.resolver());
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i)
        callers.emplace_back(
            [&, i] { EXPECT_EQ(cache.addresses("a.test", static_cast<uint16_t>(1000 + i)).addresses.size(), 2u); });
    for (auto& t : callers)
        t.join();
    cache.addresses("b.test", 80);
    cache.addresses("b.test", 443);
    EXPECT_EQ(names.lookups("a.test"), 1);
    EXPECT_EQ(names.lookups("b.test"), 1);
    // A failed look-up is not kept: the next caller asks again.
    cache.addresses("nowhere.test", 80);
    cache.addresses("nowhere.test", 80);
    EXPECT_EQ(names.lookups("nowhere.test"), 2);
}

TEST(ResolverCache, TheAddressThatConnectedGoesFirstFromThenOn) {
    FakeNames names({{"dual.test", {"2001:db8::1", "192.0.2.1", "2001:db8::2"}}});
    ResolverCache cache(IpFamily::AUTO, names.resolver());
    ResolverCache::Lookup first = cache.addresses("dual.test", 80);
    ASSERT_EQ(first.addresses.size(), 3u);
    cache.connected("dual.test", first.addresses[1]);
    EXPECT_EQ(texts(cache.addresses("dual.test", 443).addresses),
              (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "2001:db8::2"}));
    ASSERT_TRUE(cache.connected_address("dual.test").has_value());
    EXPECT_EQ(net::address_text(*cache.connected_address("dual.test")), "192.0.2.1");
}

TEST(DualStack, BlackHoledIpv6SideLosesTheRaceToIpv4) {
    // The IPv6 side is a listener with a full queue: the system drops every further connection request, as a
    // broken IPv6 route does. The IPv4 side on the same port answers.
    nt::LocalServer v4;
    const uint16_t port = static_cast<uint16_t>(v4.port());
    // Both sides need the same port, as the name's two addresses share the port in the URL.
    net::Handle v6 = net::listen_loopback(port, 0, /*ipv6=*/true);
    if (v6 == net::INVALID_HANDLE) GTEST_SKIP() << "no IPv6 loopback here, or port " << port << " is taken on it";
    std::vector<std::unique_ptr<engine::TcpSocket>> queued;
    bool full = false;
    // Each filler that connects takes a place in a queue nobody accepts from; the first one that
    // fails within its half second is taken as the sign that it is full. The fillers stay alive in
    // queued until the test ends.
    for (int i = 0; i < 4 && !full; ++i) {
        auto filler = std::make_unique<engine::TcpSocket>();
        engine::TransferFailure f;
        full = !filler->connect("::1", port, 0.5, &f);
        queued.push_back(std::move(filler));
    }
    if (!full) {
        net::close(v6);
        GTEST_SKIP() << "the IPv6 listener's queue never filled here";
    }

    FakeNames names({{"dual.test", {"::1", "127.0.0.1"}}});
    NamedRun run(names);
    auto& engine = run.engine;
    const std::string base = "http://dual.test:" + std::to_string(port);
    auto result = engine.run_test(Json{{"id", 1}, {"name", "Dual"}, {"server", base}}, 4.0);
    ASSERT_TRUE(result.has_value());
    EXPECT_GT((*result)["ping"].get<double>(), 0.0);
    engine::ConnectedPath path = engine.connected_path();
    EXPECT_EQ(path.family, "ipv4");
    EXPECT_EQ(path.address, "127.0.0.1");
    // The shared timestamp ties the path to this record, which does not carry the family itself.
    EXPECT_EQ(path.timestamp, (*result)["timestamp"].get<long long>());
    EXPECT_EQ(names.lookups("dual.test"), 1);
    // Also a single socket, given the two addresses in that order.
    engine::TcpSocket socket;
    engine::TransferFailure failure;
    std::vector<net::Address> both = {numeric("::1"), numeric("127.0.0.1")};
    // numeric leaves the port at 0, so each address needs the server's port before connecting.
    for (auto& address : both)
        net::set_port(address, port);
    ASSERT_TRUE(socket.connect_to(both, 6.0, &failure)) << failure.detail;
    ASSERT_TRUE(socket.connected_address().has_value());
    EXPECT_EQ(net::family_of(*socket.connected_address()), net::Family::IPV4);
    // Closed only now: without the listener, ::1 would refuse instead of staying silent, and the
    // race would not be exercised.
    net::close(v6);
}

TEST(DualStack, IpFamilyOfTheRunComesFromTheOverrideOrTheSetting) {
    // Built first, so LOCALAPPDATA already points to the temporary folder when config is
    // constructed, and still does when it is destroyed.
    nt::TempHome home;
    core::Config config;
    engine::SpeedTestEngine engine(&config);
    struct Case {
        Json stored;
        IpFamily family;
    } cases[] = {{"auto", IpFamily::AUTO}, {"ipv4", IpFamily::IPV4}, {"IPv6", IpFamily::IPV6},
                 {"ipv5", IpFamily::AUTO}, {6, IpFamily::AUTO},      {nullptr, IpFamily::AUTO}};
    EXPECT_EQ(config.get("ip_family"), "auto");
    EXPECT_EQ(engine.ip_family(), IpFamily::AUTO);
    // One engine follows every new setting, so the family cannot be fixed at construction. Letter
    // case does not matter for IPv6, and an unknown name, a number or null means AUTO.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        config.set("ip_family", c.stored);
        EXPECT_EQ(engine.ip_family(), c.family);
    }
    config.set("ip_family", "ipv6");
    // Setting and override disagree here, so IPV4 can only come from the override.
    engine.set_ip_family_override(IpFamily::IPV4);
    EXPECT_EQ(engine.ip_family(), IpFamily::IPV4);
}

TEST(DualStack, RefusingIpv6FirstStillMeasuresOverIpv4AndSaysSo) {
    // Nothing listens on the IPv6 side: the name's first address refuses (or cannot be reached at all).
    nt::LocalServer v4;
    // ::1 comes first, so the run has to get past its failure to reach 127.0.0.1.
    FakeNames names({{"dual.test", {"::1", "127.0.0.1"}}});
    NamedRun run(names);
    auto& engine = run.engine;
    const std::string base = "http://dual.test:" + std::to_string(v4.port());
    auto result = engine.run_test(Json{{"id", 1}, {"name", "Dual"}, {"server", base}}, 4.0);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(engine.connected_path().family, "ipv4");
    EXPECT_EQ(engine.connected_path().address, "127.0.0.1");
    EXPECT_EQ(names.lookups("dual.test"), 1);
    // The record itself is unchanged; the family travels beside it.
    EXPECT_FALSE(result->contains("ip_family"));
}

TEST(DualStack, ForcedFamilyFailsAChosenServerWithoutIt) {
    nt::LocalServer v4;
    FakeNames names({{"v4only.test", {"127.0.0.1"}}, {"v6only.test", {"::1"}}});
    struct Case {
        const char* host;
        IpFamily family;
        const char* error;
    } cases[] = {{"v4only.test", IpFamily::IPV6, "У сервера нет адреса IPv6"},
                 {"v6only.test", IpFamily::IPV4, "У сервера нет адреса IPv4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        NamedRun run(names);
        auto& engine = run.engine;
        auto& q = run.q;
        engine.set_ip_family_override(c.family);
        const std::string base = "http://" + std::string(c.host) + ":" + std::to_string(v4.port());
        EXPECT_FALSE(engine.run_test(Json{{"id", 1}, {"name", "Один"}, {"server", base}}, 4.0).has_value());
        std::vector<std::string> errors;
        statuses(q, &errors);
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
        EXPECT_EQ(engine.connections_opened(), 0u);
        EXPECT_EQ(v4.requests(), 0);
    }
}

// The first server has no address left under IPv6 and is passed over with a status; in a run with
// a chosen server the same lack is an error.
TEST(DualStack, SelectionOverAForcedFamilySkipsServersWithoutItAndSaysWhy) {
    nt::LocalServer v4;
    std::unique_ptr<nt::LocalServer> v6 = nt::LocalServer::ipv6(static_cast<uint16_t>(v4.port()));
    if (!v6->listening()) GTEST_SKIP() << "no IPv6 loopback here, or the port is taken on it";
    const std::string port = std::to_string(v4.port());
    FakeNames names({{"v4only.test", {"127.0.0.1"}}, {"dual.test", {"127.0.0.1", "::1"}}});
    NamedRun run(names);
    auto& engine = run.engine;
    auto& q = run.q;
    engine.set_ip_family_override(IpFamily::IPV6);
    engine.set_servers({Json{{"id", 1}, {"name", "Только IPv4"}, {"server", "http://v4only.test:" + port}},
                        Json{{"id", 2}, {"name", "Оба"}, {"server", "http://dual.test:" + port}}});
    auto result = engine.run_test(std::nullopt, 4.0);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["server_id"], 2);
    std::vector<std::string> shown = statuses(q);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Сервер «Только IPv4» пропущен: нет адреса IPv6"), shown.end());
    EXPECT_EQ(engine.connected_path().family, "ipv6");
    EXPECT_EQ(engine.connected_path().address, "::1");
    // A skipped server costs one look-up too, and the name is not asked for again in the same run.
    EXPECT_EQ(names.lookups("v4only.test"), 1);
    EXPECT_EQ(names.lookups("dual.test"), 1);
}

TEST(DualStack, AWholeRunLooksEachHostUpOnce) {
    // Real workers and probes under load: selection probes, latency samples, transfer connections that reconnect
    // after every answer, and the probes during both phases all share the run's look-ups.
    nt::LocalServer a, b;
    FakeNames names({{"a.test", {"127.0.0.1"}}, {"b.test", {"127.0.0.1"}}});
    core::EventQueue q;
    engine::SpeedTestEngine engine(nullptr, &q);
    engine.set_resolver(names.resolver());
    engine.set_threads_override(2);
    engine.set_servers({Json{{"id", 1}, {"name", "A"}, {"server", "http://a.test:" + std::to_string(a.port())}},
                        Json{{"id", 2}, {"name", "B"}, {"server", "http://b.test:" + std::to_string(b.port())}}});
    auto result = engine.run_test(std::nullopt, 4.0);
    ASSERT_TRUE(result.has_value());
    // More than four connections against one look-up per host shows the reuse; otherwise each new
    // connection could ask again.
    EXPECT_GT(engine.connections_opened(), 4u);
    EXPECT_GT(a.requests() + b.requests(), 4);
    EXPECT_EQ(names.lookups("a.test"), 1);
    EXPECT_EQ(names.lookups("b.test"), 1);
    EXPECT_EQ(engine.connected_path().family, "ipv4");
    // Outside a run nothing is kept: a later probe looks up again.
    EXPECT_TRUE(engine._tcp_ping("http://a.test:" + std::to_string(a.port())).has_value());
    // One look-up from the run plus one from the ping after it.
    EXPECT_EQ(names.lookups("a.test"), 2);
}
