// Time as the phase loop and the latency stage see it; tests substitute a clock they drive themselves.
#pragma once

#include <memory>

namespace nimbrel::engine {

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic seconds from an arbitrary origin.
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
};

class SteadyClock : public Clock {
  public:
    double now() override;
    void sleep(double seconds) override;
};

}  // namespace nimbrel::engine
