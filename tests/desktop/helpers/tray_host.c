/* A tray for the tray tests, as a desktop panel would be one.
 *
 *   qvx_tray_host sni [--no-host] [BUS_ADDRESS]
 *       A StatusNotifier watcher on the session bus (or on BUS_ADDRESS): it owns
 *       org.kde.StatusNotifierWatcher, takes RegisterStatusNotifierItem and says
 *       through IsStatusNotifierHostRegistered that a host shows the items (false
 *       with --no-host). Prints "ready" once it owns the name, then
 *       "item <bus name> <object path>" for each item that registers.
 *   qvx_tray_host xembed
 *       An XEmbed tray on $DISPLAY: it owns _NET_SYSTEM_TRAY_S<screen>, announces
 *       itself with MANAGER, docks each icon that asks into a 32x32 window at the
 *       top left of the screen and prints "ready", then "docked <window id>" with
 *       the id of the window that holds the icon.
 *
 * Each line is flushed at once. It runs until it is killed.
 */
#include <gio/gio.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

/* Plays either kind of tray and reports on standard output, so a caller can wait for its lines.
   main picks the mode: run_watcher exports an object on D-Bus and leaves the work to watcher_call
   and watcher_property under a GLib main loop, while run_xembed handles X events in a loop of its
   own. The two callbacks share with_host and items, which are set up before the object is
   registered. In both modes "ready" is printed only once ownership is confirmed. */
static const char *kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

/* Set from the arguments before the watcher starts and only read after that. */
static gboolean with_host = TRUE;
/* Owns its strings. Entries are added and not taken out, so an item that registers twice is listed
   twice. */
static GPtrArray *items;

/* Serves both declared methods. RegisterStatusNotifierHost has no branch of its own and just gets
   the empty reply. */
static void watcher_call(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *iface,
                         const gchar *method, GVariant *params, GDBusMethodInvocation *invocation, gpointer data) {
    (void)path;
    (void)iface;
    (void)data;
    if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar *service = NULL;
        /* The & borrows the string from params, so it is copied into entry before it is stored. */
        g_variant_get(params, "(&s)", &service);
        /* An item names its bus name, or (as the indicator library does) its object path. */
        const gchar *name = service[0] == '/' ? sender : service;
        const gchar *object = service[0] == '/' ? service : "/StatusNotifierItem";
        /* For example "/org/example/item" sent by ":1.42" becomes ":1.42/org/example/item", and
           "org.example.App" becomes "org.example.App/StatusNotifierItem". */
        gchar *entry = g_strdup_printf("%s%s", name, object);
        g_ptr_array_add(items, entry);
        printf("item %s %s\n", name, object);
        fflush(stdout);
        g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", entry), NULL);
    }
    /* Without a reply the caller would wait until its call timed out; NULL stands for the empty
       result both methods declare. */
    g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant *watcher_property(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *iface,
                                  const gchar *property, GError **error, gpointer data) {
    (void)bus;
    (void)sender;
    (void)path;
    (void)iface;
    (void)error;
    (void)data;
    if (strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(with_host);
    if (strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    /* The interface declares three properties and two are handled above, so what is left is
       RegisteredStatusNotifierItems. */
    GVariantBuilder list;
    /* Naming the type up front lets an empty list still end as a valid array of strings. */
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&list, "s", g_ptr_array_index(items, i));
    return g_variant_builder_end(&list);
}

static int run_watcher(const char *address) {
    items = g_ptr_array_new_with_free_func(g_free);
    GError *error = NULL;
    /* An address needs the message bus flag so that the connection says hello to the bus and gets
       a unique name; g_bus_get_sync does this by itself. */
    GDBusConnection *bus =
        address ? g_dbus_connection_new_for_address_sync(address,
                                                         G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                                         NULL, NULL, &error)
                : g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "tray_host: no bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kWatcherXml, NULL);
    static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, NULL, {0}};
    /* The object is registered before the name is requested, so a client that sees the name appear
       finds the object already there. */
    if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, NULL, NULL,
                                           &error)) {
        fprintf(stderr, "tray_host: %s\n", error->message);
        return 1;
    }
    GVariant *owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        NULL, &error);
    /* Stays 0 when the call fails, so the one test below covers that as well. Only 1 means primary
       owner; with no flags a name held by another gives 2, a place in the queue, and that counts
       as taken too. */
    guint32 result = 0;
    if (owned) g_variant_get(owned, "(u)", &result);
    if (result != 1) {
        fprintf(stderr, "tray_host: the watcher's name is taken\n");
        return 1;
    }
    /* With --no-host the signal is held back, in keeping with the property that reads false. */
    if (with_host)
        g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", NULL, NULL);
    printf("ready\n");
    fflush(stdout);
    /* The callbacks are dispatched from this loop, so "ready" comes before the first "item" line
       even if an item registers at once. */
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}

/* XEmbed system tray protocol: the opcode message's data.l[1] 0 asks to dock data.l[2]. */
#define SYSTEM_TRAY_REQUEST_DOCK 0
#define XEMBED_EMBEDDED_NOTIFY 0

/* Becomes the tray of the default screen by owning its selection, then gives each icon that asks a
   holder window of its own. Ends with 1 if the display cannot be opened or the selection is not
   won; otherwise it stays in the event loop. */
static int run_xembed(void) {
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "tray_host: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    char selection_name[32];
    /* Each screen has its own selection: screen 0 gives "_NET_SYSTEM_TRAY_S0". The prefix takes 18
       of the 32 bytes, which leaves room for the digits of an int. */
    snprintf(selection_name, sizeof selection_name, "_NET_SYSTEM_TRAY_S%d", screen);
    Atom selection = XInternAtom(display, selection_name, False);
    Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    Atom manager_atom = XInternAtom(display, "MANAGER", False);
    Atom xembed = XInternAtom(display, "_XEMBED", False);
    Atom orientation = XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False);
    Atom visual_atom = XInternAtom(display, "_NET_SYSTEM_TRAY_VISUAL", False);

    /* Never mapped: this window only owns the selection and receives the dock requests. */
    Window manager = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    /* Xlib takes format 32 data as an array of long, even where long has 64 bits, so this and
       visual must be long. */
    long horizontal = 0;
    XChangeProperty(display, manager, orientation, XA_CARDINAL, 32, PropModeReplace, (unsigned char *)&horizontal, 1);
    long visual = (long)XVisualIDFromVisual(DefaultVisual(display, screen));
    XChangeProperty(display, manager, visual_atom, XA_VISUALID, 32, PropModeReplace, (unsigned char *)&visual, 1);
    /* Taken only after both properties are set, so an icon that finds the tray can read them right
       away. */
    XSetSelectionOwner(display, selection, manager, CurrentTime);
    if (XGetSelectionOwner(display, selection) != manager) {
        fprintf(stderr, "tray_host: another tray owns %s\n", selection_name);
        return 1;
    }
    XEvent announce;
    memset(&announce, 0, sizeof announce);
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager_atom;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = (long)selection;
    announce.xclient.data.l[2] = (long)manager;
    /* Sent to the root window, where programs started before the tray listen for a new manager. */
    XSendEvent(display, root, False, StructureNotifyMask, &announce);
    XFlush(display);
    printf("ready\n");
    fflush(stdout);

    int docked = 0;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != ClientMessage || event.xclient.message_type != opcode) continue;
        if (event.xclient.data.l[1] != SYSTEM_TRAY_REQUEST_DOCK) continue;
        Window icon = (Window)event.xclient.data.l[2];
        XSetWindowAttributes attributes;
        /* Keeps the window manager from moving or framing the holder, so it stays at the computed
           place. */
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display, screen);
        /* Each step is 32 pixels of icon and a gap of 4, so the holders stand at x = 4, 40, 76 and
           so on; places are not used again. */
        Window holder = XCreateWindow(display, root, 4 + 36 * docked++, 4, 32, 32, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, holder);
        /* The icon is moved into its holder before it is mapped, so this code does not show it as
           a window of its own. */
        XReparentWindow(display, icon, holder, 0, 0);
        XResizeWindow(display, icon, 32, 32);
        XMapWindow(display, icon);
        XEvent notify;
        memset(&notify, 0, sizeof notify);
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
        /* Tells the icon which window embeds it; the next field is the protocol version, 0. */
        notify.xclient.data.l[3] = (long)holder;
        notify.xclient.data.l[4] = 0;
        XSendEvent(display, icon, False, NoEventMask, &notify);
        /* Waits until the server has handled the requests, so a reader of the line below can use
           the holder's id at once. */
        XSync(display, False);
        printf("docked %lu\n", (unsigned long)holder);
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "sni") == 0) {
        const char *address = NULL;
        /* An argument other than --no-host is taken as the address and the last one wins; without
           one, address stays NULL and the session bus is used. */
        for (int i = 2; i < argc; ++i) {
            if (strcmp(argv[i], "--no-host") == 0)
                with_host = FALSE;
            else
                address = argv[i];
        }
        return run_watcher(address);
    }
    if (argc >= 2 && strcmp(argv[1], "xembed") == 0) return run_xembed();
    fprintf(stderr, "usage: qvx_tray_host sni [--no-host] [BUS_ADDRESS] | xembed\n");
    return 2;
}
