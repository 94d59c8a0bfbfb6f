#pragma once
// A private X session for the X11 backend tests and benchmarks: Xvfb on a free
// display and openbox as the EWMH window manager, with a temporary HOME; the
// real programs the user would paste into (a GTK text field, xterm, lxterminal)
// and xclip as another clipboard client run on it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace qvx::x11_test {

using namespace std::chrono_literals;
using desktop_test::Environment;
using desktop_test::RunResult;

class X11Session {
public:
    // Starts Xvfb and openbox; throws std::runtime_error when either does not come up.
    X11Session();
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    const std::string& display() const { return display_; }
    const std::filesystem::path& dir() const { return root_; }
    Environment env() const;
    RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s) const;
    // Starts a program on the display; its output goes to dir()/<log_name>.
    pid_t spawn(std::vector<std::string> argv, const std::string& log_name, std::optional<int> pass_fd = {});
    // The id of the first viewable window whose name matches, waiting for it.
    std::optional<unsigned long> wait_for_window(const std::string& name_pattern,
                                                 std::chrono::milliseconds timeout = 20s) const;
    // Makes the window active and waits until the window manager says so.
    bool activate(unsigned long window) const;

private:
    std::filesystem::path root_;
    std::string display_;
    std::vector<pid_t> groups_;
};

// The GTK text field helper: commands and answers over a socket.
class TextField {
public:
    explicit TextField(X11Session& session);
    ~TextField();
    // "set TEXT": the field holds TEXT, all of it selected.
    bool set(const std::string& text);
    std::optional<std::string> text();
    unsigned long window() const { return window_; }

private:
    std::optional<std::string> ask(const std::string& line);
    int socket_ = -1;
    pid_t pid_ = 0;
    unsigned long window_ = 0;
};

// Polls pred every `every` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = 20ms);

// The text field helper program this build made.
std::string text_field_program();

}  // namespace qvx::x11_test
