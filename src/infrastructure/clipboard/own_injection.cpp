/*
 * Keeps one process-wide stamp of the latest own key sequence behind a mutex: senders move it from
 * in progress to finished, and own_injection_active copies it under the lock, then judges the copy
 * against the caller's time.
 */
#include "infrastructure/clipboard/own_injection.hpp"

#include <mutex>

namespace qvx::infrastructure::clipboard {
namespace {

std::mutex g_lock;
OwnInjectionStamp g_stamp;

}  // namespace

void mark_own_injection_in_progress() {
    std::lock_guard lock(g_lock);
    g_stamp.phase = OwnInjectionPhase::InProgress;
}

void mark_own_injection_finished(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(g_lock);
    g_stamp.phase = OwnInjectionPhase::Finished;
    g_stamp.finished_at = at;
}

OwnInjectionStamp last_own_injection() {
    std::lock_guard lock(g_lock);
    return g_stamp;
}

bool own_injection_active(std::chrono::steady_clock::time_point now) {
    const OwnInjectionStamp stamp = last_own_injection();
    switch (stamp.phase) {
        case OwnInjectionPhase::Never: return false;
        case OwnInjectionPhase::InProgress: return true;
        // The end is exclusive: finished at 1000 ms, a key at 1149 ms still counts as own, one at
        // 1150 ms does not.
        case OwnInjectionPhase::Finished: return now < stamp.finished_at + kOwnInjectionWindow;
    }
    return false;
}

void reset_own_injection_for_tests() {
    std::lock_guard lock(g_lock);
    g_stamp = OwnInjectionStamp{};
}

}  // namespace qvx::infrastructure::clipboard
