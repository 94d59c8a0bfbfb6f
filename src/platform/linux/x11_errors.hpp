#pragma once
// X errors on the backends' own connections. Xlib has one process-wide error
// handler; ours records errors of the displays registered here (each backend
// registers the connection it opened) and hands every other display's errors to
// the handler that was installed before (GDK's). It never exits the process.
#include <X11/Xlib.h>

namespace qvx::platform::linux_x11 {

// Opens a connection of its own to $DISPLAY (or `name`) and registers it; nullptr when it cannot.
Display* open_display(const char* name = nullptr);
// Unregisters and closes.
void close_display(Display* display);
// The last error code recorded on this display since the previous call (0: none); clears it.
int take_x_error(Display* display);

}  // namespace qvx::platform::linux_x11
