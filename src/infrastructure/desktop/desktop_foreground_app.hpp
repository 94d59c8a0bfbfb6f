#pragma once
// The program in front and the open programs, read from the platform Desktop.
#include <cstdint>
#include <memory>

#include "infrastructure/desktop/foreground_app.hpp"
#include "platform/desktop.hpp"

namespace qvx::infrastructure::desktop {

// Full screen: the window says so (_NET_WM_STATE_FULLSCREEN), or it covers the
// whole monitor it is mostly on while it is neither maximised nor the desktop.
bool window_is_fullscreen(const platform::DesktopWindow& window, const std::vector<platform::ScreenRect>& monitors);

// own_pid is this program's process id (its windows are "own" and never listed).
std::shared_ptr<ForegroundAppProvider> make_desktop_foreground_app(std::shared_ptr<platform::Desktop> desktop,
                                                                   std::int64_t own_pid);

}  // namespace qvx::infrastructure::desktop
