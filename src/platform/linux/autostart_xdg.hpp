#pragma once
// Start at log-in on Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/quorvalentix.desktop (default ~/.config), whose
// Exec starts this executable (/proc/self/exe) with "--minimized"; the
// autostart folders of $XDG_CONFIG_DIRS (default /etc/xdg) are the
// machine-wide places an entry is also looked for.
#include <memory>

#include "platform/autostart.hpp"

namespace qvx::platform::linux_gtk {

std::shared_ptr<Autostart> make_xdg_autostart();

}  // namespace qvx::platform::linux_gtk
