// The window's worker threads (measurements, sign-in, server loading and scans). They never hold the process
// open: quitting ends it without them. Only an orderly teardown (tests) waits for them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/events.h"

namespace nimbrel::core {
class EventQueue;
}

namespace nimbrel::app {

class BackgroundThreads {
  public:
    BackgroundThreads() = default;
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Runs `work` on a new thread; a failure escaping it goes to `on_failure` (itself never allowed to throw).
    void start(std::function<void()> work);
    // Runs `fetch` on a new thread and posts the event it returns; when it fails, posts `fallback` instead, so
    // the user-interface thread always hears back.
    void fetch_then_post(core::EventQueue& msgs, std::function<core::Event()> fetch, core::Event fallback);
    void join_all();
    size_t running() const;

    std::function<void()> on_failure;

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked();

    mutable std::mutex mu_;
    std::list<Entry> threads_;
};

}  // namespace nimbrel::app
