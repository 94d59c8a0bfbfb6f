#pragma once
// The two small records the shell manages beside AppState: the main window's
// mode and whether its close button quits.
#include <mutex>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

namespace qvx::state {

enum class WindowMode { AlwaysTaskbar = 0, AlwaysTray = 1, UsuallyTray = 2 };

// "always_taskbar", "always_tray", "usually_tray"; anything else is "always_tray".
WindowMode parse_window_mode(std::string_view text);
std::string_view window_mode_text(WindowMode mode);

struct WindowModeState {
    Guarded<WindowMode> mode{"Window mode lock poisoned: ", WindowMode::AlwaysTray};
};

struct CloseOnXState {
    Guarded<bool> close{"Close-on-x lock poisoned: ", false};
};

}  // namespace qvx::state
