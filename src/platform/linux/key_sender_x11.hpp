#pragma once
// The KeySender on X11: XTest key events (the server marks them as coming from
// its XTEST device, which is how the hotkey hook tells our keys from the
// user's), with the keycode that gives each key sym in the active keyboard
// group, so the group is never switched. Modifier state from XQueryKeymap.
#include <memory>

#include "platform/key_sender.hpp"

namespace qvx::platform::linux_x11 {

// None when the display cannot be opened or has no XTest.
std::shared_ptr<KeySender> make_x11_key_sender(const char* display_name = nullptr);

}  // namespace qvx::platform::linux_x11
