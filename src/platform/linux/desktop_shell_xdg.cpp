/*
 * Hands addresses, files and folders to the user's desktop, either by starting xdg-open or by
 * asking the file manager over D-Bus. open_target and open_folder go straight to spawn_detached,
 * while reveal_file tries the bus call first and turns to open_folder on the parent directory when
 * that fails. The bus call blocks the calling thread until it is answered or times out; a spawned
 * program is left running on its own. A successful result therefore means that the request was
 * delivered or the program started, not that something appeared on screen.
 */
#include "platform/linux/desktop_shell_xdg.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "platform/linux/spawn_attributes.hpp"

extern char** environ;

namespace qvx::platform::linux_gtk {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOpener = "xdg-open";

// ShowItems of the file manager; false when no file manager answered.
bool show_items_over_dbus(const fs::path& file, std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (!uri) {
        log::debug("[shell] no file address for the path: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        return false;
    }
    // A connection of its own rather than the process-wide one, so a session bus that
    // went away since an earlier call is not held on to.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // When the address lookup fails, bus stays null with error already set, so both failures share
    // the branch below. The message bus flag makes GIO register with the bus daemon, which routes
    // no calls before that.
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    if (!bus) {
        log::debug("[shell] no session bus: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        g_free(uri);
        return false;
    }
    const gchar* uris[] = {uri, nullptr};
    // The "^as" part copies the null-terminated array into the message, so uri can be freed right
    // after the call. The timeout covers this call alone, not the connecting above.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeout.count()), nullptr, &error);
    g_free(uri);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        log::debug("[shell] the file manager did not show the file: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("no program to start");
    // These pointers refer to the strings in argv, which must stay unchanged until the spawn
    // returns. The cast is needed only for the C signature.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const linux_x11::CleanSignalSpawnAttributes attr;
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence the message is made
    // from rc.
    int rc = ::posix_spawnp(&pid, args[0], nullptr, attr.get(), args.data(), environ);
    if (rc != 0) return fail(std::generic_category().message(rc));

    try {
        // The pid is captured by value because this thread outlives the call. A signal can
        // interrupt waitpid before the child ends, so EINTR means waiting again.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        // The program runs; only its exit status stays uncollected until we exit.
        log::warn("[shell] could not start a reaper for {}: {}", argv.front(), e.what());
    }
    return ok();
}

XdgDesktopShell::XdgDesktopShell(std::chrono::milliseconds dbus_timeout) : dbus_timeout_(dbus_timeout) {}

Result<void> XdgDesktopShell::open_target(const std::string& target) { return spawn_detached({kOpener, target}); }

Result<void> XdgDesktopShell::reveal_file(const fs::path& file) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    // If the path is still relative here, the address conversion fails and the folder fallback
    // takes over.
    if (ec) absolute = file;
    if (show_items_over_dbus(absolute, dbus_timeout_)) return ok();
    return open_folder(absolute.parent_path());
}

Result<void> XdgDesktopShell::open_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    // An absolute path never starts with "-", so xdg-open cannot take it for an option.
    return spawn_detached({kOpener, (ec ? folder : absolute).string()});
}

std::shared_ptr<DesktopShell> make_xdg_desktop_shell() { return std::make_shared<XdgDesktopShell>(); }

}  // namespace qvx::platform::linux_gtk
