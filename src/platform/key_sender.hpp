#pragma once
// Simulated key chords into the program in front, and the physical state of the
// modifier keys. On X11: XTest, with the keycodes of the active keyboard group
// (platform/linux/key_sender_x11.hpp). Tests use platform/fake/fake_key_sender.hpp.
#include <string>

#include "core/result.hpp"

namespace qvx::platform {

enum class KeyChord {
    CtrlC,
    CtrlV,
    CtrlShiftC,  // terminals' copy
    CtrlShiftV,  // terminals' paste
    ShiftInsert, // paste of PRIMARY (xterm, urxvt)
    Enter,
};

const char* key_chord_name(KeyChord chord);

class KeySender {
public:
    virtual ~KeySender() = default;
    // Presses and releases the chord. The events are recognisable as the
    // program's own (the XTEST device); the keyboard group stays as it is.
    virtual Result<void> send(KeyChord chord) = 0;
    // Releases whichever of Shift, Ctrl, Alt and Super are down now.
    virtual void release_modifiers() = 0;
    // Whether Shift, Ctrl, Alt or a Super key is down now.
    virtual bool modifiers_held() = 0;
};

}  // namespace qvx::platform
