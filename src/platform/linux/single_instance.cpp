/*
 * Decides at start-up whether this process is the primary copy or a later one that passes its
 * arguments on and gives way. SingleInstance::acquire first tries a GtkApplication registered on
 * the session bus, and turns to LockSocket, a Unix stream socket ordered by a lock file, when
 * there is no bus or registration fails. Both routes end in deliver, which calls the primary's
 * handler with a SecondStart. On the socket route the later copy sends one JSON object, ends its
 * sending side and waits for a short reply, while the primary reads through watches on the GLib
 * main loop.
 */
#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/linux/main_thread.hpp"

namespace qvx::platform::linux_gtk {

namespace {

using json = nlohmann::ordered_json;

// Tested after each received chunk, so a buffer can pass 1048576 by at most one chunk of 4096
// bytes before the client is dropped.
constexpr std::size_t kMaxHandOver = 1 << 20;  // bytes a second start may send
// Running out of this wait only logs a warning; the later copy still gives way.
constexpr int kAckTimeoutMs = 5000;

// The error_code overload keeps a deleted working folder from throwing; the hand-over then carries
// an empty cwd.
std::string current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Null, empty, another user's folder or one without write access is refused, and lock_socket_path
// then turns to /tmp.
bool usable_runtime_dir(const char* dir) {
    if (!dir || !*dir) return false;
    struct stat st {};
    return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && ::access(dir, W_OK) == 0;
}

// The path must fit sun_path together with its terminating zero: with Linux's 108 bytes, 107
// characters are the longest accepted.
bool fill_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// send may take only part of the bytes, so the loop goes on from `done`. On a non-blocking socket
// a full send buffer counts as failure. MSG_NOSIGNAL turns a peer that has closed into an error
// instead of a SIGPIPE, whose default action ends the process.
bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Starts the primary's on_second_start on the main thread, catching what it throws.
void deliver(const std::function<void(SecondStart)>& handler, SecondStart start) {
    log::info("[single-instance] another start handed over {} argument(s)", start.args.size());
    if (!handler) return;
    // The callers are GLib callbacks, and an exception must not unwind through GLib's C frames.
    try {
        handler(std::move(start));
    } catch (const std::exception& e) {
        log::error("[single-instance] second start handler failed: {}", e.what());
    }
}

// ---------------------------------------------------------------- lock socket

class LockSocket {
public:
    ~LockSocket() {
        for (auto& client : clients_) {
            // The watches hold raw pointers to the clients and to this object, so they have to go
            // before what they point at.
            if (client->watch) g_source_remove(client->watch);
            ::close(client->fd);
        }
        if (watch_) g_source_remove(watch_);
        // Set only in a copy that listens, so a later copy never unlinks the primary's socket
        // here.
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlink(path_.c_str());
        }
    }

    // True means this process now listens, false that a running copy accepted the connection, even
    // if the hand-over itself then only logged a warning.
    Result<bool> acquire(const std::vector<std::string>& args, std::function<void(SecondStart)> handler) {
        path_ = lock_socket_path();
        sockaddr_un address{};
        if (!fill_address(path_, address)) return fail("lock socket path too long: " + path_);

        // The lock file orders concurrent starts: the one holding it either
        // reaches a listening primary or becomes the primary.
        std::string lock_path = path_ + ".lock";
        // The file is left on disk on purpose of the lock: were it unlinked, two starts could each
        // lock a different file under the same name.
        int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd < 0) return fail("cannot open " + lock_path + ": " + std::strerror(errno));
        // Waits for a start that is ahead of this one; a signal only restarts the wait. The lock
        // covers connect, unlink, bind and listen together, so no other start can take a socket
        // that is bound but not yet listening for a stale one and remove it.
        while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        auto result = connect_or_listen(address, args, std::move(handler));
        ::flock(lock_fd, LOCK_UN);
        ::close(lock_fd);
        return result;
    }

private:
    // One accepted connection, collecting bytes until the peer ends its message. It lives behind a
    // unique_ptr because its watch keeps its address, which must not change when clients_ grows.
    struct Client {
        LockSocket* owner = nullptr;
        int fd = -1;
        guint watch = 0;
        std::string bytes;
    };

    Result<bool> connect_or_listen(const sockaddr_un& address, const std::vector<std::string>& args,
                                   std::function<void(SecondStart)> handler) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            hand_over(fd, args);
            ::close(fd);
            return false;
        }
        // Saved at once, since close may overwrite errno.
        int connect_error = errno;
        ::close(fd);
        // ECONNREFUSED means a socket file nobody listens on, ENOENT no file at all. Any other
        // error, such as EACCES, does not show that the primary is gone, so the file is left
        // alone.
        if (connect_error != ECONNREFUSED && connect_error != ENOENT) {
            return fail("cannot reach " + path_ + ": " + std::strerror(connect_error));
        }
        ::unlink(path_.c_str());  // left behind by a copy that ended without cleaning up

        // Non-blocking, so that the accept loop in on_accept ends when no client waits instead of
        // stopping the main loop.
        int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
        // bind creates the socket file with mode 0777 & ~0077 = 0700, which matters when it lies
        // in /tmp. The mask belongs to the whole process and is put back right after.
        mode_t old_mask = ::umask(0077);
        int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::umask(old_mask);
        if (bound != 0 || ::listen(listen_fd, 8) != 0) {
            std::string why = std::strerror(errno);
            ::close(listen_fd);
            return fail("cannot listen on " + path_ + ": " + why);
        }
        // The members are set only once listening works; after a failure the destructor finds -1
        // and leaves the path alone.
        listen_fd_ = listen_fd;
        handler_ = std::move(handler);
        watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
        log::info("[single-instance] listening on {}", path_);
        return true;
    }

    // Arguments "-x" and "a.txt" given in /home travel as {"args":["-x","a.txt"],"cwd":"/home"}.
    // The message has no length field: the shutdown after it marks its end, and without that the
    // primary would keep waiting for more while this side waited for the reply.
    void hand_over(int fd, const std::vector<std::string>& args) {
        // Arguments and folder names need not be UTF-8. The replace handler puts U+FFFD for
        // invalid bytes, where the default handler would throw.
        std::string message = json{{"args", args}, {"cwd", current_dir()}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
        if (!write_all(fd, message)) {
            log::warn("[single-instance] could not hand the arguments over: {}", std::strerror(errno));
            return;
        }
        ::shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        char ack[8];
        // recv gives 0 when the primary closes without replying, as finish does for a malformed
        // message. What the reply says is not looked at.
        if (::poll(&p, 1, kAckTimeoutMs) <= 0 || ::recv(fd, ack, sizeof ack, 0) <= 0) {
            log::warn("[single-instance] the running copy did not confirm the hand-over");
        }
    }

    static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
        auto* self = static_cast<LockSocket*>(data);
        // One wake-up may stand for several waiting clients, so all of them are taken.
        while (true) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) break;
            auto entry = std::make_unique<Client>();
            entry->owner = self;
            entry->fd = client;
            // The raw pointer stays good after the push_back below, as moving a unique_ptr does
            // not move the Client.
            entry->watch = g_unix_fd_add(client, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_client,
                                         entry.get());
            self->clients_.push_back(std::move(entry));
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_client(gint fd, GIOCondition, gpointer data) {
        auto* client = static_cast<Client*>(data);
        char buffer[4096];
        while (true) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                client->bytes.append(buffer, static_cast<std::size_t>(n));
                if (client->bytes.size() > kMaxHandOver) {
                    log::warn("[single-instance] dropped an oversized hand-over");
                    // finish destroys the Client, so `client` must not be used after this call.
                    client->owner->finish(client, false);
                    return G_SOURCE_REMOVE;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Everything sent so far has been read; the watch stays for the rest.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            client->owner->finish(client, n == 0);  // end of the message, or a broken connection
            return G_SOURCE_REMOVE;
        }
    }

    // Ends one connection, replying only to a well-formed message. The Client is erased before the
    // handler runs, so the handler is called with no half-finished connection in the list.
    void finish(Client* client, bool complete) {
        std::optional<SecondStart> start;
        if (complete) {
            // With exceptions off, bad or empty input gives a discarded value, for which
            // is_object() is false.
            json message = json::parse(client->bytes, nullptr, false);
            if (message.is_object() && message.contains("args") && message["args"].is_array()) {
                SecondStart s;
                for (const auto& arg : message["args"]) {
                    // Elements of other types are skipped: ["a",1,"b"] gives "a" and "b".
                    if (arg.is_string()) s.args.push_back(arg.get<std::string>());
                }
                if (message.contains("cwd") && message["cwd"].is_string()) s.cwd = message["cwd"].get<std::string>();
                // The reply below goes out before the handler runs, so the later copy does not
                // wait for the handler's work.
                start = std::move(s);
                (void)write_all(client->fd, "ok\n");
            } else {
                log::warn("[single-instance] ignored a malformed hand-over");
            }
        }
        ::close(client->fd);
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (it->get() == client) {
                clients_.erase(it);  // the watch ends with G_SOURCE_REMOVE
                break;
            }
        }
        if (start) deliver(handler_, std::move(*start));
    }

    std::string path_;
    int listen_fd_ = -1;
    guint watch_ = 0;
    std::function<void(SecondStart)> handler_;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace

// Primary and later copies must each arrive at the same path. The uid keeps users apart in the
// shared /tmp: for uid 1000 the name is quorvalentix-1000.sock.
std::string lock_socket_path() {
    std::string name = "quorvalentix-" + std::to_string(::getuid()) + ".sock";
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::string dir = usable_runtime_dir(runtime) ? runtime : "/tmp";
    std::string path = dir + "/" + name;
    // A long runtime folder would make fill_address fail; the /tmp path for uid 1000 has only 27
    // characters.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) path = "/tmp/" + name;
    return path;
}

// ---------------------------------------------------------------- session bus

struct SingleInstance::Impl {
    // `app` stays set on the bus route, `socket` on the other; acquire refuses to run again once
    // either is set.
    GtkApplication* app = nullptr;
    std::function<void(SecondStart)> handler;
    std::unique_ptr<LockSocket> socket;

    ~Impl() {
        if (!app) return;
        // The application's end gives its name back to the bus; the flush sends that now,
        // before this copy spends its last seconds ending.
        GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
        // This reference keeps the connection alive for the flush after the application has
        // dropped its own.
        if (bus) g_object_ref(bus);
        g_object_unref(app);
        if (bus) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }

    // Runs in the primary when a later copy's g_application_run sends its command line. The
    // returned 0 becomes the status that forward sees there.
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        SecondStart start;
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        for (int i = 1; i < argc; ++i) start.args.emplace_back(argv[i]);  // argv[0] is the program
        g_strfreev(argv);
        if (const gchar* cwd = g_application_command_line_get_cwd(command_line)) start.cwd = cwd;
        deliver(impl->handler, std::move(start));
        return 0;
    }

    Result<bool> forward(const std::vector<std::string>& args) {
        // The remote side of g_application_run sends the command line with the
        // working folder and returns the primary's exit status. No options are
        // registered, so GApplication passes every argument through untouched.
        std::vector<std::string> storage;
        // g_application_run expects the program name first, and on_command_line skips it on the
        // other side.
        storage.emplace_back(g_get_prgname() ? g_get_prgname() : "quorvalentix");
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of `storage`, which must not grow from here on.
        for (auto& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        int status = g_application_run(G_APPLICATION(app), static_cast<int>(storage.size()), argv.data());
        if (status != 0) log::warn("[single-instance] the running copy answered the hand-over with {}", status);
        log::info("[single-instance] another copy is running; handed it this start's arguments");
        return false;
    }
};

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}
SingleInstance::~SingleInstance() = default;

Result<bool> SingleInstance::acquire(const std::vector<std::string>& args,
                                     std::function<void(SecondStart)> on_second_start) {
    if (!on_main_thread()) return fail("single instance is acquired on the main thread");
    if (impl_->app || impl_->socket) return fail("single instance already acquired");
    // Stored before registration, because on_command_line reads it from Impl.
    impl_->handler = std::move(on_second_start);

    // Only try the bus when there is one: GIO would otherwise start a bus of its own.
    bool bus_known = g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
    // GIO also finds a bus through the socket $XDG_RUNTIME_DIR/bus when the variable is unset, so
    // that counts as a bus too.
    if (!bus_known) {
        const char* runtime = g_getenv("XDG_RUNTIME_DIR");
        bus_known = runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
    }
    GDBusConnection* bus = nullptr;
    if (bus_known) {
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            log::warn("[single-instance] no session bus ({}); using the lock socket", error ? error->message : "?");
            g_clear_error(&error);
        }
    } else {
        log::info("[single-instance] no session bus address; using the lock socket");
    }

    if (bus) {
        g_object_unref(bus);  // GIO keeps the shared connection
        impl_->app = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(impl_->app, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
        GError* error = nullptr;
        // Registration can succeed without a bus connection, and then no other copy would be
        // noticed; hence the second condition.
        if (g_application_register(G_APPLICATION(impl_->app), nullptr, &error) &&
            g_application_get_dbus_connection(G_APPLICATION(impl_->app))) {
            if (g_application_get_is_remote(G_APPLICATION(impl_->app))) return impl_->forward(args);
            log::info("[single-instance] primary copy as {}", kApplicationId);
            return true;
        }
        log::warn("[single-instance] cannot register {} ({}); using the lock socket", kApplicationId,
                  error ? error->message : "no bus connection");
        g_clear_error(&error);
        g_object_unref(impl_->app);
        // Null again, so ~Impl does not release the application a second time.
        impl_->app = nullptr;
    }

    impl_->socket = std::make_unique<LockSocket>();
    return impl_->socket->acquire(args, impl_->handler);
}

}  // namespace qvx::platform::linux_gtk
