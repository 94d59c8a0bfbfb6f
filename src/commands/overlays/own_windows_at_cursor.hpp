#pragma once
// Where a click landed among the program's own windows, and the main window's and
// the chat overlay's focus and visibility: what the waiting paste asks before it
// decides whether a click is meant for the user's program.
#include "application/delivery/overlay_hooks.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands::overlays {

// The cursor (physical pixels) against each window's outer rectangle; left and top
// inclusive, right and bottom exclusive. Hidden, minimised and parked windows hold
// no point.
application::delivery::OwnWindowsAtCursor own_windows_at_cursor(state::AppHandle& app);

application::delivery::OwnWindowsFocus own_windows_focus(state::AppHandle& app);

}  // namespace qvx::commands::overlays
