// A GTK window with one text field, the program in front for the hotkey tests:
// every key press that reaches it is appended to the file given as the first
// argument ("press <keyval name>"), and "ready" once the window is mapped.
// With --hold KEY it first grabs Ctrl+Alt+KEY on the root window, as another
// program holding that chord would.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_out;

void append(const std::string& line) {
    if (FILE* f = std::fopen(g_out.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
    append(std::string("press ") + (name ? name : "?"));
    return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
    append("ready");
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    g_out = argv[1];
    if (argc >= 4 && std::strcmp(argv[2], "--hold") == 0) {
        Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[3]));
        XGrabKey(display, code, ControlMask | Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(display, False);
        append("holding");
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "qvx-text-field");
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 80);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
