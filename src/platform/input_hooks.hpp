#pragma once
// The desktop's keyboard and mouse, seen from one input thread of the backend.
// Listening: every key and button is reported, nothing can be held back.
// Grabbing: the chords of the handlers' grab set are taken from the program
// in front; the handler's answer decides whether the press is swallowed or
// passed on. Keys outside the grab set and every button are only reported.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qvx::platform {

// The four modifiers a hotkey can hold, as bits.
using ModifierMask = std::uint8_t;
inline constexpr ModifierMask kModCtrl = 1;
inline constexpr ModifierMask kModAlt = 2;
inline constexpr ModifierMask kModShift = 4;
inline constexpr ModifierMask kModCmd = 8;

struct KeyInput {
    // The key's name in the hotkey key table ("v", "enter", "esc", "f5", "-"); for a
    // modifier key "ctrl", "alt", "shift" or "cmd"; empty for a key without a name.
    std::string name;
    bool is_modifier = false;
    // The modifiers physically held when the event happened (the key itself not counted).
    ModifierMask held = 0;
    // The event came from the simulated-input device (XTEST): a program sent it.
    bool simulated = false;
};

enum class MouseButton { Left, Middle, Right, X1, X2 };

struct ButtonInput {
    MouseButton button = MouseButton::Left;
    ModifierMask held = 0;
};

// A chord the grabbing form takes: a key name of the table and its exact modifiers.
struct GrabChord {
    std::string key;
    ModifierMask modifiers = 0;
    bool operator==(const GrabChord&) const = default;
};

enum class CaptureForm { Listen, Grab };

struct InputHandlers {
    // True: the press is the program's (swallowed when grabbed).
    std::function<bool(const KeyInput&)> key_press;
    // True: the release is swallowed when the backend can hold it back.
    std::function<bool(const KeyInput&)> key_release;
    // Buttons are never swallowed.
    std::function<void(const ButtonInput&)> button_press;
    // The chords the grabbing form should hold now; read on the input thread
    // (at start, on refresh_grabs, after each handled press, after a keymap change).
    std::function<std::vector<GrabChord>()> grab_set;
    // After the backend grabbed again by itself: the chords another program holds now.
    std::function<void(const std::vector<GrabChord>& taken)> grabs_refused;
};

class InputHooks {
public:
    virtual ~InputHooks() = default;
    // Starts the input thread in the given form with these handlers; a running
    // capture is stopped first. Fails when the desktop offers no input capture.
    virtual Result<void> start(CaptureForm form, InputHandlers handlers) = 0;
    // Ends the input thread; no handler runs after it returns.
    virtual void stop() = 0;
    // Reads the grab set again and grabs it (grabbing form only). Applied before
    // it returns (called from the input thread: after the current event). Gives
    // the chords another program holds.
    virtual std::vector<GrabChord> refresh_grabs() = 0;
};

}  // namespace qvx::platform
