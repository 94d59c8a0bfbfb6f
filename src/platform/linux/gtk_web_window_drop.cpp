// Files dropped on a window: the paths of a text/uri-list drop, handed to the window's
// listeners and its page once both the data and the drop itself have arrived.
#include "platform/linux/gtk_web_window.hpp"

#include <utility>

namespace qvx::platform::linux_gtk {

void GtkWebWindow::deliver_drop(std::vector<std::string> paths) {
    drag_paths_.clear();
    drag_context_ = nullptr;
    drop_context_ = nullptr;
    if (paths.empty()) return;
    WindowEvent event;
    event.kind = WindowEventKind::FilesDropped;
    event.label = label_;
    event.paths = paths;
    dispatch(event);
    send_to_page(drop_message(paths));
}

void GtkWebWindow::on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                         guint, guint, gpointer data) {
    auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
    if (!self || !selection) return;
    gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(selection));
    bool uri_list = type && g_strcmp0(type, "text/uri-list") == 0;
    g_free(type);
    if (!uri_list) return;
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    self->drag_context_ = context;
    self->drag_paths_ = std::move(paths);
    if (self->drop_context_ == context) self->deliver_drop(self->drag_paths_);
}

gboolean GtkWebWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
    if (!self) return FALSE;
    if (self->drag_context_ == context && !self->drag_paths_.empty()) {
        self->deliver_drop(self->drag_paths_);
    } else {
        self->drop_context_ = context;  // the data is still on its way
    }
    return FALSE;  // WebKit still hands the drop to the page
}

}  // namespace qvx::platform::linux_gtk
