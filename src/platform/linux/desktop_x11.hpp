#pragma once
// The Desktop on X11 through the window manager's EWMH properties, on a
// connection of its own. Needs an EWMH window manager for the active window and
// the window list; without one, both are empty.
#include <memory>

#include "platform/desktop.hpp"

namespace qvx::platform::linux_x11 {

// None when the display cannot be opened.
std::shared_ptr<Desktop> make_x11_desktop(const char* display_name = nullptr);

// The executable's file name of a process: /proc/PID/exe, else /proc/PID/comm; empty when neither reads.
std::string process_executable_name(std::int64_t pid);

}  // namespace qvx::platform::linux_x11
