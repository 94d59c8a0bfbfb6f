#pragma once
// A clock whose time moves only when the test advances it: a sleep blocks until
// the test has moved the time past its end. For timers that must wait while the
// test acts between their start and their end.
#include <condition_variable>
#include <mutex>

#include "core/clock.hpp"

namespace qvx::testing {

class SteppedClock final : public Clock {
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
        std::unique_lock lock(mutex_);
        const Duration end = elapsed_ + d;
        ++sleepers_;
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return elapsed_ >= end; });
        --sleepers_;
        changed_.notify_all();
    }
    void advance(Duration d) {
        std::lock_guard lock(mutex_);
        elapsed_ += d;
        changed_.notify_all();
    }
    // Waits (real time, bounded) until `count` threads sleep on this clock.
    bool wait_for_sleepers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
    }
    // How many sleeps have begun so far.
    long sleeps_started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int sleepers() const {
        std::lock_guard lock(mutex_);
        return sleepers_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Duration elapsed_{0};
    int sleepers_ = 0;
    long started_ = 0;
};

}  // namespace qvx::testing
