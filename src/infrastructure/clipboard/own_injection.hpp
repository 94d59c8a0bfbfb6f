#pragma once
// The stamp of the program's own simulated keys. The hotkey hook reads it to
// let the program's own c, v and Enter through: never (the state at start)
// counts as not own, in progress as own, finished at t as own until t + 150 ms.
// Every simulated key sequence (copy, paste, Enter) marks it in progress just
// before it sends and finished right after.
#include <chrono>

namespace qvx::infrastructure::clipboard {

enum class OwnInjectionPhase { Never, InProgress, Finished };

struct OwnInjectionStamp {
    OwnInjectionPhase phase = OwnInjectionPhase::Never;
    std::chrono::steady_clock::time_point finished_at{};
};

inline constexpr std::chrono::milliseconds kOwnInjectionWindow{150};

void mark_own_injection_in_progress();
void mark_own_injection_finished(std::chrono::steady_clock::time_point at);
OwnInjectionStamp last_own_injection();
// True while keys are being sent, or before finished_at + 150 ms.
bool own_injection_active(std::chrono::steady_clock::time_point now);
// Back to "never"; for tests.
void reset_own_injection_for_tests();

}  // namespace qvx::infrastructure::clipboard
