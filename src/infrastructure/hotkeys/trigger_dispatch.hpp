#pragma once
// From a match to exactly one run of the trigger callback on a short-lived
// thread of its own: the 300 ms hard rate limit over all triggers, the class
// that decides whether the trigger pause may block it, and the thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/hotkeys/trigger_pause.hpp"

namespace qvx::infrastructure::hotkeys {

// Called with the trigger id on the trigger's thread; no id: the main trigger.
using TriggerCallback = std::function<void(const std::optional<std::string>& trigger_id)>;
using TriggerCallbackPtr = std::shared_ptr<const TriggerCallback>;

inline constexpr std::chrono::milliseconds kTriggerRateLimit{300};

// What a dispatch needs besides the locked state.
struct DispatchContext {
    TriggerCallbackPtr callback;
    std::shared_ptr<TriggerPauseState> pause;
    std::shared_ptr<Clock> clock;
};

// 1 the pause toggle, 2 the cancels and dismisses, 3 a dictation action pressed
// during its own recording, 0 everything else (only class 0 can be paused).
int classify_trigger_id(const HotkeyStateData& state, const std::optional<std::string>& trigger_id);

// Called with the Hotkey state lock held; returns at once. hint: whether the
// trigger's window has the keyboard focus, when the caller knows.
void dispatch_trigger(HotkeyStateData& state, const DispatchContext& ctx, const std::optional<std::string>& trigger_id,
                      std::optional<bool> hint);

// The per-trigger thread's body.
void run_trigger_thread(const std::optional<std::string>& trigger_id, const TriggerCallbackPtr& callback,
                        const std::shared_ptr<TriggerPauseState>& pause, std::optional<bool> hint);

// Calls the callback with the id on a new thread, without rate limit or pause
// check (Escape targets and the waiting paste's triggers).
void spawn_escape_dispatch(const TriggerCallbackPtr& callback, const std::string& reserved_id);

// The hint handed to the running trigger thread (unset outside one).
std::optional<bool> current_dispatch_hint();

}  // namespace qvx::infrastructure::hotkeys
