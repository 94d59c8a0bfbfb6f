#pragma once
// For every key press and mouse-button press that passes the input gate: which
// trigger fires and whether the press is consumed. Compares the key or button
// and the modifiers held with the bindings of the hotkey state, runs the
// double-tap timers, serves a paste that waits for Enter, a click or a
// hotkey, and routes Escape to the cancels and dismisses.
#include <functional>
#include <string>

#include "infrastructure/hotkeys/trigger_dispatch.hpp"
#include "platform/input_hooks.hpp"

namespace qvx::infrastructure::hotkeys {

// Which of the program's windows has the keyboard focus, and which of them
// handles Escape itself right now.
struct WindowFocus {
    bool main = false;
    bool chat_overlay = false;
    bool prompt_library = false;
    bool main_owns_escape = false;
    bool chat_owns_escape = false;
    bool prompt_library_owns_escape = false;
};

struct MatchContext {
    DispatchContext dispatch;
    // Empty: no window of the program has the focus.
    std::function<WindowFocus()> focus;
};

enum class InputGate { Active, Paused };

// Takes the Hotkey state lock itself; a poisoned lock: not consumed.
// os_modifiers: the modifiers physically held at the event.
bool match_key_chord(HotkeyState& state, const MatchContext& ctx, InputGate gate, const std::string& name,
                     ModifierMask os_modifiers, bool injected);

// Mouse buttons are never consumed.
void handle_mouse_button(HotkeyState& state, const MatchContext& ctx, InputGate gate, platform::MouseButton button,
                         ModifierMask os_modifiers);

// Second press within the window: true (and disarmed); otherwise arms and stores now.
bool check_double_tap(TapTimer& timer, std::chrono::milliseconds window, MonoTime now);

}  // namespace qvx::infrastructure::hotkeys
