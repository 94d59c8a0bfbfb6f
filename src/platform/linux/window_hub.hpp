#pragma once
// What the window system and its windows share: the handlers the core set,
// the table of open windows, and the web context all views live in.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <webkit2/webkit2.h>

#include "platform/web_acceleration.hpp"
#include "platform/window_system.hpp"

namespace qvx::platform::linux_gtk {

class GtkWebWindow;

using CommandHandler = std::function<bool(CommandInvocation)>;
using PageEventHandler =
    std::function<void(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload)>;
using NavigationHandler = std::function<bool(const std::string& label, const std::string& url)>;
using WindowEventHandler = std::function<void(WindowEvent&)>;

class WindowHub {
public:
    WindowHub(WebKitWebContext* context, bool automation, WebAcceleration acceleration = WebAcceleration::Gl)
        : context_(context), automation_(automation), acceleration_(acceleration) {}

    WebKitWebContext* context() const { return context_; }
    bool automation() const { return automation_; }
    WebAcceleration acceleration() const { return acceleration_; }

    // Handlers are copied out under the lock and called without it.
    void set_command_handler(CommandHandler h);
    void set_page_event_handler(PageEventHandler h);
    void set_navigation_handler(NavigationHandler h);
    void set_window_event_handler(WindowEventHandler h);
    CommandHandler command_handler() const;
    PageEventHandler page_event_handler() const;
    NavigationHandler navigation_handler() const;
    WindowEventHandler window_event_handler() const;

    // Window table. A label names at most one open window.
    bool add(const std::string& label, std::shared_ptr<GtkWebWindow> window);
    void forget(const std::string& label, const GtkWebWindow* window);
    std::shared_ptr<GtkWebWindow> find(const std::string& label) const;
    std::vector<std::shared_ptr<GtkWebWindow>> all() const;
    std::vector<std::string> labels() const;

    // Asks the navigation handler; no handler allows.
    bool allow_navigation(const std::string& label, const std::string& url) const;
    // Hands an event to the window-event handler (main thread).
    void dispatch(WindowEvent& event) const;

private:
    WebKitWebContext* const context_;
    const bool automation_;
    const WebAcceleration acceleration_;
    mutable std::mutex mutex_;
    CommandHandler command_;
    PageEventHandler page_event_;
    NavigationHandler navigation_;
    WindowEventHandler window_event_;
    std::map<std::string, std::shared_ptr<GtkWebWindow>> windows_;
};

}  // namespace qvx::platform::linux_gtk
