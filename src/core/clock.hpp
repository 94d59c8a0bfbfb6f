#pragma once
// Every wait, timeout and timestamp goes through a Clock so tests can run time fast.
#include <chrono>
#include <memory>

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
};

class RealClock final : public Clock {
public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override;
};

// The process-wide clock (a RealClock unless a test installs another).
Clock& default_clock();
std::shared_ptr<Clock> shared_default_clock();
void set_default_clock(std::shared_ptr<Clock> clock);

}  // namespace qvx
