#pragma once
// One GTK 3 toplevel holding one WebKitWebView, its bridge end and its events.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json_fwd.hpp>
#include <webkit2/webkit2.h>

#include "platform/linux/bridge.hpp"
#include "platform/window_system.hpp"

namespace qvx::platform::linux_gtk {

class WindowHub;

// A GDK monitor as the window system reports it: bounds, work area and scale.
MonitorInfo describe_monitor(GdkMonitor* monitor);

class GtkWebWindow final : public WebWindow, public std::enable_shared_from_this<GtkWebWindow> {
public:
    // Builds the window and starts loading its page. Main thread only.
    static Result<std::shared_ptr<GtkWebWindow>> create(const WindowConfig& config, std::shared_ptr<WindowHub> hub);
    ~GtkWebWindow() override;
    GtkWebWindow(const GtkWebWindow&) = delete;
    GtkWebWindow& operator=(const GtkWebWindow&) = delete;

    std::string label() const override { return label_; }

    Result<void> show() override;
    Result<void> hide() override;
    Result<void> close() override;
    Result<void> set_focus() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<void> set_skip_taskbar(bool skip) override;
    Result<void> set_always_on_top(bool on_top) override;
    Result<void> set_focusable(bool focusable) override;

    Result<void> set_position(Position position) override;
    Result<Position> outer_position() override;
    Result<void> set_size(Size size) override;
    Result<Size> outer_size() override;
    Result<void> center() override;
    Result<std::optional<MonitorInfo>> current_monitor() override;
    Result<double> scale_factor() override;
    Result<Size> inner_size() override;
    Result<void> set_min_width(int width) override;
    Result<bool> is_focused() override;
    Result<void> set_ignore_cursor_events(bool ignore) override;
    Result<void> raise_without_focus() override;
    Result<std::uint64_t> native_id() override;

    Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) override;
    Result<void> navigate(const std::string& url) override;
    Result<std::string> current_url() override;
    bool page_loading() const override { return loading_.load(); }

    // Hands a native message to the page, from any thread. Dropped once the
    // window is gone; held back until the page's load has committed.
    void send_to_page(const nlohmann::ordered_json& message);
    static void send_to_page(const std::weak_ptr<GtkWebWindow>& window, std::string script);

    // Main thread. Null once the window is destroyed.
    WebKitWebView* web_view() const;
    bool destroyed() const { return destroyed_.load(); }

private:
    GtkWebWindow(const WindowConfig& config, std::weak_ptr<WindowHub> hub);
    void build();
    // The first load is done: the related views waiting for it start theirs.
    void first_load_done();
    template <typename Callback>
    void connect(gpointer instance, const char* signal, Callback callback);

    // All below: main thread.
    void evaluate(std::string script);
    void flush_pending();
    void handle_script_message(const std::string& text);
    void handle_invoke(InvokeMessage invoke);
    void handle_window_op(WindowOp op);
    void request_close();
    void begin_drag();
    void deliver_drop(std::vector<std::string> paths);
    void dispatch(WindowEvent& event);
    Result<void> gone() const;
    void on_destroyed();

    // Signal handlers.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data);
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer data);
    static void on_realize(GtkWidget*, gpointer data);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
    static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                      guint, guint, gpointer data);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data);

    const std::string label_;
    const WindowConfig config_;
    const std::weak_ptr<WindowHub> hub_;

    GtkWidget* window_ = nullptr;  // our own reference, released by the destructor
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> destroyed_{false};

    bool committed_ = false;              // the current page's load has committed
    std::atomic<bool> loading_{true};     // from a load's start (the window's own page: from its
                                          // creation) to its end or failure
    std::vector<std::string> pending_;    // scripts waiting for the commit
    bool first_load_done_ = false;        // the first page committed or failed
    // Related views whose first load waits for this view's first load (their shared web process).
    std::vector<std::pair<std::weak_ptr<GtkWebWindow>, std::string>> loads_after_first_;
    bool iconified_ = false;
    bool click_through_ = false;
    bool maximized_ = false;
    // The primary button's last press in the view, while it is held: a page's
    // "start a move" arrives after its mousedown, and starts a move only while
    // that press lasts (a click already released must not start one).
    bool primary_held_ = false;
    guint32 primary_press_time_ = 0;
    int primary_press_x_ = 0, primary_press_y_ = 0;
    bool have_geometry_ = false;
    Position last_position_;
    Size last_size_;
    GdkDragContext* drag_context_ = nullptr;  // identity only, never dereferenced
    std::vector<std::string> drag_paths_;
    GdkDragContext* drop_context_ = nullptr;  // a drop waiting for its data
};

}  // namespace qvx::platform::linux_gtk
