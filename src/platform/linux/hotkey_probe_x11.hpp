#pragma once
// The hotkey conflict probe on X11: each probe grabs the chords on a
// throw-away connection (BadAccess: another client holds it); the layout
// questions go through xkbcommon with the layouts the server is configured with.
#include <memory>
#include <string>

#include "platform/hotkey_probe.hpp"

namespace qvx::platform::linux_x11 {

// `display_name` empty: $DISPLAY.
std::shared_ptr<HotkeyProbe> make_x11_hotkey_probe(std::string display_name = {});

}  // namespace qvx::platform::linux_x11
