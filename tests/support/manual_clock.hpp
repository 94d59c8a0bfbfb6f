#pragma once
// A clock whose sleeps return at once and move its time forward; it records every sleep.
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace qvx::testing {

class ManualClock final : public Clock {
public:
    SystemTime now() const override {
        std::lock_guard lock(mutex_);
        return SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
    }
    MonoTime monotonic_now() const override {
        std::lock_guard lock(mutex_);
        return MonoTime{} + elapsed_;
    }
    void sleep_for(Duration d) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        elapsed_ += d;
    }
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    Duration elapsed_{0};
    std::vector<Duration> sleeps_;
};

}  // namespace qvx::testing
