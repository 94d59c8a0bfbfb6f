#pragma once
// The desktop's windows as the window manager sees them: which window is active,
// the top-level windows with their programs and states, the monitors and the
// pointer. On Linux: EWMH properties of an X11 window manager
// (platform/linux/desktop_x11.hpp). Tests use platform/fake/fake_desktop.hpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvx::platform {

// An X11 window id (or a fake's number); 0 is never a window.
using WindowId = std::uint64_t;

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct DesktopWindow {
    WindowId id = 0;
    // The owning process; 0 when the window does not say.
    std::int64_t pid = 0;
    // File name of the process's executable (/proc/PID/exe, else its command name); empty when unknown.
    std::string executable;
    // WM_CLASS: instance and class names.
    std::string wm_instance;
    std::string wm_class;
    std::string title;
    // Frame-less outer rectangle in root coordinates.
    ScreenRect rect;
    bool mapped = false;      // viewable, not minimised or hidden
    bool owned = false;       // a transient of another window (a dialog)
    bool tool = false;        // utility, toolbar, menu, splash or skip-taskbar window
    bool desktop = false;     // the desktop itself, or a dock
    bool fullscreen = false;  // _NET_WM_STATE_FULLSCREEN
    bool maximized = false;   // maximised both ways
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // The window the window manager reports active; none when it reports none.
    virtual std::optional<WindowId> active_window() = 0;
    virtual std::optional<DesktopWindow> window(WindowId id) = 0;
    // Every managed top-level window, bottom to top.
    virtual std::vector<DesktopWindow> windows() = 0;
    // The monitors' rectangles (at least one while a screen is known).
    virtual std::vector<ScreenRect> monitors() = 0;
    // The pointer in root coordinates; none when it cannot be told.
    virtual std::optional<std::pair<int, int>> cursor_position() = 0;
    // Asks the window manager to activate the window (give it the keyboard focus).
    virtual bool activate_window(WindowId) { return false; }
    // How long ago the user last pressed a key or moved the mouse anywhere on the
    // desktop; none when that cannot be told.
    virtual std::optional<std::chrono::milliseconds> user_idle_time() { return std::nullopt; }
};

}  // namespace qvx::platform
