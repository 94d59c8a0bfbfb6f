/*
 * Brings up a private X server and window manager, runs programs on them and drives a text field
 * helper over a socket. The session constructor first starts Xvfb, learns the display number
 * through a pipe, and only then starts openbox, because the environment given to children names
 * the display once it is known. Children started with spawn are recorded in one list, which the
 * destructor stops from the newest to the oldest. TextField builds on this: its process belongs to
 * the session, while the socket belongs to the field. Waiting for windows, activation and the
 * window manager goes through wait_until.
 */
#include "x11_session.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

namespace qvx::x11_test {

namespace fs = std::filesystem;
using namespace desktop_test;

// The condition is tested at least once, even with a timeout of zero, and once more after the last
// sleep: with 50 ms and a step of 20 ms it is tested at about 0, 20, 40 and 60 ms. A slow
// condition can overrun the timeout, since it is not interrupted.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

std::string text_field_program() { return QVX_TEXT_FIELD_PROGRAM; }

X11Session::X11Session() {
    // A function-local static, so the call is made once in the process however many sessions are
    // created.
    static bool reaper = (become_subreaper(), true);
    (void)reaper;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/qvx-x11-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "home");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The duplicate gets a number of 10 or higher, which keeps it clear of descriptor 3, where
    // Xvfb is told to write the display number.
    const int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    pid_t xvfb = spawn_child({{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                              env(), root_ / "xvfb.log", write_end});
    groups_.push_back(xvfb);
    ::close(write_end);
    // The write ends held here are closed by now, so an Xvfb that dies early ends the pipe instead
    // of leaving it open from this side.
    auto number = read_line(fds[0], 30s);
    ::close(fds[0]);
    if (!number || number->empty()) throw std::runtime_error("Xvfb did not report a display");
    // From here on env() includes DISPLAY: a reported 1 becomes ":1".
    display_ = ":" + *number;

    groups_.push_back(spawn_child({{"openbox", "--sm-disable"}, env(), root_ / "openbox.log", {}}));
    // An EWMH window manager sets this root property once it is in charge. Activating windows
    // depends on it, so the constructor does not return before.
    const bool managed = wait_until(
        [&] {
            auto r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 5s);
            return r.exit_code == 0 && r.output.find("window id") != std::string::npos;
        },
        30s, 100ms);
    if (!managed) throw std::runtime_error("openbox did not take over the display");
}

X11Session::~X11Session() {
    // Newest first, so the clients and openbox go before Xvfb, which is the first entry. The
    // directory is removed last, when the programs writing to it have been stopped.
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) stop_group(*it, 2s);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

Environment X11Session::env() const {
    const char* path = std::getenv("PATH");
    std::string asan = "detect_leaks=0";  // GTK keeps process-lifetime allocations
    // When an option is repeated the later one wins, so detect_leaks=0 stays in force behind the
    // caller's own options.
    if (const char* extra = std::getenv("ASAN_OPTIONS")) asan = std::string(extra) + ":" + asan;
    Environment env = {
        "PATH=" + std::string(path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
        "LANG=C.UTF-8",
        "HOME=" + (root_ / "home").string(),
        "XDG_RUNTIME_DIR=" + root_.string(),
        "ASAN_OPTIONS=" + asan,
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
        "SHELL=/bin/sh",
    };
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    return env;
}

RunResult X11Session::run(std::vector<std::string> argv, std::chrono::milliseconds timeout) const {
    return run_to_end(std::move(argv), env(), timeout, root_);
}

pid_t X11Session::spawn(std::vector<std::string> argv, const std::string& log_name, std::optional<int> pass_fd) {
    pid_t pid = spawn_child({std::move(argv), env(), root_ / log_name, pass_fd});
    groups_.push_back(pid);
    return pid;
}

std::optional<unsigned long> X11Session::wait_for_window(const std::string& name_pattern,
                                                         std::chrono::milliseconds timeout) const {
    std::optional<unsigned long> found;
    wait_until(
        [&] {
            auto r = run({"xdotool", "search", "--onlyvisible", "--name", name_pattern}, 5s);
            if (r.exit_code != 0 || r.output.empty()) return false;
            // xdotool prints one id on each line and stoul stops at the first line end, so the
            // first match is taken.
            found = std::stoul(r.output);
            return true;
        },
        timeout, 100ms);
    return found;
}

bool X11Session::activate(unsigned long window) const {
    const std::string id = std::to_string(window);
    // The request is repeated in every round, and only the window manager's own answer about the
    // active window ends the wait.
    return wait_until(
        [&] {
            run({"xdotool", "windowactivate", "--sync", id}, 5s);
            auto r = run({"xdotool", "getactivewindow"}, 5s);
            return r.exit_code == 0 && r.output.find(id) == 0;
        },
        20s, 100ms);
}

TextField::TextField(X11Session& session) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    socket_ = fds[0];
    const int child_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    pid_ = session.spawn({text_field_program()}, "text_field.log", child_end);
    ::close(child_end);
    if (read_line(socket_, 30s) != "ready") throw std::runtime_error("the text field did not start");
    auto window = session.wait_for_window("^qvx-text-field$");
    if (!window) throw std::runtime_error("the text field's window did not show");
    window_ = *window;
}

TextField::~TextField() {
    if (socket_ >= 0) ::close(socket_);  // the helper quits at the end of its input
}

// One line out, one line back. The line must hold no line break, as that would end the command
// early. A failed or short write gives nullopt.
std::optional<std::string> TextField::ask(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(socket_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return std::nullopt;
    return read_line(socket_, 10s);
}

bool TextField::set(const std::string& text) { return ask("set " + text) == "ok"; }

std::optional<std::string> TextField::text() {
    auto answer = ask("get");
    // The prefix tells an empty field from a failure: "text:" gives an empty string, any other
    // answer nullopt.
    if (!answer || answer->rfind("text:", 0) != 0) return std::nullopt;
    return answer->substr(5);
}

}  // namespace qvx::x11_test
