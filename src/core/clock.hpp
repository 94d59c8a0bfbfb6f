#pragma once
// Every wait, timeout and timestamp goes through a Clock so tests can run time fast.
#include <chrono>
#include <memory>

#include "core/wake_event.hpp"

namespace qvx {

class Clock {
public:
    using SystemTime = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
    virtual MonoTime monotonic_now() const = 0;
    virtual void sleep_for(Duration d) = 0;
    // Waits up to `d` or until `event` is set, whichever comes first; true when it is set.
    virtual bool wait_for(WakeEvent& event, Duration d) {
        if (event.is_set()) return true;
        sleep_for(d);
        return event.is_set();
    }
};

class RealClock final : public Clock {
public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override;
    bool wait_for(WakeEvent& event, Duration d) override { return event.wait_for(d); }
};

// The process-wide clock (a RealClock unless a test installs another).
Clock& default_clock();
std::shared_ptr<Clock> shared_default_clock();
void set_default_clock(std::shared_ptr<Clock> clock);

}  // namespace qvx
