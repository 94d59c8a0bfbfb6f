#pragma once
// Xlib has one error handler per process. This installs (once) a handler that
// hands the errors of connections registered here to their own sink and every
// other error to the handler that was in place before (GTK's), so no error on a
// backend's connection reaches the default handler, which ends the process.
#include <functional>

#include <X11/Xlib.h>

namespace qvx::platform::linux_x11 {

void register_x_error_sink(Display* display, std::function<void(const XErrorEvent&)> sink);
void unregister_x_error_sink(Display* display);

}  // namespace qvx::platform::linux_x11
