/*
 * Maps window modes to text and back; both functions must use identical spellings, or a mode would
 * come back as AlwaysTray.
 */
#include "state/window_records.hpp"

namespace qvx::state {

WindowMode parse_window_mode(std::string_view text) {
    if (text == "always_taskbar") return WindowMode::AlwaysTaskbar;
    if (text == "usually_tray") return WindowMode::UsuallyTray;
    return WindowMode::AlwaysTray;
}

std::string_view window_mode_text(WindowMode mode) {
    switch (mode) {
        case WindowMode::AlwaysTaskbar: return "always_taskbar";
        case WindowMode::AlwaysTray: return "always_tray";
        case WindowMode::UsuallyTray: return "usually_tray";
    }
    // Reached only by a value outside the enumerators, such as 3 cast to WindowMode.
    return "always_tray";
}

}  // namespace qvx::state
