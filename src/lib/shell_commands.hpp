#pragma once
#include "commands/command.hpp"

namespace qvx::lib {

// The small commands answered by the shell itself: health, window mode,
// close-on-x, main window size, platform capabilities, splash.
void register_shell_commands(commands::CommandTable& table);

// Whether the desktop session is a Wayland one: XDG_SESSION_TYPE says so, or, when it names
// no graphical session, WAYLAND_DISPLAY is set.
bool is_wayland_session();

}  // namespace qvx::lib
