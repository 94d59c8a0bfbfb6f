#pragma once
// The notification-area icon and its menu. The Linux backend is
// libayatana-appindicator3 (platform/linux/tray_appindicator.hpp), which has no
// tooltip: the tooltip text is shown as the indicator's title. Tests use
// platform/fake/fake_tray.hpp.
//
// Threading: every method may be called from any thread; the backend carries
// the change out on the main thread. The handlers run on the main thread.
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qvx::platform {

struct TrayMenuItem {
    std::string id;
    std::string label;
    bool checkable = false;
    bool checked = false;
    bool enabled = true;
};

struct TrayIconConfig {
    std::string id;       // "main"
    std::string tooltip;  // shown as the title where the icon has no tooltip
    std::vector<TrayMenuItem> items;  // in menu order, no separators
};

struct TrayHandlers {
    // A menu item was chosen: its id.
    std::function<void(const std::string& id)> on_menu;
    // The icon itself was clicked with the primary button (released over it).
    std::function<void()> on_activate;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Builds the icon and its menu; a second call fails.
    virtual Result<void> create(const TrayIconConfig& config, TrayHandlers handlers) = 0;
    virtual Result<void> set_item_label(const std::string& id, const std::string& label) = 0;
    virtual Result<void> set_item_checked(const std::string& id, bool checked) = 0;
    virtual Result<void> set_tooltip(const std::string& text) = 0;
    // Whether the desktop runs something that shows tray icons right now. Without
    // one the icon is invisible, so a window hidden "to the tray" could never be
    // brought back. Asked afresh on every call: a panel may start or stop at any time.
    virtual bool host_available() = 0;
};

}  // namespace qvx::platform
