/*
 * Drives the event queue and the merging of ticks with hand-made batches and with several threads
 * at once. Batches are compared as short text labels, so order, kind and payload are checked
 * together. In the threaded test the producers only put, while one consumer takes bounded portions
 * until the expected number has arrived.
 */
#include "core/event_queue.h"

#include <gtest/gtest.h>

#include <thread>

using namespace nimbrel::core;

namespace {
// Gives one label per event: the kind, then the speed cut to a whole number for a tick or the text
// for a status, as in tick:3. Other kinds show no payload.
std::vector<std::string> describe(const std::vector<Event>& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch) {
        std::string s(event_kind(e));
        if (auto* t = std::get_if<TickEvent>(&e)) s += ":" + std::to_string(static_cast<int>(t->speed));
        if (auto* st = std::get_if<StatusEvent>(&e)) s += ":" + st->text;
        out.push_back(s);
    }
    return out;
}
}  // namespace

TEST(EventQueue, OnlyTheNewestTickOfABatchIsKeptAndMovedToTheEnd) {
    struct Case {
        std::vector<Event> in;
        std::vector<std::string> out;
    } cases[] = {
        {{TickEvent{"download", 1}, TickEvent{"download", 2}, PhaseDoneEvent{"download", 9}, TickEvent{"upload", 3}},
         {"phase_done", "tick:3"}},
        {{TickEvent{"download", 1}, StatusEvent{"s"}}, {"tick:1", "status:s"}},
        {{StatusEvent{"a"}, StatusEvent{"b"}}, {"status:a", "status:b"}},
        {{}, {}},
    };
    for (auto& c : cases)
        EXPECT_EQ(describe(coalesce_ticks(std::move(c.in))), c.out);
}

TEST(EventQueue, PollTakesAtMost240InOrder) {
    EventQueue q;
    for (int i = 0; i < 500; ++i)
        q.put(StatusEvent{std::to_string(i)});
    auto first = q.take();
    ASSERT_EQ(first.size(), 240u);
    EXPECT_EQ(std::get<StatusEvent>(first.front()).text, "0");
    EXPECT_EQ(std::get<StatusEvent>(first.back()).text, "239");
    auto second = q.take();
    EXPECT_EQ(std::get<StatusEvent>(second.front()).text, "240");
    // 500 events leave in portions of 240, 240 and 20.
    EXPECT_EQ(q.take().size(), 20u);
    EXPECT_TRUE(q.take().empty());
    EXPECT_FALSE(q.get_nowait());
}

TEST(EventQueue, ManyProducersLoseNothing) {
    EventQueue q;
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t)
        producers.emplace_back([&q] {
            for (int i = 0; i < 1000; ++i)
                q.put(TickEvent{"download", double(i)});
        });
    size_t taken = 0;
    // Runs while the producers still put. An empty take adds 0 and the loop tries again; at 240 a
    // time, 8000 events need at least 34 takes.
    while (taken < 8000)
        taken += q.take().size();
    for (auto& p : producers)
        p.join();
    EXPECT_EQ(taken, 8000u);
    EXPECT_EQ(event_kind(Event{SessionExpiredEvent{}}), "session_expired");
}
