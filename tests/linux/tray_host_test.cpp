// Tray host detection against a real session bus and a real X server, each started
// by the test: a host appears when something takes the watcher's bus name or the
// tray manager selection, and goes when it lets go.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <string>

#include "platform/linux/tray_host.hpp"
#include "real_secret_service.hpp"
#include "support/private_x_server.hpp"

namespace qvx::platform::linux_gtk {
namespace {

GDBusConnection* connect_to(const std::string& address) {
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

// Calls a method of the bus itself on `bus` and returns its first uint32 reply.
guint32 bus_call(GDBusConnection* bus, const char* method, const char* name) {
    GVariant* args = std::string(method) == "RequestName" ? g_variant_new("(su)", name, 0u) : g_variant_new("(s)", name);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return 0;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result;
}

TEST(TrayHost, AWatcherOnTheBusCountsWhileItHoldsItsName) {
    const std::string dbus = find_program("dbus-daemon");
    if (dbus.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    int in = -1, out = -1;
    pid_t bus_pid = spawn({dbus, "--session", "--nofork", "--nopidfile", "--print-address=1"}, &in, &out);
    ASSERT_GT(bus_pid, 0);
    ::close(in);
    const std::string address = read_line(out);
    ::close(out);
    ASSERT_FALSE(address.empty());

    EXPECT_FALSE(status_notifier_watcher_present(address));  // a bare bus, as on a desktop with no panel

    // The name alone, with nothing behind it, shows no icon.
    GDBusConnection* watcher = connect_to(address);
    ASSERT_NE(watcher, nullptr);
    ASSERT_EQ(bus_call(watcher, "RequestName", "org.kde.StatusNotifierWatcher"), 1u);  // primary owner
    EXPECT_FALSE(status_notifier_watcher_present(address));
    ASSERT_EQ(bus_call(watcher, "ReleaseName", "org.kde.StatusNotifierWatcher"), 1u);
    // Another name is not a watcher.
    ASSERT_EQ(bus_call(watcher, "RequestName", "org.kde.StatusNotifierItem-1-1"), 1u);
    EXPECT_FALSE(status_notifier_watcher_present(address));
    g_dbus_connection_close_sync(watcher, nullptr, nullptr);
    g_object_unref(watcher);

    // A panel's watcher: it counts while a host is registered with it, not without one.
    for (bool with_host : {true, false}) {
        SCOPED_TRACE(with_host ? "with a host" : "without a host");
        std::vector<std::string> argv{QVX_TRAY_HOST_HELPER, "sni"};
        if (!with_host) argv.push_back("--no-host");
        argv.push_back(address);
        int helper_in = -1, helper_out = -1;
        pid_t helper = spawn(argv, &helper_in, &helper_out);
        ASSERT_GT(helper, 0);
        ::close(helper_in);
        EXPECT_EQ(read_line(helper_out), "ready");
        EXPECT_EQ(status_notifier_watcher_present(address), with_host);
        stop(helper);
        ::close(helper_out);
    }
    stop(bus_pid);
    // Nobody listens at the address any more: no host, and no hang.
    EXPECT_FALSE(status_notifier_watcher_present(address));
}

TEST(TrayHost, ATrayManagerCountsWhileItOwnsTheScreensSelection) {
    qvx::testing::PrivateXServer server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    EXPECT_FALSE(xembed_tray_manager_present(server.display()));

    Window manager = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    Atom tray = XInternAtom(display, selection.c_str(), False);
    Atom other_screen = XInternAtom(display, "_NET_SYSTEM_TRAY_S7", False);
    XSetSelectionOwner(display, other_screen, manager, CurrentTime);
    XSync(display, False);
    EXPECT_FALSE(xembed_tray_manager_present(server.display()));  // a tray on another screen

    XSetSelectionOwner(display, tray, manager, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(xembed_tray_manager_present(server.display()));

    XSetSelectionOwner(display, tray, None, CurrentTime);
    XSync(display, False);
    EXPECT_FALSE(xembed_tray_manager_present(server.display()));
    XCloseDisplay(display);

    EXPECT_FALSE(xembed_tray_manager_present(":9999"));  // no such display
}

}  // namespace
}  // namespace qvx::platform::linux_gtk
