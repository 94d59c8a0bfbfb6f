/*
 * Gives each key chord a fixed display text; a value outside the enumerators falls past the switch
 * and yields "?" instead of null.
 */
#include "platform/key_sender.hpp"

namespace qvx::platform {

const char* key_chord_name(KeyChord chord) {
    switch (chord) {
        case KeyChord::CtrlC: return "Ctrl+C";
        case KeyChord::CtrlV: return "Ctrl+V";
        case KeyChord::CtrlShiftC: return "Ctrl+Shift+C";
        case KeyChord::CtrlShiftV: return "Ctrl+Shift+V";
        case KeyChord::ShiftInsert: return "Shift+Insert";
        case KeyChord::Enter: return "Enter";
    }
    return "?";
}

}  // namespace qvx::platform
