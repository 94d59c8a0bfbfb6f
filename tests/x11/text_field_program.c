/* A GTK text field as a paste target for the X11 tests (not the product). Its
 * window is titled "qvx-text-field"; it reads commands from descriptor 3 (a
 * socket the test holds the other end of) and answers there, one a line:
 *   set TEXT   puts TEXT in the field, selects all of it, answers "ok"
 *   get        answers "text:" and the field's text
 *   focus      presents the window, answers "ok"
 * and prints "ready" once the window is shown. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static FILE *reply;

static GtkWidget *entry;
static GtkWidget *window;

static gboolean on_command(GIOChannel *channel, GIOCondition condition, gpointer data) {
    (void)condition;
    (void)data;
    gchar *line = NULL;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return FALSE;
    }
    if (!line) return TRUE;
    g_strchomp(line);
    if (strncmp(line, "set ", 4) == 0 || strcmp(line, "set") == 0) {
        gtk_entry_set_text(GTK_ENTRY(entry), line[3] ? line + 4 : "");
        gtk_widget_grab_focus(entry);
        gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
        fprintf(reply, "ok\n");
    } else if (strcmp(line, "get") == 0) {
        fprintf(reply, "text:%s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
    } else if (strcmp(line, "focus") == 0) {
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(entry);
        fprintf(reply, "ok\n");
    } else {
        fprintf(reply, "unknown\n");
    }
    fflush(reply);
    g_free(line);
    return TRUE;
}

static gboolean on_mapped(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)widget;
    (void)event;
    (void)data;
    fprintf(reply, "ready\n");
    fflush(reply);
    return FALSE;
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "qvx-text-field");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
    reply = fdopen(dup(3), "w");
    if (!reply) return 2;
    GIOChannel *in = g_io_channel_unix_new(3);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
