#pragma once

#include <functional>
#include <mutex>

namespace nimbrel::platform {

// Hands "come forward" requests from the single-instance listener thread to the window. A request that arrives
// before the window has registered (a second start while the first is still building its window) is kept and
// delivered on registration instead of being lost. The callback runs under the lock, so once it has been
// replaced (or cleared before the window goes) no call into the old one is still in flight.
class ActivationRelay {
  public:
    void set(std::function<void()> callback) {
        std::lock_guard lock(mu_);
        callback_ = std::move(callback);
        if (callback_ && pending_) {
            pending_ = false;
            callback_();
        }
    }

    void fire() {
        std::lock_guard lock(mu_);
        if (callback_)
            callback_();
        else
            pending_ = true;
    }

  private:
    std::mutex mu_;
    std::function<void()> callback_;
    bool pending_ = false;
};

}  // namespace nimbrel::platform
