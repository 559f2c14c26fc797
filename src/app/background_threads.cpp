/*
 * Runs each piece of work on its own std::thread, held in a list beside a shared flag that the
 * thread sets last. A new start first joins and drops the flagged entries, so finished threads do
 * not pile up. The mutex guards the list alone: workers read on_failure without it, so it must be
 * set before the first start.
 */
#include "background_threads.h"

#include "core/event_queue.h"

namespace nimbrel::app {

// Destroying a joinable std::thread terminates the process, so the entries are joined first; work
// that never returns blocks here.
BackgroundThreads::~BackgroundThreads() {
    join_all();
}

void BackgroundThreads::start(std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    reap_locked();
    threads_.push_back({std::thread([this, work = std::move(work), done] {
                            try {
                                work();
                            } catch (...) {
                                try {
                                    if (on_failure) on_failure();
                                } catch (...) {
                                }
                            }
                            done->store(true);
                        }),
                        done});
}

void BackgroundThreads::fetch_then_post(core::EventQueue& msgs, std::function<core::Event()> fetch,
                                        core::Event fallback) {
    // The queue is captured by reference and must outlive the worker.
    start([this, &msgs, fetch = std::move(fetch), fallback = std::move(fallback)] {
        std::optional<core::Event> event;
        try {
            event = fetch();
        } catch (...) {
            try {
                if (on_failure) on_failure();
            } catch (...) {
            }
            event = fallback;
        }
        msgs.put(std::move(*event));
    });
}

void BackgroundThreads::reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            // Quick although mu_ is held: setting the flag is the thread's last step.
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void BackgroundThreads::join_all() {
    // Threads may start others while we wait (a sign-in that starts nothing, a scan that posts), so repeat
    // until none is left.
    for (;;) {
        // The joins run outside the lock because a worker may itself call start, which needs mu_.
        std::list<Entry> batch;
        {
            std::lock_guard lock(mu_);
            batch.swap(threads_);
        }
        if (batch.empty()) return;
        for (auto& entry : batch)
            if (entry.thread.joinable()) entry.thread.join();
    }
}

size_t BackgroundThreads::running() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& entry : threads_)
        if (!entry.done->load()) ++n;
    return n;
}

}  // namespace nimbrel::app
