/*
 * Gives a test a Secret Service apart from the user's own session. SetUp points HOME and the XDG
 * folders into a fresh temp folder; the test then calls start_daemons itself, which starts the
 * bus, exports the address it prints and starts the keyring on it. That order is required, since
 * the keyring finds the bus through the exported variable. TearDown stops both and deletes the
 * folder. The free helpers also serve tests that need only a bus.
 */
#pragma once
// A private session bus and a gnome-keyring-daemon unlocked with a password, both
// started by the test in a temp HOME. GLib keeps the session bus connection of the
// first daemon, so each process uses one of these.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
// POSIX leaves this declaration to the program. Passing it to posix_spawn hands the children the
// values set with setenv.
extern char** environ;

namespace qvx::platform {

// Looks in fixed folders and ignores PATH; an empty result lets the caller skip its test.
inline std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// Starts a program with argv; its stdin is a pipe whose write end is returned.
inline pid_t spawn(const std::vector<std::string>& argv, int* stdin_fd, int* stdout_fd) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the child kept this write end, it would never see the end of its stdin after the parent
    // closes its own copy.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    *stdin_fd = in[1];
    *stdout_fd = out[0];
    // The caller owns both descriptors and closes them when done.
    return pid;
}

// Reads byte by byte so that nothing after the newline is consumed. If the child exits without
// output, the line is empty.
inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

inline void stop(pid_t pid) {
    // -1 stands for "not started", and kill(-1) would signal every process the user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Waits until `name` has an owner on the bus at `address`, over a connection of its own (GLib's
// shared session connection stays untouched). The bound only keeps a broken start from hanging.
inline bool wait_for_bus_name(const std::string& address, const char* name,
                              std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    if (!bus) return false;
    bool owned = false;
    for (const auto until = std::chrono::steady_clock::now() + bound; !owned && std::chrono::steady_clock::now() < until;) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            // "(b)" stores a gboolean, which is an int, so a C++ bool would be too small here.
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
            owned = has;
        }
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

class RealSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        dbus_ = find_program("dbus-daemon");
        keyring_ = find_program("gnome-keyring-daemon");
        // A skip in SetUp still runs TearDown, which therefore has to cope with an empty home_ and
        // pids of -1.
        if (dbus_.empty() || keyring_.empty()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
        // An array and not a literal, because mkdtemp writes the final name into it.
        char pattern[] = "/tmp/qvx-keyring-XXXXXX";
        home_ = ::mkdtemp(pattern);
        std::filesystem::create_directories(home_ / "runtime");
        std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::unsetenv("DISPLAY");
    }

    // Not part of SetUp, so a test can first look at a session without a bus.
    void start_daemons() {
        int in = -1, out = -1;
        // --nofork keeps the daemon under the returned pid, so stop() reaches it.
        bus_pid_ = spawn({dbus_, "--session", "--nofork", "--nopidfile", "--print-address=1"}, &in, &out);
        ASSERT_GT(bus_pid_, 0);
        ::close(in);
        std::string address = read_line(out);
        ::close(out);
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        keyring_pid_ = spawn({keyring_, "--foreground", "--unlock", "--components=secrets"}, &in, &out);
        ASSERT_GT(keyring_pid_, 0);
        const std::string password = "test-keyring-password";
        ASSERT_EQ(::write(in, password.data(), password.size()), static_cast<ssize_t>(password.size()));
        ::close(in);
        // Kept open until TearDown: a daemon writing to a pipe without a reader would get SIGPIPE.
        keyring_out_ = out;
        // Ready once the daemon has claimed the Secret Service's name.
        ASSERT_TRUE(wait_for_bus_name(address, "org.freedesktop.secrets")) << "the keyring never took its bus name";
    }

    void TearDown() override {
        // The keyring goes before the bus it is connected to, and stop() waits for each, so
        // neither writes into the folder while it is being deleted.
        stop(keyring_pid_);
        stop(bus_pid_);
        if (keyring_out_ >= 0) ::close(keyring_out_);
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }

    std::string dbus_, keyring_;
    std::filesystem::path home_;
    pid_t bus_pid_ = -1, keyring_pid_ = -1;
    int keyring_out_ = -1;
};

}  // namespace qvx::platform
