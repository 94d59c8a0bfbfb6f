/*
 * Routes X errors by display to registered sinks. The process-wide handler is installed on the
 * first registration and stays installed; unregistering removes only the sink.
 */
#include "platform/linux/x_error_router.hpp"

#include <map>
#include <mutex>

namespace qvx::platform::linux_x11 {

namespace {

struct Router {
    std::mutex mutex;
    std::map<Display*, std::function<void(const XErrorEvent&)>> sinks;
    XErrorHandler previous = nullptr;
    std::once_flag installed;
};

Router& router() {
    static Router r;
    return r;
}

int route_x_error(Display* display, XErrorEvent* event) {
    auto& r = router();
    std::function<void(const XErrorEvent&)> sink;
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.sinks.find(display);
        // The sink is copied and called after the lock is released, so it may register or
        // unregister sinks itself. A copy already taken can still run after
        // unregister_x_error_sink returns.
        if (it != r.sinks.end()) sink = it->second;
        previous = r.previous;
    }
    if (sink) {
        sink(*event);
        return 0;
    }
    return previous ? previous(display, event) : 0;
}

}  // namespace

void register_x_error_sink(Display* display, std::function<void(const XErrorEvent&)> sink) {
    auto& r = router();
    std::call_once(r.installed, [&r] {
        XErrorHandler previous = XSetErrorHandler(route_x_error);
        std::lock_guard lock(r.mutex);
        r.previous = previous;
    });
    std::lock_guard lock(r.mutex);
    // A second registration for the same display replaces its sink.
    r.sinks[display] = std::move(sink);
}

void unregister_x_error_sink(Display* display) {
    auto& r = router();
    std::lock_guard lock(r.mutex);
    r.sinks.erase(display);
}

}  // namespace qvx::platform::linux_x11
