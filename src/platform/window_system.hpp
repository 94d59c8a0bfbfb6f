#pragma once
// Windows with web views, the bridge between pages and the native side, and
// the event loop. The Linux backend is GTK 3 + WebKitGTK 4.1; tests use
// platform/fake/fake_window_system.hpp.
//
// Threading: every method may be called from any thread. Calls made off the
// main thread are carried out on the main thread; getters wait for it there.
// Never call a getter from a worker while the main thread waits for that worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace qvx::platform {

// The scheme and host the embedded front end is served under: qvx://localhost/.
inline constexpr const char* kAssetScheme = "qvx";
inline constexpr const char* kAssetHost = "localhost";

struct WindowConfig {
    std::string label;
    std::string page;  // "index.html", "splash.html", "index.html#result-overlay"
    int width = 800;
    int height = 600;
    std::string title;
    bool resizable = true;
    bool centered = false;
    bool decorations = false;
    bool transparent = true;
    bool shadow = true;
    bool visible = false;
    bool skip_taskbar = false;
    bool always_on_top = false;
    bool focus = true;
    bool drag_drop = true;
    // The window may take the keyboard focus at all (a click included).
    bool accept_focus = true;
    // Mouse events pass through the window to what lies beneath.
    bool click_through = false;
    // The label of a window whose web process this one shares; empty: its own.
    std::string related_to;
    // While the window shows, text selected in it leaves the desktop's selection (X11's
    // PRIMARY) with the program the user works in, which would drop its own highlight.
    bool leaves_desktop_selection = false;
};

struct Position {
    int x = 0;
    int y = 0;
    bool operator==(const Position&) const = default;
};
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// One screen: its full bounds and its work area (without panels), in logical pixels,
// and its scale factor.
struct MonitorInfo {
    Position position;
    Size size;
    Position work_position;
    Size work_size;
    double scale = 1.0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized, FilesDropped };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    std::string label;
    Position position;                // Moved
    Size size;                        // Resized
    std::vector<std::string> paths;   // FilesDropped
    // CloseRequested: the handler sets this to keep the window open.
    bool prevent_close = false;
};

class WebWindow {
public:
    virtual ~WebWindow() = default;
    virtual std::string label() const = 0;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> close() = 0;  // destroys the window
    virtual Result<void> set_focus() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<void> set_skip_taskbar(bool skip) = 0;
    virtual Result<void> set_always_on_top(bool on_top) = 0;
    virtual Result<void> set_focusable(bool focusable) = 0;

    // Logical pixels.
    virtual Result<void> set_position(Position position) = 0;
    virtual Result<Position> outer_position() = 0;
    virtual Result<void> set_size(Size size) = 0;
    virtual Result<Size> outer_size() = 0;
    virtual Result<void> center() = 0;
    // The monitor the window is on (none when it cannot be told).
    virtual Result<std::optional<MonitorInfo>> current_monitor() = 0;
    virtual Result<double> scale_factor() = 0;
    // The size of the window's content area.
    virtual Result<Size> inner_size() { return outer_size(); }
    // The smallest width the user can size the window to.
    virtual Result<void> set_min_width(int) { return fail("minimum width not supported"); }
    // Whether the window holds the keyboard focus.
    virtual Result<bool> is_focused() { return fail("focus state not supported"); }
    // Lets mouse events pass through the window (an empty input shape), or not.
    virtual Result<void> set_ignore_cursor_events(bool) { return fail("click-through not supported"); }
    // Puts the window on top of its stacking layer without activating it.
    virtual Result<void> raise_without_focus() { return ok(); }
    // The window's id on the desktop (platform::WindowId), once it has one.
    virtual Result<std::uint64_t> native_id() { return fail("no native window id"); }

    // Sends a named event with a JSON payload to this window's page.
    virtual Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    // Loads a URL in the window's web view (subject to the navigation guard).
    virtual Result<void> navigate(const std::string& url) = 0;
    virtual Result<std::string> current_url() = 0;
    // Whether the page is still loading (started and not yet finished or failed). A page that
    // is still loading answers nothing yet; events sent to it wait for it.
    virtual bool page_loading() const { return false; }
};

// One call of a command from a page.
struct CommandInvocation {
    std::string command;
    std::shared_ptr<const nlohmann::ordered_json> args;  // an object keyed by argument names
    std::string window_label;                    // the calling window, empty when not a window
    // Settles the page's promise: ok = resolve with value, else reject with value.
    // Must be called exactly once; may be called from any thread; dropped when
    // the window is gone.
    std::function<void(bool ok, const nlohmann::ordered_json& value)> respond;
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit } kind = Kind::Ready;
    std::optional<int> exit_code;  // ExitRequested: the code asked for
    bool prevent_exit = false;     // ExitRequested: the handler sets this to veto
};

struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    virtual Result<std::shared_ptr<WebWindow>> create_window(const WindowConfig& config) = 0;
    virtual std::shared_ptr<WebWindow> get_window(const std::string& label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    // Every monitor; a failure gives none.
    virtual std::vector<MonitorInfo> monitors() = 0;

    virtual Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    virtual Result<void> emit_to(const std::string& label, const std::string& event,
                                 const nlohmann::ordered_json& payload) = 0;

    // Returns true when the command was handled (the handler will respond), false when not:
    // the window system then rejects the call with "command <name> not found".
    virtual void set_command_handler(std::function<bool(CommandInvocation)> handler) = 0;
    // Events a page emits ("overlay-ready", "show-window", "action-error"): label, name, payload.
    virtual void set_page_event_handler(
        std::function<void(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload)>
            handler) = 0;
    // Asked before every navigation of every web view; false refuses it.
    virtual void set_navigation_handler(std::function<bool(const std::string& label, const std::string& url)> handler) = 0;
    virtual void set_window_event_handler(std::function<void(WindowEvent&)> handler) = 0;

    virtual void post_to_main(std::function<void()> task) = 0;
    virtual bool is_main_thread() const = 0;

    // Single instance. Returns true when this process is the primary one; false when another copy
    // runs, in which case this start's arguments have been handed to it and the caller exits 0.
    // on_second_start runs on the main thread of the primary copy.
    virtual Result<bool> acquire_single_instance(const std::vector<std::string>& args,
                                                 std::function<void(SecondStart)> on_second_start) = 0;

    // Shows a message box with an OK button and waits until the user closes it. Main thread,
    // before the loop runs (a start that ends at once: the user must still see why).
    virtual void show_message(const std::string& title, const std::string& text) {
        (void)title;
        (void)text;
    }

    // Runs the event loop: on_ready once the loop exists, on_run_event for loop events.
    // Returns the exit code once the loop has ended.
    virtual int run(std::function<void()> on_ready, std::function<void(RunEvent&)> on_run_event) = 0;
    // Asks the loop to end with code: an ExitRequested event the handler may veto.
    virtual void request_exit(int code) = 0;
    // Ends the loop with code, no veto.
    virtual void exit(int code) = 0;
};

}  // namespace qvx::platform
