// The xdg desktop shell against a stand-in xdg-open: a script first on PATH that writes
// the arguments it was given to a file. Shows that each target arrives as one argument,
// untouched by any shell, and that the started program does not stay behind as a zombie.
// Revealing a file is tried against a private session bus on which this test serves
// the file manager's ShowItems itself.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop_shell_xdg.hpp"

// Passed to `posix_spawn` below so that the bus daemon inherits this process's environment. POSIX
// leaves the declaration to the program.
extern char** environ;

namespace qvx::platform::linux_gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the lifetime of the object and then puts the earlier state
// back. Objects for the same name can be nested, as long as the inner one is destroyed first.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before `setenv`, which may invalidate the pointer returned by
        // `getenv`.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was absent is removed again, which differs from leaving it set to an
        // empty text.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string. `children_named` relies on this for
// processes that end while it walks /proc.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Children of this process whose command name is `comm`, in any state.
std::vector<std::string> children_named(const std::string& comm) {
    std::vector<std::string> states;
    const std::string own = std::to_string(::getpid());
    std::error_code ec;
    // With the error code, a /proc that cannot be opened gives an empty walk instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only directories whose names are all digits belong to processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        // The command name may itself hold blanks or parentheses, so it is taken from the first
        // "(" to the last ")".
        std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        if (stat.substr(open + 1, close - open - 1) != comm) continue;
        // After ") ": the state letter, then the parent's id.
        std::string rest = stat.substr(close + 2);
        // For "77 (xdg-open) Z 42 ..." the rest is "Z 42 ...": the state is "Z", a zombie, and the
        // parent's id runs from position 2 to the next blank, giving "42".
        std::string state = rest.substr(0, 1);
        std::string ppid = rest.substr(2, rest.find(' ', 2) - 2);
        if (ppid == own) states.push_back(state);
    }
    return states;
}

// Gives each test a temporary directory and puts a recording `xdg-open` first on PATH. Tests start
// the shell under test and then read what the script recorded.
class XdgDesktopShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` replaces the six X in place, so the pattern has to be a writable string and
        // holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "qvx-shell-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir / "bin");
        // Each argument, followed by a NUL byte; the file appears whole when done.
        std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\n"
                                                   "out=\"" << (dir / "args").string() << "\"\n"
                                                   ": > \"$out.tmp\"\n"
                                                   "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out.tmp\"; done\n"
                                                   "mv \"$out.tmp\" \"$out\"\n";
        // Without the execute permission the search along PATH could not start the script.
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        // The old PATH stays behind the new entry because the script needs `mv` from it.
        const char* old_path = std::getenv("PATH");
        path.emplace("PATH", (dir / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    }
    void TearDown() override {
        // PATH is restored before the directory it points to is deleted.
        path.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The arguments the stand-in received, once it has finished writing them.
    std::optional<std::vector<std::string>> received_args() {
        // The opener runs on its own, so the result is polled for up to 60 seconds. No value means
        // that time ran out, while an empty list means a run without arguments.
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            // The script renames the finished file within one directory, so once the name exists
            // the content is complete.
            if (fs::exists(dir / "args")) {
                std::string text = read_file(dir / "args");
                std::vector<std::string> args;
                // Each argument ends with a NUL, so "a\0\0" splits into "a" and an empty argument;
                // nothing is lost or merged.
                for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
                    args.push_back(text.substr(start, end - start));
                }
                return args;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // True once no stand-in started by this process is left, zombie or running.
    bool stand_in_gone() {
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            if (children_named("xdg-open").empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    fs::path dir;
    // Optional, because the variable can be set only once `SetUp` has made the directory, and must
    // be restored at a fixed point in `TearDown`.
    std::optional<ScopedEnv> path;
};

TEST_F(XdgDesktopShellTest, OpenTargetHandsTheTextOverAsOneArgumentAndReapsTheProgram) {
    // Blanks, both kinds of quotes, a separator, a pipe and two forms of command substitution: any
    // shell on the way would split or change this text.
    const std::string url = "https://example.com/a b?q=\"x\";y='z'&$(touch pwned)|`id`";
    XdgDesktopShell shell;
    ASSERT_TRUE(shell.open_target(url));
    auto args = received_args();
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{url});
    // Had a shell evaluated `$(touch pwned)`, the file would lie in the working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_TRUE(stand_in_gone()) << "the finished xdg-open was not reaped";
}

TEST_F(XdgDesktopShellTest, RevealWithoutAFileManagerOnTheBusOpensTheFolder) {
    // No socket exists at this address, so connecting to the session bus fails and the fallback
    // has to be used.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    fs::create_directories(dir / "data; folder");
    std::ofstream(dir / "data; folder" / "app.log") << "line\n";
    XdgDesktopShell shell(500ms);
    ASSERT_TRUE(shell.reveal_file(dir / "data; folder" / "app.log"));
    auto args = received_args();
    ASSERT_TRUE(args);
    // The fallback opens the folder that holds the file, not the file itself, and the blank and
    // semicolon arrive unchanged.
    EXPECT_EQ(*args, std::vector<std::string>{(dir / "data; folder").string()});
    EXPECT_TRUE(stand_in_gone());
}

TEST_F(XdgDesktopShellTest, AMissingOpenerFailsWithTheSystemError) {
    ScopedEnv empty_path("PATH", (dir / "empty").string());
    XdgDesktopShell shell;
    auto opened = shell.open_target("https://example.com");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "No such file or directory");
    // Opening a folder must report a missing program in the same way as opening a target.
    auto folder = shell.open_folder(dir);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "No such file or directory");
}


// A session bus of its own: dbus-daemon started with its address on a pipe. Its
// configuration names no service folders, so no installed file manager is started.
class PrivateBus {
public:
    // Tries two usual places for the daemon, starts the first executable one and waits for its
    // address. If none is found or the start fails, the address stays empty, which the test takes
    // as a reason to skip.
    explicit PrivateBus(const fs::path& dir) {
        fs::path config = dir / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                              << "</listen><auth>EXTERNAL</auth><policy context='default'>"
                                 "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
                                 "<allow own='*'/></policy></busconfig>\n";
        for (const char* dir : {"/usr/bin", "/bin"}) {
            fs::path daemon = fs::path(dir) / "dbus-daemon";
            if (::access(daemon.c_str(), X_OK) != 0) continue;
            int out[2];
            if (::pipe(out) != 0) return;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // The daemon's standard output becomes the pipe, which is where `--print-address=1`
            // writes.
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_addclose(&actions, out[0]);
            std::string program = daemon.string();
            // `--nofork` keeps the daemon in the process that was spawned, so `pid_` stays valid
            // for the signal and the wait in the destructor.
            std::vector<std::string> argv = {program, "--config-file=" + config.string(), "--nofork",
                                             "--nopidfile", "--print-address=1"};
            std::vector<char*> args;
            // These pointers refer to the strings in `argv`, which must stay unchanged until the
            // spawn; the list ends with a null pointer.
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            // After a failed start the id is set back to -1, which skips the read below and makes
            // the destructor do nothing.
            if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
            posix_spawn_file_actions_destroy(&actions);
            ::close(out[1]);
            // With this process's write end closed, a daemon that exits without printing ends the
            // loop by end of file.
            char c;
            while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
            ::close(out[0]);
            return;
        }
    }
    ~PrivateBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting after the signal reaps the daemon, so it is gone before the test's directory is
        // removed.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Serves org.freedesktop.FileManager1.ShowItems on the bus and records the addresses.
class FileManagerStandIn {
public:
    // Connects, registers the object and claims the name in the calling thread, then starts the
    // thread that answers calls. A failure on the way throws nothing; it leaves `ready_` false.
    explicit FileManagerStandIn(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // Calls to a registered object are delivered in the context that was the thread default at
        // registration. Without this push they would go to the default context, which nobody runs
        // here.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // Opens a connection of its own to the given address, not the shared session connection of
        // the process.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
                "</method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {&FileManagerStandIn::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            // The registration holds its own reference to the interface description, so this one
            // can be released.
            g_dbus_node_info_unref(node);
            // The name is requested only after the object is registered, so no call can reach the
            // name before there is a handler for it.
            GVariant* owned = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (owned) {
                guint32 answer = 0;
                g_variant_get(owned, "(u)", &answer);
                ready_ = answer == 1;  // the primary owner
                g_variant_unref(owned);
            }
        }
        g_clear_error(&error);
        // Taken off here because the new thread makes the same context its own default and runs
        // the loop in it.
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FileManagerStandIn() {
        // Quitting lets the thread leave `g_main_loop_run`. After the join no handler can be
        // running, so the connection and the context can be released.
        g_main_loop_quit(loop_);
        thread_.join();
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ready() const { return ready_; }
    // Returns a copy taken under the lock, because `on_call` appends from the loop's thread.
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* stand_in = static_cast<FileManagerStandIn*>(self);
        GVariantIter* uris = nullptr;
        const gchar* startup_id = nullptr;
        // "as" hands over an iterator that has to be freed, while "&s" only lends the text, which
        // belongs to `parameters`.
        g_variant_get(parameters, "(as&s)", &uris, &startup_id);
        std::vector<std::string> call;
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) call.push_back(uri);
        g_variant_iter_free(uris);
        {
            // The call is recorded before the reply is sent, so a caller that has its answer finds
            // the entry in `calls()`.
            std::lock_guard lock(stand_in->mutex_);
            stand_in->calls_.push_back(std::move(call));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    // Written only in the constructor before the thread starts, so it is read without the lock.
    bool ready_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
};

TEST_F(XdgDesktopShellTest, RevealAsksTheFileManagerOnTheSessionBusFirst) {
    PrivateBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    fs::create_directories(dir / "data folder");
    std::ofstream(dir / "data folder" / "app.log") << "line\n";
    XdgDesktopShell shell(2000ms);

    // A bus on which no file manager is registered: the folder opens instead.
    ASSERT_TRUE(shell.reveal_file(dir / "data folder" / "app.log"));
    auto args = received_args();
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{(dir / "data folder").string()});
    // Removes the record of the first reveal, so that a file found later could only come from a
    // new run of `xdg-open`.
    fs::remove(dir / "args");

    FileManagerStandIn file_manager(bus.address());
    ASSERT_TRUE(file_manager.ready());
    ASSERT_TRUE(shell.reveal_file(dir / "data folder" / "app.log"));
    // The file manager receives a file URI, in which the blank of "data folder" becomes %20; the
    // fallback above got a plain path.
    std::vector<std::vector<std::string>> expected = {{"file://" + dir.string() + "/data%20folder/app.log"}};
    EXPECT_EQ(file_manager.calls(), expected);
    EXPECT_TRUE(stand_in_gone());
    EXPECT_FALSE(fs::exists(dir / "args")) << "xdg-open ran although the file manager answered";
}

}  // namespace
}  // namespace qvx::platform::linux_gtk
