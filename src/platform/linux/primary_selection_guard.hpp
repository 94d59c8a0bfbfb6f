#pragma once
// On X11 a text selection is the PRIMARY selection, and GTK programs drop their
// highlighted selection as soon as another client takes PRIMARY. A window marked here
// must not do that to the program the user works in (the prompt library's runs copy
// that program's selection): while such a window is mapped, the PRIMARY claims of this
// process (its web views' text selections) go to a private selection instead.
#include <gtk/gtk.h>

namespace qvx::platform::linux_gtk {

void leave_primary_selection_while_mapped(GtkWidget* window);

// The selection PRIMARY claims are moved to while a marked window is mapped.
inline constexpr const char* kSetAsidePrimarySelection = "_QVX_SET_ASIDE_PRIMARY";

}  // namespace qvx::platform::linux_gtk
