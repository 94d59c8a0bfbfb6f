/*
 * Tells whether anything on the desktop would show a tray icon, asking the session bus first and
 * the X server second. The bus side takes two steps over one connection: the watcher's name must
 * have an owner, and the watcher must then report a registered host. The X side looks for an owner
 * of the tray selection. A failed connection or call counts as no host. Results are not cached,
 * and the caller blocks until the answer is in.
 */
#include "platform/linux/tray_host.hpp"

#include <X11/Xlib.h>
#include <gio/gio.h>

namespace qvx::platform::linux_gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Limits each call on its own, not the pair made by status_notifier_host_on.
constexpr int kBusTimeoutMs = 1000;

bool name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                                                  nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// A watcher alone shows nothing: a host (the panel's tray) must have registered with it.
bool host_registered(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The "(v)" reply type admits a variant of any content, so the inner type is tested before
    // g_variant_get_boolean, which requires a boolean.
    const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

// The order matters: a call to an unowned name could make the bus start a service for it.
bool status_notifier_host_on(GDBusConnection* bus) { return name_has_owner(bus, kWatcherName) && host_registered(bus); }

}  // namespace

bool status_notifier_watcher_present(const std::string& address) {
    if (address.empty()) {
        // The shared session connection: cheap after the first call, and the one the
        // indicator itself registers through.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        bool owned = status_notifier_host_on(bus);
        // Only this reference is dropped; closing the shared connection would cut off its other
        // users in the process.
        g_object_unref(bus);
        return owned;
    }
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    if (!bus) return false;
    bool owned = status_notifier_host_on(bus);
    // This connection is private to the call, so it is closed here.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

bool xembed_tray_manager_present(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) return false;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    // False creates a missing atom, so a screen without a tray simply shows up as a selection
    // without an owner.
    Atom atom = XInternAtom(display, selection.c_str(), False);
    bool owned = atom != None && XGetSelectionOwner(display, atom) != None;
    XCloseDisplay(display);
    return owned;
}

bool tray_host_present() { return status_notifier_watcher_present() || xembed_tray_manager_present(); }

}  // namespace qvx::platform::linux_gtk
