/*
 * Runs queued tasks in submission order on a fixed set of threads that sleep while the queue is
 * empty.
 */
#include "core/thread_pool.h"

namespace nimbrel::core {

ThreadPool::ThreadPool(size_t workers) {
    if (workers == 0) workers = 1;
    workers_.reserve(workers);
    for (size_t i = 0; i < workers; ++i)
        workers_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so a worker about to sleep cannot miss the change.
        stopping_ = true;
        tasks_.clear();  // their futures report broken_promise
    }
    cv_.notify_all();
    for (auto& t : workers_)
        t.join();
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so other workers and submit carry on meanwhile.
        task();
    }
}

}  // namespace nimbrel::core
