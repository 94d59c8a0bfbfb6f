#pragma once
// The desktop's keyboard and mouse on X11, on a thread and X connection of
// their own. Every key and button is seen through XInput2 raw events on the
// root window (also while another client holds a grab); the grabbing form
// adds synchronous XGrabKey grabs for the chords of its grab set, in every
// NumLock / CapsLock / ScrollLock variant, and lets the handler's answer
// decide between swallowing the press and replaying it to the program in front.
#include <memory>

#include "platform/input_hooks.hpp"

namespace qvx::platform::linux_x11 {

// Opens its own connection to $DISPLAY when started.
std::shared_ptr<InputHooks> make_x11_input_hooks();

}  // namespace qvx::platform::linux_x11
