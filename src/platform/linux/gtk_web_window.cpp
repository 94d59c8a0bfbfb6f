/*
 * Puts a WebKitGTK view inside a top-level GTK window and carries messages between its page and
 * the program. Operations such as show or set_size run through act and query on the main thread,
 * where a destroyed window answers with an error. GTK and WebKit signals arrive in static
 * handlers, which turn them into events for the hub, replies to the page or changes of state.
 * Scripts for the page wait in pending_ until a load commits. The widget can be destroyed well
 * before the C++ object dies: destroyed_ marks the first, and the destructor releases the widget
 * reference.
 */
#include "platform/linux/gtk_web_window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "platform/linux/asset_scheme.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/primary_selection_guard.hpp"
#include "platform/linux/window_hub.hpp"

namespace qvx::platform::linux_gtk {

namespace {

using json = nlohmann::ordered_json;
using WeakWindow = std::weak_ptr<GtkWebWindow>;

// The data is the weak reference that connect allocated. A handler must keep the returned pointer
// for its whole run, since an event it dispatches may drop the other owners; null means the object
// is gone.
std::shared_ptr<GtkWebWindow> lock(gpointer data) { return static_cast<WeakWindow*>(data)->lock(); }

// Takes ownership of a GLib-allocated string and frees it after copying; null becomes an empty
// string.
std::string take_gchar(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// A server timestamp lets the window manager's focus-stealing rule accept a
// programmatic raise.
guint32 focus_timestamp(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    // A window that is not yet realized has no GdkWindow, and one on another backend has no X
    // server to ask; both fall through to GDK_CURRENT_TIME.
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
    return GDK_CURRENT_TIME;
}

// Reply state shared by the copies of one invocation's respond function. When
// the last copy goes without an answer the page's promise is rejected, so no
// call is left hanging.
struct PendingReply {
    // Weak, because a command may answer long after its window closed; send_to_page then drops the
    // reply.
    WeakWindow window;
    json id;
    std::string command;
    // Atomic because a command handler may answer from a worker thread while another copy answers
    // elsewhere.
    std::atomic<bool> answered{false};

    void answer(bool ok, const json& value) {
        // The exchange lets exactly one caller see false, so the first answer wins even when two
        // threads race, and the page's promise is settled once.
        if (answered.exchange(true)) {
            log::warn("[ipc] second reply to {} (call {}) dropped", command, dump_json(id));
            return;
        }
        GtkWebWindow::send_to_page(window, native_message_script(reply_message(id, ok, value)));
    }

    // Runs on whichever thread releases the last copy; send_to_page moves the script to the main
    // thread if needed.
    ~PendingReply() {
        if (!answered.load()) {
            log::warn("[ipc] {} (call {}) ended without a reply", command, dump_json(id));
            GtkWebWindow::send_to_page(
                window, native_message_script(reply_message(id, false, "command " + command + " gave no reply")));
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- building

GtkWebWindow::GtkWebWindow(const WindowConfig& config, std::weak_ptr<WindowHub> hub)
    : label_(config.label), config_(config), hub_(std::move(hub)) {}

// Construction and building are two steps because connect calls weak_from_this, which yields an
// empty reference until a shared_ptr owns the object. Signals connected in the constructor would
// never find their window.
Result<std::shared_ptr<GtkWebWindow>> GtkWebWindow::create(const WindowConfig& config,
                                                           std::shared_ptr<WindowHub> hub) {
    if (!on_main_thread()) return fail("windows are created on the main thread");
    if (config.label.empty()) return fail("a window needs a label");
    std::shared_ptr<GtkWebWindow> window(new GtkWebWindow(config, hub));
    window->build();
    return window;
}

// G_CALLBACK casts away the callback's type, so the compiler does not check it: its parameters
// must match the signal's, with the gpointer last. GLib runs the closure's destroy function on
// disconnect, which frees the weak reference.
template <typename Callback>
void GtkWebWindow::connect(gpointer instance, const char* signal, Callback callback) {
    // Each connection owns a weak reference: a signal that fires after this
    // object is gone finds it expired instead of a dangling pointer.
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new WeakWindow(weak_from_this()),
                          [](gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); },
                          GConnectFlags(0));
}

// Creates the view, then the window, then connects the signals, and only then loads and shows, so
// that no early realize, draw or load event is missed.
void GtkWebWindow::build() {
    auto hub = hub_.lock();
    WebKitWebContext* context = hub ? hub->context() : webkit_web_context_get_default();
    bool automation = hub && hub->automation();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start so the bridge exists before the page's own scripts run, and in
    // the top frame only, so embedded frames do not get it.
    WebKitUserScript* bootstrap =
        webkit_user_script_new(kBridgeBootstrapScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bootstrap);
    webkit_user_script_unref(bootstrap);
    // Connected before the handler is registered, so no message can arrive unheard. The signal's
    // detail is the handler name, so the literal here and kIpcHandlerName must agree.
    connect(content, "script-message-received::ipc", on_script_message);
    webkit_user_content_manager_register_script_message_handler(content, kIpcHandlerName);

    WebKitSettings* settings = webkit_settings_new();
    // Developer tools and console output on stdout are on only in automation runs.
    webkit_settings_set_enable_developer_extras(settings, automation);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without a hub to ask, acceleration is taken to be GL.
    const bool gl = !hub || hub->acceleration() == WebAcceleration::Gl;
    webkit_settings_set_hardware_acceleration_policy(
        settings, gl ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // A related view runs in the web process of the view it names: overlays share
    // the main window's process instead of starting one each.
    WebKitWebView* related = nullptr;
    // Declared outside the lookup because the first-load check near the end still needs it, and
    // because it keeps the related object alive while its view is in use here.
    std::shared_ptr<GtkWebWindow> related_window;
    if (!config_.related_to.empty() && hub) {
        // An unknown label leaves related null, and so does a window already destroyed, since
        // web_view then returns null. The new view is then built on its own, with the shared
        // context.
        if ((related_window = hub->find(config_.related_to))) related = related_window->web_view();
    }
    if (related) {
        // A related view takes its automation flag from the view it names.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                             content, "settings", settings, nullptr));
    } else {
        // The context and the automation flag can only be given while the view is constructed,
        // hence g_object_new with properties instead of setters afterwards.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "settings", settings, "is-controlled-by-automation",
                                             automation ? TRUE : FALSE, nullptr));
    }
    // The view took its own reference to the settings, so the one from webkit_settings_new is
    // given back.
    g_object_unref(settings);
    g_object_unref(content);  // the view holds it

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(window_);  // keeps the pointer valid after destroy, until our destructor
    GtkWindow* gtk_window = GTK_WINDOW(window_);
    gtk_window_set_title(gtk_window, config_.title.c_str());
    gtk_window_set_decorated(gtk_window, config_.decorations);
    gtk_window_set_resizable(gtk_window, config_.resizable);
    gtk_window_set_default_size(gtk_window, config_.width, config_.height);
    // GTK holds a non-resizable window to its size request and not to the default size, so without
    // this the window would shrink to what its content asks for.
    if (!config_.resizable) gtk_widget_set_size_request(window_, config_.width, config_.height);
    gtk_window_set_skip_taskbar_hint(gtk_window, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, config_.skip_taskbar);
    gtk_window_set_keep_above(gtk_window, config_.always_on_top);
    // A window that refuses focus must not claim it on mapping either, so both settings have to
    // agree.
    gtk_window_set_focus_on_map(gtk_window, config_.focus && config_.accept_focus);
    gtk_window_set_accept_focus(gtk_window, config_.accept_focus);
    // There is no GdkWindow to shape yet; on_realize reads this value, so it must be set, and the
    // handler connected, before the window is shown.
    click_through_ = config_.click_through;
    if (config_.leaves_desktop_selection) leave_primary_selection_while_mapped(window_);
    connect(window_, "realize", on_realize);
    if (config_.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);

    // Without a compositing manager alpha is drawn black: then plain and square (the page is told).
    const bool see_through = config_.transparent && gdk_screen_is_composited(gtk_widget_get_screen(window_));
    if (see_through) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        // The visual must be chosen before the window is realized, as the GdkWindow is created
        // with it.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
        // App-paintable stops GTK from painting the theme background; on_draw_clear clears the
        // surface instead, and the view's own background is made transparent below. Each of the
        // three layers would otherwise hide the desktop.
        gtk_widget_set_app_paintable(window_, TRUE);
        connect(window_, "draw", on_draw_clear);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }

    connect(window_, "delete-event", on_delete);
    connect(window_, "destroy", on_destroy);
    connect(view_, "button-press-event", on_button_press);
    connect(view_, "button-release-event", on_button_release);
    connect(window_, "focus-in-event", on_focus_in);
    connect(window_, "focus-out-event", on_focus_out);
    connect(window_, "configure-event", on_configure);
    connect(window_, "window-state-event", on_window_state);

    connect(view_, "decide-policy", on_decide_policy);
    connect(view_, "create", on_create);
    connect(view_, "close", on_view_close);
    connect(view_, "load-changed", on_load_changed);
    connect(view_, "load-failed", on_load_failed);
    // Connected only on request; otherwise the view's own drag handling stays as it is.
    if (config_.drag_drop) {
        connect(view_, "drag-data-received", on_drag_data_received);
        connect(view_, "drag-drop", on_drag_drop);
    }

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    std::string url = page_url(config_.page);
    // The marker goes in front of a fragment, or at the end when find returns npos and min cuts it
    // to the length: "main.html#a" becomes "main.html?opaque#a", and "main.html" becomes
    // "main.html?opaque".
    if (config_.transparent && !see_through) url.insert(std::min(url.find('#'), url.size()), "?opaque");
    if (related && !related_window->first_load_done_) {
        // Two loads sent together to the web process the related views are still starting can
        // leave the first view's load unanswered: this one waits until that view has its page.
        related_window->loads_after_first_.emplace_back(weak_from_this(), url);
    } else {
        webkit_web_view_load_uri(view_, url.c_str());
    }
    // A window configured as hidden still has its load started, or queued, above, so its page can
    // be ready when show is called.
    if (config_.visible) gtk_widget_show(window_);
}

// Releases the views that build queued behind this one. It is reached on the first commit, on a
// failed load and on destruction, so a waiting view is not stuck when this one never gets a page;
// later calls return at once.
void GtkWebWindow::first_load_done() {
    if (first_load_done_) return;
    // Set before the queue is drained, so a related view built from now on loads directly instead
    // of joining a list nobody will read again.
    first_load_done_ = true;
    auto waiting = std::move(loads_after_first_);
    loads_after_first_.clear();
    for (auto& [window, url] : waiting) {
        auto other = window.lock();
        // A waiting view may itself have closed meanwhile; its view_ is null then, so destroyed_
        // is checked first.
        if (other && !other->destroyed_) webkit_web_view_load_uri(other->view_, url.c_str());
    }
}

// The last owner may be a worker thread, but dropping the last reference to a widget finalizes it,
// which must happen on the GTK thread. The posted function captures the raw widget and not this,
// because the object no longer exists when it runs.
GtkWebWindow::~GtkWebWindow() {
    GtkWidget* window = window_;
    // Null when build never ran.
    if (!window) return;
    if (on_main_thread()) {
        g_object_unref(window);
    } else {
        post_to_main_loop([window] { g_object_unref(window); });
    }
}

// Null once the window is destroyed, so callers must check; build relies on this to recognise a
// closed related window.
WebKitWebView* GtkWebWindow::web_view() const { return destroyed_ ? nullptr : view_; }

Result<void> GtkWebWindow::gone() const { return fail("window '" + label_ + "' is closed"); }

// ---------------------------------------------------------------- operations

namespace {

// A setter: done on the main thread (inline there, queued from elsewhere).
template <typename F>
Result<void> act(const std::shared_ptr<GtkWebWindow>& self, GtkWidget* window, F f) {
    // Capturing self keeps the object, and with it the widget reference, alive until a queued call
    // runs. The check for destruction happens there and not at the call, because the window can
    // close in between.
    return run_on_main([self, window, f]() -> Result<void> {
        if (self->destroyed()) return fail("window '" + self->label() + "' is closed");
        f(window);
        return ok();
    });
}

// A getter: answered on the main thread, waited for from elsewhere.
template <typename T, typename F>
Result<T> query(const std::shared_ptr<GtkWebWindow>& self, GtkWidget* window, F f) {
    // The same guard as in act, but f's own result is passed on, so a getter can also fail for a
    // reason of its own, as native_id does.
    return call_on_main<T>([self, window, f]() -> Result<T> {
        if (self->destroyed()) return fail("window '" + self->label() + "' is closed");
        return f(window);
    });
}

}  // namespace

Result<void> GtkWebWindow::show() {
    return act(shared_from_this(), window_, [](GtkWidget* w) { gtk_widget_show(w); });
}

Result<void> GtkWebWindow::hide() {
    return act(shared_from_this(), window_, [](GtkWidget* w) { gtk_widget_hide(w); });
}

// Destroys without asking: gtk_widget_destroy emits no delete-event, so no CloseRequested is
// dispatched and nothing can prevent it. request_close is the path that asks first.
Result<void> GtkWebWindow::close() {
    return act(shared_from_this(), window_, [](GtkWidget* w) { gtk_widget_destroy(w); });
}

// Presenting also shows a hidden window and restores a minimized one, beyond giving it focus.
Result<void> GtkWebWindow::set_focus() {
    return act(shared_from_this(), window_, [](GtkWidget* w) {
        gtk_window_present_with_time(GTK_WINDOW(w), focus_timestamp(w));
    });
}

Result<void> GtkWebWindow::minimize() {
    return act(shared_from_this(), window_, [](GtkWidget* w) { gtk_window_iconify(GTK_WINDOW(w)); });
}

Result<void> GtkWebWindow::unminimize() {
    return act(shared_from_this(), window_, [](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
}

// Reports GTK's visible flag, which a minimized or covered window still has; is_minimized tells
// the former apart.
Result<bool> GtkWebWindow::is_visible() {
    return query<bool>(shared_from_this(), window_, [](GtkWidget* w) -> Result<bool> {
        return gtk_widget_get_visible(w) != FALSE;
    });
}

// Answers from the state on_window_state last recorded, so right after minimize it may still say
// false until the window manager reports the change.
Result<bool> GtkWebWindow::is_minimized() {
    auto self = shared_from_this();
    return query<bool>(self, window_, [self](GtkWidget*) -> Result<bool> { return self->iconified_; });
}

// The taskbar and pager hints are changed together, as in build, so the window does not vanish
// from one and stay in the other.
Result<void> GtkWebWindow::set_skip_taskbar(bool skip) {
    return act(shared_from_this(), window_, [skip](GtkWidget* w) {
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), skip);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(w), skip);
    });
}

Result<void> GtkWebWindow::set_always_on_top(bool on_top) {
    return act(shared_from_this(), window_, [on_top](GtkWidget* w) { gtk_window_set_keep_above(GTK_WINDOW(w), on_top); });
}

// Changes only whether the window accepts focus; the focus-on-map setting stays as build left it.
Result<void> GtkWebWindow::set_focusable(bool focusable) {
    return act(shared_from_this(), window_,
               [focusable](GtkWidget* w) { gtk_window_set_accept_focus(GTK_WINDOW(w), focusable); });
}

Result<void> GtkWebWindow::set_position(Position position) {
    return act(shared_from_this(), window_, [position](GtkWidget* w) {
        gtk_window_move(GTK_WINDOW(w), position.x, position.y);
    });
}

// The position uses the same reference point as gtk_window_move, so a value read here can be
// handed back to set_position.
Result<Position> GtkWebWindow::outer_position() {
    return query<Position>(shared_from_this(), window_, [](GtkWidget* w) -> Result<Position> {
        Position p;
        gtk_window_get_position(GTK_WINDOW(w), &p.x, &p.y);
        return p;
    });
}

Result<void> GtkWebWindow::set_size(Size size) {
    // Checked on the calling thread, so a bad size such as 0 by 600 fails at once and never
    // reaches GTK, which requires positive values.
    if (size.width <= 0 || size.height <= 0) return fail("a window size must be positive");
    return act(shared_from_this(), window_, [size](GtkWidget* w) {
        // A fixed-size window is held at its size request; move that along.
        if (!gtk_window_get_resizable(GTK_WINDOW(w))) gtk_widget_set_size_request(w, size.width, size.height);
        gtk_window_resize(GTK_WINDOW(w), size.width, size.height);
    });
}

// gtk_window_get_size leaves out the window manager's frame, so for a decorated window the figures
// are smaller than what the user sees on screen.
Result<Size> GtkWebWindow::outer_size() {
    return query<Size>(shared_from_this(), window_, [](GtkWidget* w) -> Result<Size> {
        Size s;
        gtk_window_get_size(GTK_WINDOW(w), &s.width, &s.height);
        return s;
    });
}

// The monitor must not be null. Geometry is in GDK's application pixels, not device pixels;
// multiply by scale to convert. The work area is the part left over by panels and docks.
MonitorInfo describe_monitor(GdkMonitor* monitor) {
    GdkRectangle bounds, work;
    gdk_monitor_get_geometry(monitor, &bounds);
    gdk_monitor_get_workarea(monitor, &work);
    MonitorInfo info;
    info.position = {bounds.x, bounds.y};
    info.size = {bounds.width, bounds.height};
    info.work_position = {work.x, work.y};
    info.work_size = {work.width, work.height};
    info.scale = gdk_monitor_get_scale_factor(monitor);
    return info;
}

// Takes the monitor under the window, or the primary one while the window is unrealized, or else
// the first in the list, since a display may name no primary monitor.
Result<std::optional<MonitorInfo>> GtkWebWindow::current_monitor() {
    return query<std::optional<MonitorInfo>>(
        shared_from_this(), window_, [](GtkWidget* w) -> Result<std::optional<MonitorInfo>> {
            GdkDisplay* display = gtk_widget_get_display(w);
            GdkWindow* gdk_window = gtk_widget_get_window(w);
            GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                             : gdk_display_get_primary_monitor(display);
            if (!monitor) monitor = gdk_display_get_monitor(display, 0);
            // Having no monitor at all is an empty optional, not an error, so callers can tell it
            // from a closed window.
            if (!monitor) return std::optional<MonitorInfo>();
            return std::optional(describe_monitor(monitor));
        });
}

Result<void> GtkWebWindow::center() {
    return act(shared_from_this(), window_, [](GtkWidget* w) {
        GdkDisplay* display = gtk_widget_get_display(w);
        GdkWindow* gdk_window = gtk_widget_get_window(w);
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                         : gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        // With no monitor there is nothing to centre on; the window stays where it is and the call
        // still succeeds.
        if (!monitor) return;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w), &width, &height);
        // Half of the free space goes on each side. A window of 800 by 600 in a work area at (0,
        // 27) of 1920 by 1053 moves to x = 0 + 1120 / 2 = 560 and y = 27 + 453 / 2 = 253. A window
        // wider than the area gets a negative offset and overhangs both sides equally.
        gtk_window_move(GTK_WINDOW(w), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    });
}

// GTK 3 knows only whole scale factors, so the result is 1.0 or 2.0 and never 1.5.
Result<double> GtkWebWindow::scale_factor() {
    return query<double>(shared_from_this(), window_, [](GtkWidget* w) -> Result<double> {
        return static_cast<double>(gtk_widget_get_scale_factor(w));
    });
}

Result<Size> GtkWebWindow::inner_size() {
    return query<Size>(shared_from_this(), window_, [](GtkWidget* w) -> Result<Size> {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        GtkAllocation allocation;
        // Measures the web view's allocation, which is the area the page gets; a window without a
        // child is measured itself.
        gtk_widget_get_allocation(child ? child : w, &allocation);
        return Size{allocation.width, allocation.height};
    });
}

Result<void> GtkWebWindow::set_min_width(int width) {
    return act(shared_from_this(), window_, [width](GtkWidget* w) {
        GdkGeometry hints{};
        // Zero or a negative width lifts the limit by falling back to 1. The hint covers both
        // dimensions together, so the height needs a valid value as well, and 1 leaves it free.
        hints.min_width = width > 0 ? width : 1;
        hints.min_height = 1;
        gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
    });
}

Result<bool> GtkWebWindow::is_focused() {
    return query<bool>(shared_from_this(), window_, [](GtkWidget* w) -> Result<bool> {
        return gtk_window_is_active(GTK_WINDOW(w)) != FALSE;
    });
}

namespace {

// An empty input shape lets every click through to the window beneath; none
// gives the window its whole area back.
void apply_click_through(GtkWidget* w, bool ignore) {
    GdkWindow* gdk_window = gtk_widget_get_window(w);
    if (!gdk_window) return;  // applied at realize
    if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
    }
}

}  // namespace

// The wish is stored as well as applied, because an unrealized window has nothing to shape yet and
// on_realize needs to find it.
Result<void> GtkWebWindow::set_ignore_cursor_events(bool ignore) {
    auto self = shared_from_this();
    return act(self, window_, [self, ignore](GtkWidget* w) {
        self->click_through_ = ignore;
        apply_click_through(w, ignore);
    });
}

// Each realize makes a new GdkWindow that takes input over its whole area, so the empty shape must
// be applied again; when click-through is off there is nothing to do.
void GtkWebWindow::on_realize(GtkWidget* widget, gpointer data) {
    if (auto self = lock(data)) {
        if (self->click_through_) apply_click_through(widget, true);
    }
}

// Restacks the GdkWindow directly, without the activation request that presenting would send. An
// unrealized window is left alone and the call still succeeds.
Result<void> GtkWebWindow::raise_without_focus() {
    return act(shared_from_this(), window_, [](GtkWidget* w) {
        if (GdkWindow* gdk_window = gtk_widget_get_window(w)) gdk_window_raise(gdk_window);
    });
}

// The X11 id exists only from realize on, so asking earlier is an error that may pass once the
// window has been shown.
Result<std::uint64_t> GtkWebWindow::native_id() {
    return query<std::uint64_t>(shared_from_this(), window_, [](GtkWidget* w) -> Result<std::uint64_t> {
        GdkWindow* gdk_window = gtk_widget_get_window(w);
        if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return fail("the window has no X11 id yet");
        return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk_window));
    });
}

// Success means the event was handed over, not that the page received it: it may still wait in
// pending_, or be dropped if the window closes first.
Result<void> GtkWebWindow::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    if (destroyed_) return gone();
    send_to_page(event_message(event, payload));
    return ok();
}

// Success means only that the load was requested; a failure shows up later in on_load_failed.
Result<void> GtkWebWindow::navigate(const std::string& url) {
    auto self = shared_from_this();
    return run_on_main([self, url]() -> Result<void> {
        if (self->destroyed_) return self->gone();
        webkit_web_view_load_uri(self->view_, url.c_str());
        return ok();
    });
}

Result<std::string> GtkWebWindow::current_url() {
    auto self = shared_from_this();
    return call_on_main<std::string>([self]() -> Result<std::string> {
        if (self->destroyed_) return fail("window '" + self->label_ + "' is closed");
        const char* uri = webkit_web_view_get_uri(self->view_);
        // WebKit gives null before anything was loaded, which is returned as an empty string.
        return std::string(uri ? uri : "");
    });
}

// ---------------------------------------------------------------- bridge, native → page

void GtkWebWindow::send_to_page(const nlohmann::ordered_json& message) {
    send_to_page(weak_from_this(), native_message_script(message));
}

// Static and weak so that a reply can be sent without keeping its window alive. On the main thread
// the script is evaluated at once; from other threads it is posted, and the window is looked up
// again when the post runs.
void GtkWebWindow::send_to_page(const std::weak_ptr<GtkWebWindow>& window, std::string script) {
    if (on_main_thread()) {
        if (auto self = window.lock()) self->evaluate(std::move(script));
        return;
    }
    post_to_main_loop([window, script = std::move(script)]() mutable {
        if (auto self = window.lock()) self->evaluate(std::move(script));
    });
}

void GtkWebWindow::evaluate(std::string script) {
    if (destroyed_) return;  // the window is gone: dropped
    if (!committed_) {
        // Until a load commits, the view holds either no page or the one about to be replaced, and
        // a script run there would be lost with it.
        pending_.push_back(std::move(script));
        return;
    }
    // No completion callback: the result is never needed, and asking for it
    // would have WebKit build a JavaScript value for it in this process.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Callers must set committed_ first, or evaluate would simply queue each script again. The list is
// moved out beforehand so that evaluate never appends to the vector being walked; the scripts keep
// their order.
void GtkWebWindow::flush_pending() {
    auto scripts = std::move(pending_);
    pending_.clear();
    for (auto& script : scripts) evaluate(std::move(script));
}

// ---------------------------------------------------------------- bridge, page → native

void GtkWebWindow::handle_script_message(const std::string& text) {
    BridgeMessage message = parse_bridge_message(text);
    auto hub = hub_.lock();
    // Without a hub there is nobody to handle any kind of message, so it is dropped.
    if (!hub) return;
    std::visit(
        [&](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            // The lambda is instantiated once for each message type, and if constexpr discards the
            // branches that would not compile for it, such as m.op on an invoke.
            if constexpr (std::is_same_v<M, InvokeMessage>) {
                handle_invoke(std::move(m));
            } else if constexpr (std::is_same_v<M, EmitMessage>) {
                auto handler = hub->page_event_handler();
                if (!handler) return;
                // The exception must stop here: further up is the C code that emitted the signal,
                // which cannot unwind it.
                try {
                    handler(label_, m.event, m.payload);
                } catch (const std::exception& e) {
                    log::error("[ipc] page event {} from '{}' failed: {}", m.event, label_, e.what());
                }
            } else if constexpr (std::is_same_v<M, WindowOpMessage>) {
                handle_window_op(m.op);
            } else if constexpr (std::is_same_v<M, BadInvoke>) {
                log::warn("[ipc] {} from '{}'", m.error, label_);
                // A malformed invoke that still carries an id gets a failed reply, so the page's
                // promise is rejected instead of waiting; other unreadable messages have no call
                // to answer and are only logged.
                send_to_page(reply_message(m.id, false, m.error));
            } else {
                log::warn("[ipc] ignored a message from '{}': {}", label_, m.error);
            }
        },
        message);
}

void GtkWebWindow::handle_invoke(InvokeMessage invoke) {
    auto hub = hub_.lock();
    // A missing hub gives an empty handler, which ends below as a command not found, so the page
    // still gets its answer.
    auto handler = hub ? hub->command_handler() : CommandHandler();

    // Shared by every copy of respond. A handler may return true and keep a copy to answer later
    // from another thread; if it keeps none and has not answered, the state dies as this function
    // returns, and its destructor rejects the call.
    auto reply = std::make_shared<PendingReply>();
    reply->window = weak_from_this();
    reply->id = invoke.id;
    reply->command = invoke.command;

    CommandInvocation call;
    call.command = invoke.command;
    // Only the arguments are moved out of invoke; its command is still read by the error paths
    // below.
    call.args = std::make_shared<const json>(std::move(invoke.args));
    call.window_label = label_;
    call.respond = [reply](bool ok, const json& value) { reply->answer(ok, value); };

    bool handled = false;
    if (handler) {
        try {
            handled = handler(call);
        } catch (const std::exception& e) {
            log::error("[ipc] command {} from '{}' failed: {}", invoke.command, label_, e.what());
            // If the handler had already answered before it threw, this second answer is logged
            // and dropped.
            reply->answer(false, std::string(e.what()));
            return;
        }
    }
    if (!handled) reply->answer(false, "command " + invoke.command + " not found");
}

void GtkWebWindow::handle_window_op(WindowOp op) {
    switch (op) {
        case WindowOp::StartDrag: begin_drag(); break;
        case WindowOp::Minimize: gtk_window_iconify(GTK_WINDOW(window_)); break;
        case WindowOp::ToggleMaximize:
            // Relies on the state reported by the window manager through on_window_state, so a
            // window maximized by other means toggles correctly too.
            if (maximized_) {
                gtk_window_unmaximize(GTK_WINDOW(window_));
            } else {
                gtk_window_maximize(GTK_WINDOW(window_));
            }
            break;
        case WindowOp::Close: request_close(); break;
    }
}

// The event is passed by reference because the hub's side may set prevent_close on it, which
// request_close and on_delete read afterwards.
void GtkWebWindow::dispatch(WindowEvent& event) {
    if (auto hub = hub_.lock()) hub->dispatch(event);
}

void GtkWebWindow::request_close() {
    if (destroyed_) return;
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    event.label = label_;
    dispatch(event);
    // The handlers may have closed the window themselves during dispatch, so destroyed_ is checked
    // again before destroying it.
    if (!event.prevent_close && !destroyed_) gtk_widget_destroy(window_);
}

// The order matters: destroyed_ comes first so that operations called by event handlers fail
// cleanly, and the Destroyed event goes out before the hub forgets the window. The caller must
// hold a shared_ptr, because forget may drop the hub's own.
void GtkWebWindow::on_destroyed() {
    destroyed_ = true;
    pending_.clear();
    first_load_done();  // views waiting for this one's first load go on without it
    WindowEvent event;
    event.kind = WindowEventKind::Destroyed;
    event.label = label_;
    dispatch(event);
    // The container destroys its child view along with itself, so the pointer is cleared; code
    // using view_ checks destroyed_ beforehand.
    view_ = nullptr;
    if (auto hub = hub_.lock()) hub->forget(label_, this);
}

// ---------------------------------------------------------------- signal handlers

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto self = lock(data);
    if (!self) return FALSE;
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    event.label = self->label_;
    self->dispatch(event);
    // TRUE stops the close; FALSE lets GTK carry on and destroy the window, which leads to
    // on_destroyed.
    return event.prevent_close ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
    if (auto self = lock(data)) self->on_destroyed();
}

// Returns FALSE, like on_focus_out, so GTK's own focus handling still runs after the event was
// reported.
gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    if (auto self = lock(data)) {
        WindowEvent event;
        event.kind = WindowEventKind::Focused;
        event.label = self->label_;
        self->dispatch(event);
    }
    return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    if (auto self = lock(data)) {
        WindowEvent event;
        event.kind = WindowEventKind::Unfocused;
        event.label = self->label_;
        self->dispatch(event);
    }
    return FALSE;
}

gboolean GtkWebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
    auto self = lock(data);
    if (!self) return FALSE;
    Position position;
    // Asked of GTK instead of read from the configure event, so the Moved event agrees with
    // outer_position, frame included.
    gtk_window_get_position(GTK_WINDOW(widget), &position.x, &position.y);
    Size size{configure->width, configure->height};
    bool first = !self->have_geometry_;
    self->have_geometry_ = true;
    // GTK sends configure events for moves and resizes alike, so each part is compared with the
    // last one reported. The first event at (100, 80) with 800 by 600 reports both; growing to 900
    // by 600 in place then reports only Resized.
    if (first || position != self->last_position_) {
        // Stored before dispatching, so a handler that causes another configure event is compared
        // against the current value.
        self->last_position_ = position;
        WindowEvent event;
        event.kind = WindowEventKind::Moved;
        event.label = self->label_;
        event.position = position;
        self->dispatch(event);
    }
    if (first || size != self->last_size_) {
        self->last_size_ = size;
        WindowEvent event;
        event.kind = WindowEventKind::Resized;
        event.label = self->label_;
        event.size = size;
        self->dispatch(event);
    }
    return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    if (auto self = lock(data)) {
        // Keeps the minimized and maximized flags that is_minimized and handle_window_op read.
        self->iconified_ = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        self->maximized_ = (state->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        // Restored, the window reports its size again: a size asked for while minimized waits for it.
        if ((state->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !self->iconified_ && self->have_geometry_) {
            // Sent only when the iconified bit has just been cleared and a size is known;
            // last_size_ means nothing before the first configure event.
            WindowEvent event;
            event.kind = WindowEventKind::Resized;
            event.label = self->label_;
            event.size = self->last_size_;
            self->dispatch(event);
        }
    }
    return FALSE;
}

gboolean GtkWebWindow::on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // SOURCE replaces the pixels, alpha included; with the default OVER operator, painting a fully
    // transparent colour would change nothing. Returning FALSE then lets the web view be drawn on
    // top.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

void GtkWebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto self = lock(data);
    if (!self || self->destroyed_) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    if (jsc_value_is_string(value)) {
        // A string is taken as it is, since serialising it as JSON would quote it a second time.
        // Values that are neither string nor object go to the parser as empty text.
        text = take_gchar(jsc_value_to_string(value));
    } else if (jsc_value_is_object(value)) {
        text = take_gchar(jsc_value_to_json(value, 0));  // a page that posts the object itself
    }
    self->handle_script_message(text);
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
    // Only these two decision types are navigation decisions, so the cast further down depends on
    // this test; response decisions are left to WebKit.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto self = lock(data);
    auto hub = self ? self->hub_.lock() : nullptr;
    if (!hub) {
        // With the window or hub gone nobody can approve the navigation, so it is refused.
        // Returning TRUE tells WebKit that the decision was made here.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A request without a URI is put to the hub as an empty string, not waved through.
    if (!hub->allow_navigation(self->label_, uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;  // WebKit goes on as usual
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto self = lock(data);
    auto hub = self ? self->hub_.lock() : nullptr;
    if (!hub) return nullptr;
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    // The guard has its say (and its log line); windows are only ever made by the core.
    if (hub->allow_navigation(self->label_, uri)) {
        log::info("[gtk] '{}' asked for a new window ({}); pages do not open windows", self->label_, uri);
    }
    // Null tells WebKit that no view was made, so the page's request opens nothing, whatever the
    // hub answered.
    return nullptr;
}

void GtkWebWindow::on_view_close(WebKitWebView*, gpointer data) {
    // A page that closes itself takes the same path as the close button, so a handler can still
    // prevent it.
    if (auto self = lock(data)) self->request_close();
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    self->loading_ = load_event != WEBKIT_LOAD_FINISHED;  // a failed load finishes too
    if (load_event == WEBKIT_LOAD_STARTED) {
        // Scripts sent from here on are meant for the new page and queue until it commits.
        self->committed_ = false;
    } else if (load_event == WEBKIT_LOAD_COMMITTED) {
        // Must precede the flush, since evaluate queues while this is false. Views waiting for
        // this one are released last, and only the first commit has any to release.
        self->committed_ = true;
        self->flush_pending();
        self->first_load_done();
    }
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto self = lock(data);
    if (!self) return FALSE;
    log::debug("[gtk] load of {} in '{}' failed: {}", uri ? uri : "", self->label_, error ? error->message : "");
    if (!self->committed_) {
        // A load that never committed leaves the previous page in place.
        self->committed_ = true;
        self->flush_pending();
    }
    // Called even on failure, so related views do not wait for a page that is not coming.
    self->first_load_done();
    return FALSE;
}

}  // namespace qvx::platform::linux_gtk
