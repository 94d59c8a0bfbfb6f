#pragma once
// An event a background loop sleeps on between its rounds: set() ends every wait at
// once (and every later one), so the loop stops without waiting out its pause.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvx {

class WakeEvent {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // Waits up to `timeout`; true when the event is set.
    bool wait_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace qvx
