/*
 * Keeps the handlers and the label-to-window table behind one mutex and gives out copies, so
 * callers work on them with no lock held. Navigation checks and window events take the same path:
 * copy the handler, release the lock, call it, and log whatever it throws. A handler may therefore
 * call back into the hub, or replace itself, without deadlocking on the non-recursive mutex.
 */
#include "platform/linux/window_hub.hpp"

#include <exception>

#include "core/log.hpp"

namespace qvx::platform::linux_gtk {

void WindowHub::set_command_handler(CommandHandler h) {
    std::lock_guard lock(mutex_);
    command_ = std::move(h);
}
void WindowHub::set_page_event_handler(PageEventHandler h) {
    std::lock_guard lock(mutex_);
    page_event_ = std::move(h);
}
void WindowHub::set_navigation_handler(NavigationHandler h) {
    std::lock_guard lock(mutex_);
    navigation_ = std::move(h);
}
void WindowHub::set_window_event_handler(WindowEventHandler h) {
    std::lock_guard lock(mutex_);
    window_event_ = std::move(h);
}
CommandHandler WindowHub::command_handler() const {
    std::lock_guard lock(mutex_);
    return command_;
}
PageEventHandler WindowHub::page_event_handler() const {
    std::lock_guard lock(mutex_);
    return page_event_;
}
NavigationHandler WindowHub::navigation_handler() const {
    std::lock_guard lock(mutex_);
    return navigation_;
}
WindowEventHandler WindowHub::window_event_handler() const {
    std::lock_guard lock(mutex_);
    return window_event_;
}

// A taken label keeps its present window and gives false.
bool WindowHub::add(const std::string& label, std::shared_ptr<GtkWebWindow> window) {
    std::lock_guard lock(mutex_);
    return windows_.emplace(label, std::move(window)).second;
}

// The pointer must match as well as the label: if "main" now names window B, a late forget("main",
// A) leaves B in the table.
void WindowHub::forget(const std::string& label, const GtkWebWindow* window) {
    // Declared before the guard, so it is destroyed after it; a window destructor that calls the
    // hub then finds the mutex free.
    std::shared_ptr<GtkWebWindow> last;  // released after the lock
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.get() == window) {
        last = std::move(it->second);
        windows_.erase(it);
    }
}

std::shared_ptr<GtkWebWindow> WindowHub::find(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

// A snapshot in label order; its shared pointers keep the windows alive even if they are forgotten
// meanwhile.
std::vector<std::shared_ptr<GtkWebWindow>> WindowHub::all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<GtkWebWindow>> out;
    for (const auto& [label, window] : windows_) out.push_back(window);
    return out;
}

std::vector<std::string> WindowHub::labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, window] : windows_) out.push_back(label);
    return out;
}

bool WindowHub::allow_navigation(const std::string& label, const std::string& url) const {
    auto handler = navigation_handler();
    if (!handler) return true;
    try {
        return handler(label, url);
    } catch (const std::exception& e) {
        log::error("[gtk] navigation handler failed for '{}': {}", label, e.what());
    } catch (...) {
        log::error("[gtk] navigation handler failed for '{}'", label);
    }
    // Reached only after an exception: a handler that failed has approved nothing, so the
    // navigation is refused.
    return false;
}

// The event goes by reference so that the caller sees what the handler set, such as prevent_close.
void WindowHub::dispatch(WindowEvent& event) const {
    auto handler = window_event_handler();
    if (!handler) return;
    try {
        handler(event);
    } catch (const std::exception& e) {
        log::error("[gtk] window event handler failed for '{}': {}", event.label, e.what());
    } catch (...) {
        log::error("[gtk] window event handler failed for '{}'", event.label);
    }
}

}  // namespace qvx::platform::linux_gtk
