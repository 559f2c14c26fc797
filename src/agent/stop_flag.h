// An event flag that sleeping loops can be woken by.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nimbrel::agent {

class StopFlag {
  public:
    void set() {
        {
            std::lock_guard lock(mu_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mu_);
        set_ = false;
    }
    bool is_set() const {
        std::lock_guard lock(mu_);
        return set_;
    }
    // Sleeps up to `d`; true when the flag is (or becomes) set.
    bool wait_for(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [this] { return set_; });
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace nimbrel::agent
