/*
 * Runs a function on a thread and signals its end through a shared flag, which lets callers wait
 * with a limit before the join.
 */
#include "engine/worker_thread.h"

namespace nimbrel::engine {

WorkerThread::WorkerThread(std::function<void()> fn) : done_(std::make_shared<Done>()) {
    // The thread holds its own reference to `Done` and never `this`, so the object can be moved
    // meanwhile.
    thread_ = std::thread([done = done_, fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
        }
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
    });
}

WorkerThread::~WorkerThread() {
    if (thread_.joinable()) thread_.join();
}

bool WorkerThread::wait_for(std::chrono::duration<double> limit) {
    // A moved-from object counts as finished.
    if (!done_) return true;
    {
        std::unique_lock lock(done_->mu);
        if (!done_->cv.wait_for(lock, limit, [&] { return done_->done; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
}

bool WorkerThread::finished() const {
    if (!done_) return true;
    std::lock_guard lock(done_->mu);
    return done_->done;
}

}  // namespace nimbrel::engine
