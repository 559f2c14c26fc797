// A thread that can be waited for with a time limit. A transfer worker stuck in a 6-s time-out must not hold
// up the end of a phase, yet it must be joined before the engine it uses goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace nimbrel::engine {

class WorkerThread {
  public:
    // `fn` runs on the new thread; anything it throws is swallowed there.
    explicit WorkerThread(std::function<void()> fn);
    ~WorkerThread();  // joins
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&&) noexcept = default;

    // True when the thread has finished within `limit` (it is then joined).
    bool wait_for(std::chrono::duration<double> limit);
    bool finished() const;

  private:
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<Done> done_;
    std::thread thread_;
};

}  // namespace nimbrel::engine
