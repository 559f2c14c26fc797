// A name server that does not answer: callers of one host share the one look-up and its failure, a stop ends
// their waits while the look-up still hangs, and neither a cache nor an engine waits for it when it goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/event_queue.h"
#include "engine/resolver_cache.h"
#include "engine/speed_test_engine.h"
#include "engine_fixture.h"
#include "local_server.h"
#include "platform/net.h"

using namespace nimbrel;
namespace nt = nimbrel::testing;
namespace net = nimbrel::platform::net;
using engine::FailureCode;
using engine::Json;
using engine::ResolverCache;

namespace {

// Every look-up of "slow.test" blocks until the test opens the gate, then fails (or gives `answer`); other
// names resolve for real. Held by shared pointer: an abandoned look-up runs on after its cache or engine.
struct SlowName {
    std::optional<std::string> answer;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;

    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    int lookups() {
        std::lock_guard lock(mu);
        return calls;
    }
    static engine::ResolveFn resolver(const std::shared_ptr<SlowName>& name) {
        return [name](const std::string& host, std::string* error, net::Failure* kind) {
            if (host != "slow.test") return net::resolve(host, 0, error, kind);
            std::unique_lock lock(name->mu);
            ++name->calls;
            name->cv.wait(lock, [&] { return name->open; });
            if (name->answer) return net::resolve(*name->answer, 0, error, kind);
            *error = "no answer from the name server";
            *kind = net::Failure::OTHER;
            return std::vector<net::Address>{};
        };
    }
};

// Opens the gate however the test ends, so no caller is left blocked behind a failed check.
struct ReleaseAtEnd {
    std::shared_ptr<SlowName> name;
    ~ReleaseAtEnd() {
        if (name) name->release();
    }
};

// True once `condition` holds; false if it still does not after a bound far beyond what it should take.
bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

constexpr int CALLERS = 32;

}  // namespace

TEST(SlowLookUp, CallersOfOneHostShareOneFailedLookUpAndTheNextCallerAsksAgain) {
    // Callers that can be stopped have the look-up run on a thread of its own; the others wait for it or run it
    // themselves. Either way there is one look-up and every caller gets its failure.
    struct Case {
        const char* name;
        std::function<bool(int)> stoppable;
    } cases[] = {
        {"every caller stoppable", [](int) { return true; }},
        {"no caller stoppable", [](int) { return false; }},
        {"the first not stoppable, then every other", [](int i) { return i % 2 == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = std::make_shared<SlowName>();
        ReleaseAtEnd release{name};
        ResolverCache cache(core::IpFamily::AUTO, SlowName::resolver(name));
        std::vector<ResolverCache::Lookup> results(CALLERS);
        std::vector<std::thread> callers;
        for (int i = 0; i < CALLERS; ++i) {
            if (i == 1) {
                EXPECT_TRUE(eventually([&] { return name->lookups() == 1; }));
            }
            ResolverCache::StopFn never = [] { return false; };
            callers.emplace_back([&, i, stop = c.stoppable(i) ? never : nullptr] {
                results[i] = cache.addresses("slow.test", static_cast<uint16_t>(1000 + i), stop);
            });
        }
        const bool all_waiting = eventually([&] { return cache.waiting("slow.test") == CALLERS; });
        name->release();
        for (auto& t : callers)
            t.join();
        EXPECT_TRUE(all_waiting);
        EXPECT_EQ(name->lookups(), 1);
        for (const auto& r : results) {
            EXPECT_TRUE(r.addresses.empty());
            EXPECT_EQ(r.failure.code, FailureCode::name_not_found);
            EXPECT_EQ(r.failure.detail, "no answer from the name server");
        }
        EXPECT_EQ(cache.waiting("slow.test"), 0u);
        EXPECT_EQ(cache.addresses("slow.test", 80).failure.detail, "no answer from the name server");
        EXPECT_EQ(name->lookups(), 2);
    }
}

TEST(SlowLookUp, AStopEndsEveryWaitWhileTheLookUpHangsAndNothingWaitsForIt) {
    // The look-up hangs until the very end. Either the cache goes away first (it must not wait for the look-up,
    // which then finishes alone), or it stays and keeps the address the abandoned look-up found.
    for (bool destroy_first : {true, false}) {
        SCOPED_TRACE(destroy_first ? "cache destroyed while the look-up hangs" : "cache kept");
        auto name = std::make_shared<SlowName>();
        name->answer = "127.0.0.1";
        std::weak_ptr<SlowName> watched = name;
        ReleaseAtEnd release{name};
        auto cache = std::make_unique<ResolverCache>(core::IpFamily::AUTO, SlowName::resolver(name));
        std::atomic<bool> stop{false};
        const ResolverCache::StopFn stopped = [&stop] { return stop.load(); };
        std::vector<ResolverCache::Lookup> results(CALLERS);
        std::atomic<int> returned{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < CALLERS; ++i)
            callers.emplace_back([&, i] {
                results[i] = cache->addresses("slow.test", 80, stopped);
                ++returned;
            });
        EXPECT_TRUE(eventually([&] { return cache->waiting("slow.test") == CALLERS; }));
        stop = true;
        // Nothing has let the look-up finish: each caller has to end its own wait.
        const bool all_returned = eventually([&] { return returned == CALLERS; });
        const int returned_while_hung = returned;
        if (!all_returned) name->release();
        for (auto& t : callers)
            t.join();
        EXPECT_EQ(returned_while_hung, CALLERS);
        EXPECT_EQ(name->lookups(), 1);
        for (const auto& r : results) {
            EXPECT_TRUE(r.addresses.empty());
            EXPECT_EQ(r.failure.code, FailureCode::interrupted);
        }
        // A caller already stopped neither waits nor starts a look-up of its own.
        EXPECT_EQ(cache->addresses("slow.test", 80, stopped).failure.code, FailureCode::interrupted);
        EXPECT_EQ(cache->waiting("slow.test"), 0u);
        EXPECT_EQ(name->lookups(), 1);

        if (destroy_first) {
            cache.reset();
            name->release();
        } else {
            name->release();
            ResolverCache::Lookup later = cache->addresses("slow.test", 443);
            ASSERT_EQ(later.addresses.size(), 1u);
            EXPECT_EQ(net::address_text(later.addresses[0]), "127.0.0.1");
            EXPECT_EQ(name->lookups(), 1);
            cache.reset();
        }
        // The look-up's thread lets go of everything it held once it ends.
        release.name.reset();
        name.reset();
        EXPECT_TRUE(eventually([&] { return watched.expired(); }));
    }
}

TEST(SlowLookUp, ACancelledRunEndsAndTheEngineGoesWhileAHostLookUpHangs) {
    // The server's own name hangs (the latency stage waits on it), or only the download resource's does (every
    // download worker waits on it).
    nt::LocalServer server;
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        Json record;
    } cases[] = {
        {"server", {{"id", 1}, {"name", "Slow"}, {"server", "http://slow.test:" + port}}},
        {"download resource",
         {{"id", 1}, {"name", "Slow"}, {"server", server.base()}, {"dl_url", "http://slow.test:" + port + "/dl"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = std::make_shared<SlowName>();
        std::weak_ptr<SlowName> watched = name;
        ReleaseAtEnd release{name};
        core::EventQueue q;
        auto engine = std::make_unique<engine::SpeedTestEngine>(nullptr, &q);
        engine->set_resolver(SlowName::resolver(name));
        auto run = std::async(std::launch::async, [&] { return engine->run_test(c.record, 4.0); });
        EXPECT_TRUE(eventually([&] { return name->lookups() == 1; }));
        engine->cancel();
        const bool run_ended = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!run_ended) {
            name->release();
            run.wait();
        }
        auto gone = std::async(std::launch::async, [&] { engine.reset(); });
        const bool engine_gone = gone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        name->release();
        gone.wait();
        EXPECT_TRUE(run_ended) << "the cancelled run waited for the look-up";
        EXPECT_TRUE(engine_gone) << "the engine's destructor waited for the look-up";
        EXPECT_FALSE(run.get().has_value());
        auto events = nt::drain(q);
        ASSERT_FALSE(events.empty());
        auto* last = std::get_if<core::StatusEvent>(&events.back());
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->text, "Замер отменён");
        EXPECT_EQ(name->lookups(), 1);
        release.name.reset();
        name.reset();
        EXPECT_TRUE(eventually([&] { return watched.expired(); }));
    }
}
