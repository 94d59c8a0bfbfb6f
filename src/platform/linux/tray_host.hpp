#pragma once
// Finding out whether the desktop shows tray icons. Two kinds of host exist: a
// StatusNotifier watcher on the session bus (the indicator registers with it),
// and an XEmbed tray manager owning the X selection _NET_SYSTEM_TRAY_S<screen>
// (the indicator falls back to an embedded icon there). Either one is enough.
//
// Safe from any thread: each check uses a connection of its own or GLib's
// thread-safe shared bus connection, never GTK's X connection.
#include <string>

namespace qvx::platform::linux_gtk {

// An owner of org.kde.StatusNotifierWatcher on the bus at `address` with a host
// registered (IsStatusNotifierHostRegistered): a watcher without a host shows no
// icon. An empty address means the session bus. No bus, or no answer within a
// second: false.
bool status_notifier_watcher_present(const std::string& address = {});

// An owner of the tray manager selection of the default screen of the display
// `display_name` (empty: $DISPLAY). A display that cannot be opened: false.
bool xembed_tray_manager_present(const std::string& display_name = {});

// Either host, on the session bus and $DISPLAY.
bool tray_host_present();

}  // namespace qvx::platform::linux_gtk
