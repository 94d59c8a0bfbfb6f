#include "platform/linux/primary_selection_guard.hpp"

#include <dlfcn.h>

namespace qvx::platform::linux_gtk {

namespace {

constexpr const char* kLeavesPrimaryKey = "qvx-leaves-primary-selection";

bool window_leaving_primary_is_mapped() {
    GList* toplevels = gtk_window_list_toplevels();
    bool found = false;
    for (GList* l = toplevels; l && !found; l = l->next) {
        auto* widget = GTK_WIDGET(l->data);
        found = g_object_get_data(G_OBJECT(widget), kLeavesPrimaryKey) != nullptr && gtk_widget_get_mapped(widget);
    }
    g_list_free(toplevels);
    return found;
}

}  // namespace

void leave_primary_selection_while_mapped(GtkWidget* window) {
    g_object_set_data(G_OBJECT(window), kLeavesPrimaryKey, GINT_TO_POINTER(1));
}

}  // namespace qvx::platform::linux_gtk

// Takes the place of GTK's own (the executable exports it, so the web engine's calls come
// here) and hands every call on to it; only the target of a PRIMARY claim may change.
// The contents keep their callbacks, so they are served and released as GTK always does.
extern "C" gboolean gtk_clipboard_set_with_data(GtkClipboard* clipboard, const GtkTargetEntry* targets, guint n_targets,
                                                GtkClipboardGetFunc get_func, GtkClipboardClearFunc clear_func,
                                                gpointer user_data) {
    using SetWithData = gboolean (*)(GtkClipboard*, const GtkTargetEntry*, guint, GtkClipboardGetFunc,
                                     GtkClipboardClearFunc, gpointer);
    static const auto gtk_own = reinterpret_cast<SetWithData>(dlsym(RTLD_NEXT, "gtk_clipboard_set_with_data"));
    if (!gtk_own) return FALSE;
    if (clipboard && gtk_clipboard_get_selection(clipboard) == GDK_SELECTION_PRIMARY &&
        qvx::platform::linux_gtk::window_leaving_primary_is_mapped()) {
        GtkClipboard* aside = gtk_clipboard_get_for_display(
            gtk_clipboard_get_display(clipboard),
            gdk_atom_intern_static_string(qvx::platform::linux_gtk::kSetAsidePrimarySelection));
        return gtk_own(aside, targets, n_targets, get_func, clear_func, user_data);
    }
    return gtk_own(clipboard, targets, n_targets, get_func, clear_func, user_data);
}
