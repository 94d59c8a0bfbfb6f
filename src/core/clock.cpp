/*
 * Keeps one replaceable process-wide clock behind a mutex, created as a RealClock on first use.
 * Callers of shared_default_clock share ownership, so their clock outlives a later replacement.
 */
#include "core/clock.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace qvx {

void RealClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

namespace {
std::mutex g_clock_mutex;
std::shared_ptr<Clock>& clock_slot() {
    static std::shared_ptr<Clock> slot = std::make_shared<RealClock>();
    return slot;
}
}  // namespace

std::shared_ptr<Clock> shared_default_clock() {
    std::lock_guard lock(g_clock_mutex);
    return clock_slot();
}

Clock& default_clock() { return *shared_default_clock(); }

void set_default_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(g_clock_mutex);
    // Passing null puts a new RealClock back.
    clock_slot() = clock ? std::move(clock) : std::make_shared<RealClock>();
}

}  // namespace qvx
