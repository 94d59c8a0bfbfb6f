#pragma once
// The tray icon on Linux: an Ayatana AppIndicator (StatusNotifierItem) with a
// GTK menu. The indicator has no tooltip, so the tooltip text is its title;
// a click on the icon opens the menu (the desktop decides), and the middle
// click activates the icon.
#include <memory>
#include <string>

#include "platform/tray.hpp"

namespace qvx::platform::linux_gtk {

struct AppIndicatorOptions {
    // Icon theme name of the icon; when the theme has no such icon, a generic
    // program icon is shown instead.
    std::string icon_name = "quorvalentix";
    // An extra folder searched for the icon (empty: the theme only).
    std::string icon_theme_path;
};

// On the main thread, after gtk_init.
std::shared_ptr<Tray> make_appindicator_tray(const AppIndicatorOptions& options = {});

}  // namespace qvx::platform::linux_gtk
