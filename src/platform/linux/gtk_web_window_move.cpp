// Moving the frameless window by its title bar: the page asks after its mousedown,
// and the move starts only while that press is still held.
#include "platform/linux/gtk_web_window.hpp"

namespace qvx::platform::linux_gtk {

void GtkWebWindow::begin_drag() {
    // The page asks after its mousedown; by then the press may be over (a click),
    // and a move started without a held button follows the pointer until the next
    // click. Only a press still held starts the move, from where it was pressed,
    // and the window manager ends it with that button's release.
    if (!primary_held_) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
        GdkModifierType state = GdkModifierType(0);
        if (GdkWindow* gdk_window = gtk_widget_get_window(window_))
            gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &state);
        if (!(state & GDK_BUTTON1_MASK)) {
            primary_held_ = false;
            return;
        }
    }
    primary_held_ = false;  // the window manager takes the press from here
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, primary_press_x_, primary_press_y_, primary_press_time_);
}

gboolean GtkWebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock(); self && event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        self->primary_held_ = true;
        self->primary_press_time_ = event->time;
        self->primary_press_x_ = static_cast<int>(event->x_root);
        self->primary_press_y_ = static_cast<int>(event->y_root);
    }
    return FALSE;
}

gboolean GtkWebWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock(); self && event->button == 1) self->primary_held_ = false;
    return FALSE;
}

}  // namespace qvx::platform::linux_gtk
