/*
 * Answers questions about windows, monitors, idle time and the pointer by querying the X server
 * and the properties that the window manager keeps on the root window. Each public method locks
 * one mutex for its whole run, because they share a single display connection; the private helpers
 * expect that lock to be held. Window lists are read as ids first and then filled in one by one by
 * describe, so a window may disappear in between and is then left out. Results are read afresh on
 * each call, and only the atoms are kept.
 */
#include "platform/linux/desktop_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/linux/x11_errors.hpp"

namespace qvx::platform::linux_x11 {
namespace {

class X11Desktop final : public Desktop {
public:
    // Takes over the open connection, which the destructor closes. Passing False to XInternAtom
    // creates a missing atom, so a property no client has used yet still gets a valid atom and
    // simply reads as absent.
    explicit X11Desktop(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
        auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
        active_ = atom("_NET_ACTIVE_WINDOW");
        client_list_ = atom("_NET_CLIENT_LIST_STACKING");
        client_list_plain_ = atom("_NET_CLIENT_LIST");
        wm_pid_ = atom("_NET_WM_PID");
        wm_name_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
        wm_state_ = atom("_NET_WM_STATE");
        fullscreen_ = atom("_NET_WM_STATE_FULLSCREEN");
        max_v_ = atom("_NET_WM_STATE_MAXIMIZED_VERT");
        max_h_ = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        hidden_ = atom("_NET_WM_STATE_HIDDEN");
        skip_taskbar_ = atom("_NET_WM_STATE_SKIP_TASKBAR");
        type_ = atom("_NET_WM_WINDOW_TYPE");
        for (const char* name : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                                 "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_SPLASH",
                                 "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                 "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION"})
            tool_types_.push_back(atom(name));
        desktop_types_ = {atom("_NET_WM_WINDOW_TYPE_DESKTOP"), atom("_NET_WM_WINDOW_TYPE_DOCK")};
    }
    ~X11Desktop() override { close_display(display_); }

    std::optional<WindowId> active_window() override {
        std::lock_guard lock(mutex_);
        auto ids = window_property(root_, active_, XA_WINDOW);
        // An absent property and a stored window of 0 both mean that no window is active.
        if (ids.empty() || ids[0] == 0) return std::nullopt;
        return ids[0];
    }

    std::optional<DesktopWindow> window(WindowId id) override {
        std::lock_guard lock(mutex_);
        return describe(static_cast<Window>(id));
    }

    std::vector<DesktopWindow> windows() override {
        std::lock_guard lock(mutex_);
        auto ids = window_property(root_, client_list_, XA_WINDOW);
        // The stacking list runs from bottom to top. The plain list is in order of first mapping,
        // so callers cannot rely on stacking order when this fallback is used.
        if (ids.empty()) ids = window_property(root_, client_list_plain_, XA_WINDOW);
        std::vector<DesktopWindow> out;
        for (auto id : ids)
            if (auto w = describe(static_cast<Window>(id))) out.push_back(std::move(*w));
        return out;
    }

    std::vector<ScreenRect> monitors() override {
        std::lock_guard lock(mutex_);
        std::vector<ScreenRect> out;
        int count = 0;
        // True asks for active monitors only.
        if (XRRMonitorInfo* list = XRRGetMonitors(display_, root_, True, &count)) {
            for (int i = 0; i < count; ++i) out.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
            XRRFreeMonitors(list);
        }
        take_x_error(display_);
        // Without a monitor list the whole X screen counts as one monitor, so the result is never
        // empty.
        if (out.empty()) {
            const int screen = DefaultScreen(display_);
            out.push_back({0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)});
        }
        return out;
    }

    // The X server's own count of the time since the last input of any client, as the
    // screen saver extension keeps it.
    std::optional<std::chrono::milliseconds> user_idle_time() override {
        std::lock_guard lock(mutex_);
        int event_base = 0, error_base = 0;
        if (!XScreenSaverQueryExtension(display_, &event_base, &error_base)) return std::nullopt;
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (!info) return std::nullopt;
        std::optional<std::chrono::milliseconds> idle;
        // The extension counts idle time in milliseconds.
        if (XScreenSaverQueryInfo(display_, root_, info)) idle = std::chrono::milliseconds(info->idle);
        XFree(info);
        return idle;
    }

    std::optional<std::pair<int, int>> cursor_position() override {
        std::lock_guard lock(mutex_);
        Window root_ret = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // Returns False when the pointer is on another X screen, where its coordinates would not
        // relate to this root.
        if (!XQueryPointer(display_, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
        return std::pair{rx, ry};
    }

    // _NET_ACTIVE_WINDOW as a pager would ask (source 2), which window managers
    // honour without their focus-stealing rules.
    bool activate_window(WindowId id) override {
        std::lock_guard lock(mutex_);
        if (id == 0) return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = static_cast<Window>(id);
        event.xclient.message_type = active_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = 0;
        // The event goes to the root window with the substructure masks, since that is where a
        // window manager listens for such requests; the target window is named only inside the
        // event.
        Status sent = XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display_);
        // Success says only that the event was sent. The window manager may still refuse, so a
        // caller that must know has to read active_window afterwards.
        return sent != 0;
    }

private:
    // The 32-bit items of a property (XIDs, atoms, cardinals), empty when absent.
    std::vector<unsigned long> window_property(Window w, Atom property, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        // The length is counted in 32-bit units, so at most 4096 items are read. If the stored
        // type differs from the requested one, Xlib reports zero items and the result is empty.
        if (XGetWindowProperty(display_, w, property, 0, 4096, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            auto* items = reinterpret_cast<unsigned long*>(data);  // Xlib widens format-32 items to long
            out.assign(items, items + count);
        }
        if (data) XFree(data);
        take_x_error(display_);
        return out;
    }

    std::string text_property(Window w, Atom property, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        // The limit of 1024 is again in 32-bit units, which makes 4096 bytes of text. Format 8
        // means plain bytes, and count is then the byte length.
        if (XGetWindowProperty(display_, w, property, 0, 1024, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 8)
            out.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        take_x_error(display_);
        return out;
    }

    bool has_any(const std::vector<unsigned long>& items, const std::vector<Atom>& wanted) {
        for (auto item : items)
            for (auto want : wanted)
                if (item == want) return true;
        return false;
    }

    // Call with mutex_ held. Only a failed attribute query gives none; every later property may be
    // missing and leaves its field empty, zero or false.
    std::optional<DesktopWindow> describe(Window w) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display_, w, &attrs)) {
            take_x_error(display_);
            return std::nullopt;
        }
        DesktopWindow out;
        out.id = w;
        auto pid = window_property(w, wm_pid_, XA_CARDINAL);
        out.pid = pid.empty() ? 0 : static_cast<std::int64_t>(pid[0]);
        if (out.pid > 0) out.executable = process_executable_name(out.pid);
        // Starts with null pointers so that the frees below are skipped when the window has no
        // class hint.
        XClassHint hint{nullptr, nullptr};
        if (XGetClassHint(display_, w, &hint)) {
            if (hint.res_name) out.wm_instance = hint.res_name;
            if (hint.res_class) out.wm_class = hint.res_class;
        }
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        out.title = text_property(w, wm_name_, utf8_);
        // Older clients set only WM_NAME, which is read here if its type is STRING.
        if (out.title.empty()) out.title = text_property(w, XA_WM_NAME, XA_STRING);
        Window child = 0;
        int x = 0, y = 0;
        // attrs.x and attrs.y are relative to the parent, often the window manager's frame, so the
        // window's own origin is translated to the root instead. With a frame at (100, 50) and the
        // client at (4, 24) inside it, this gives (104, 74).
        XTranslateCoordinates(display_, w, root_, 0, 0, &x, &y, &child);
        out.rect = {x, y, attrs.width, attrs.height};
        const auto state = window_property(w, wm_state_, XA_ATOM);
        out.fullscreen = has_any(state, {fullscreen_});
        // A window maximized in one direction only does not count.
        out.maximized = has_any(state, {max_v_}) && has_any(state, {max_h_});
        // IsViewable requires all ancestors to be mapped too. The hidden state is checked as well,
        // because a window manager can mark a window minimized through it.
        out.mapped = attrs.map_state == IsViewable && !has_any(state, {hidden_});
        const auto types = window_property(w, type_, XA_ATOM);
        out.tool = has_any(types, tool_types_) || has_any(state, {skip_taskbar_});
        out.desktop = has_any(types, desktop_types_);
        Window owner = 0;
        // A dialog names its main window through this hint; an owner of 0 counts as none.
        out.owned = XGetTransientForHint(display_, w, &owner) && owner != 0;
        take_x_error(display_);
        return out;
    }

    // Not recursive, so a method that holds it must not call another public method.
    std::mutex mutex_;
    Display* display_;
    Window root_;
    Atom active_, client_list_, client_list_plain_, wm_pid_, wm_name_, utf8_, wm_state_, fullscreen_, max_v_, max_h_,
        hidden_, skip_taskbar_, type_;
    std::vector<Atom> tool_types_, desktop_types_;
};

}  // namespace

std::string process_executable_name(std::int64_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    // Reading this link can be refused for processes of other users, while comm usually remains
    // readable.
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (!ec) {
        // For "foo (deleted)" the size is 13 and the suffix of 10 characters starts at 3; since 3
        // + 10 = 13 it is cut, leaving "foo". The same text in the middle of a name stays.
        std::string name = exe.filename().string();
        // A replaced binary reads as "name (deleted)".
        if (const auto cut = name.rfind(" (deleted)"); cut != std::string::npos && cut + 10 == name.size())
            name.resize(cut);
        if (!name.empty()) return name;
    }
    // The kernel keeps at most 15 characters here, so a long name comes back shortened. If the
    // file cannot be opened, getline leaves name empty.
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::shared_ptr<Desktop> make_x11_desktop(const char* display_name) {
    Display* display = open_display(display_name);
    if (!display) return nullptr;
    return std::make_shared<X11Desktop>(display);
}

}  // namespace qvx::platform::linux_x11
