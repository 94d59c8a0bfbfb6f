/*
 * Ties the GTK and WebKit pieces together behind one window system object and owns the GLib main
 * loop. Window creation and monitor queries are handed to the main thread with call_on_main, while
 * windows and the page handlers live in the shared WindowHub. The loop's state sits in a shared
 * LoopState, so a posted task captures that instead of the window system. A normal life is
 * construction, handler setup, then run, which blocks until exit or an unvetoed request_exit stops
 * the loop and then returns the exit code.
 */
#include "platform/linux/gtk_window_system.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/assets.hpp"
#include "platform/linux/asset_scheme.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/gtk_web_window.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/window_hub.hpp"

namespace qvx::platform::linux_gtk {

// The main loop and what it was asked. Main thread only; tasks posted to the
// loop hold it so they stay safe after the window system is gone.
struct LoopState {
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    std::function<void(RunEvent&)> on_run_event;

    // Exceptions stop here because most notifications come from tasks dispatched by GLib, and a
    // C++ exception must not unwind through its C frames. The event is passed by reference, so a
    // handler can answer through it, as request_exit expects.
    void notify(RunEvent& event) {
        if (!on_run_event) return;
        try {
            on_run_event(event);
        } catch (const std::exception& e) {
            log::error("[gtk] run event handler failed: {}", e.what());
        } catch (...) {
            log::error("[gtk] run event handler failed");
        }
    }

    // Does nothing unless the loop is running. The first quit also ends that state, so later ones
    // cannot replace its code: with quit(3) and then quit(0) queued, run returns 3.
    void quit(int code) {
        if (!loop || !g_main_loop_is_running(loop)) return;
        exit_code = code;
        g_main_loop_quit(loop);
    }
};

GtkWindowSystem::GtkWindowSystem(const GtkOptions& options)
    : options_(options), single_instance_(std::make_unique<SingleInstance>()), loop_(std::make_shared<LoopState>()) {
    mark_main_thread();
    WebKitWebContext* context = webkit_web_context_get_default();
    hub_ = std::make_shared<WindowHub>(context, options.automation, options.acceleration);
    register_asset_scheme(context, qvx_embedded_assets());
    if (options.automation) {
        enable_automation(context, hub_);
        log::info("[automation] WebDriver automation is allowed");
    }
}

GtkWindowSystem::~GtkWindowSystem() = default;

Result<std::shared_ptr<WebWindow>> GtkWindowSystem::create_window(const WindowConfig& config) {
    // The task captures the hub and a copy of the config, not this object.
    auto hub = hub_;
    return call_on_main<std::shared_ptr<WebWindow>>([hub, config]() -> Result<std::shared_ptr<WebWindow>> {
        // The label check and the add below share one main-thread task, so two threads asking for
        // the same label cannot both get past the check. A window that fails to build is never
        // added, which leaves its label free.
        if (hub->find(config.label)) return fail("a window labelled '" + config.label + "' already exists");
        auto window = GtkWebWindow::create(config, hub);
        if (!window) return fail(window.error());
        hub->add(config.label, *window);
        log::debug("[gtk] window '{}' created for {}", config.label, page_url(config.page));
        return std::shared_ptr<WebWindow>(*window);
    });
}

std::shared_ptr<WebWindow> GtkWindowSystem::get_window(const std::string& label) { return hub_->find(label); }

std::vector<std::string> GtkWindowSystem::window_labels() { return hub_->labels(); }

std::vector<MonitorInfo> GtkWindowSystem::monitors() {
    auto listed = call_on_main<std::vector<MonitorInfo>>([]() -> Result<std::vector<MonitorInfo>> {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        // Having no display gives an empty list, not an error.
        if (!display) return out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            out.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
        return out;
    });
    // A failed call also becomes an empty list, so callers cannot tell it from having no monitors.
    return listed ? *listed : std::vector<MonitorInfo>{};
}

Result<void> GtkWindowSystem::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    for (const auto& window : hub_->all()) {
        // Destroyed windows may still be listed and are skipped. Having no window at all still
        // counts as success, unlike emit_to, which fails on an unknown label.
        if (!window->destroyed()) window->send_to_page(event_message(event, payload));
    }
    return ok();
}

Result<void> GtkWindowSystem::emit_to(const std::string& label, const std::string& event,
                                      const nlohmann::ordered_json& payload) {
    auto window = hub_->find(label);
    if (!window) return fail("no window labelled '" + label + "'");
    return window->emit(event, payload);
}

void GtkWindowSystem::set_command_handler(std::function<bool(CommandInvocation)> handler) {
    hub_->set_command_handler(std::move(handler));
}

void GtkWindowSystem::set_page_event_handler(
    std::function<void(const std::string&, const std::string&, const nlohmann::ordered_json&)> handler) {
    hub_->set_page_event_handler(std::move(handler));
}

void GtkWindowSystem::set_navigation_handler(std::function<bool(const std::string&, const std::string&)> handler) {
    hub_->set_navigation_handler(std::move(handler));
}

void GtkWindowSystem::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
    hub_->set_window_event_handler(std::move(handler));
}

void GtkWindowSystem::post_to_main(std::function<void()> task) { post_to_main_loop(std::move(task)); }

bool GtkWindowSystem::is_main_thread() const { return on_main_thread(); }

Result<bool> GtkWindowSystem::acquire_single_instance(const std::vector<std::string>& args,
                                                      std::function<void(SecondStart)> on_second_start) {
    SingleInstance* single = single_instance_.get();
    return call_on_main<bool>([single, args, on_second_start]() { return single->acquire(args, on_second_start); });
}

int GtkWindowSystem::run(std::function<void()> on_ready, std::function<void(RunEvent&)> on_run_event) {
    if (!on_main_thread()) {
        log::error("[gtk] run() must be called on the main thread");
        return 1;
    }
    auto state = loop_;
    if (state->loop) {
        log::error("[gtk] the main loop is already running");
        return 1;
    }
    // Must be set before the loop starts, since the task posted below already notifies through it.
    state->on_run_event = std::move(on_run_event);
    state->loop = g_main_loop_new(nullptr, FALSE);
    // Posted rather than called directly, so that on_ready runs with the loop already turning.
    // Ready is still sent after a std::exception from on_ready, because that is caught first.
    post_to_main_loop([state, on_ready = std::move(on_ready)] {
        if (on_ready) {
            try {
                on_ready();
            } catch (const std::exception& e) {
                log::error("[gtk] ready handler failed: {}", e.what());
            }
        }
        RunEvent ready;
        ready.kind = RunEvent::Kind::Ready;
        state->notify(ready);
    });
    g_main_loop_run(state->loop);
    g_main_loop_unref(state->loop);
    // Null marks the loop as gone: a quit task that runs later finds it and returns without
    // touching the freed loop.
    state->loop = nullptr;
    // A stopped loop answers no later start: they become the primary copy instead of
    // handing over to this one.
    single_instance_.reset();

    // The loop has already ended, so prevent_exit is not looked at for this event.
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    exit_event.exit_code = state->exit_code;
    state->notify(exit_event);
    // Releases whatever the handler captured, even if leftover tasks still hold the state.
    state->on_run_event = nullptr;
    return state->exit_code;
}

void GtkWindowSystem::show_message(const std::string& title, const std::string& text) {
    if (!on_main_thread()) return;
    // The message argument is a printf format, so the text goes through "%s"; a percent sign in it
    // is then shown as it is.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    // The dialog can be shown while no main loop runs, so the pending events are worked off here
    // to let it disappear from the screen.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void GtkWindowSystem::request_exit(int code) {
    auto state = loop_;
    post_to_main_loop([state, code] {
        RunEvent event;
        event.kind = RunEvent::Kind::ExitRequested;
        event.exit_code = code;
        state->notify(event);
        // The handler runs inside notify, so its veto is known by now. Without a handler nothing
        // can veto, and the loop stops with the code first asked for, even if the handler changed
        // the one in the event.
        if (event.prevent_exit) {
            log::debug("[gtk] exit with {} was vetoed", code);
            return;
        }
        state->quit(code);
    });
}

void GtkWindowSystem::exit(int code) {
    auto state = loop_;
    // Sends no ExitRequested, so this cannot be vetoed. It is posted too, so the caller returns
    // before the loop has stopped.
    post_to_main_loop([state, code] { state->quit(code); });
}

std::shared_ptr<WindowSystem> make_gtk_window_system(const GtkOptions& options) {
    return std::make_shared<GtkWindowSystem>(options);
}

}  // namespace qvx::platform::linux_gtk
