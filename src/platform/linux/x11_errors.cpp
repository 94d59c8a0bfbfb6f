/*
 * Records X errors per registered display instead of letting them end the process. open_display
 * adds the entry, on_x_error overwrites its code, and take_x_error reads and resets it; one mutex
 * guards them all.
 */
#include "platform/linux/x11_errors.hpp"

#include <map>
#include <mutex>

namespace qvx::platform::linux_x11 {
namespace {

using Handler = int (*)(Display*, XErrorEvent*);

struct Registry {
    std::mutex mutex;
    std::map<Display*, int> last_error;
    Handler previous = nullptr;
    bool installed = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

int on_x_error(Display* display, XErrorEvent* event) {
    auto& r = registry();
    Handler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.last_error.find(display);
        if (it != r.last_error.end()) {
            // Only the latest code is kept: errors 3 and then 8 leave 8.
            it->second = event->error_code;
            return 0;
        }
        // Copied so that the earlier handler runs without the lock.
        previous = r.previous;
    }
    return previous ? previous(display, event) : 0;
}

}  // namespace

Display* open_display(const char* name) {
    Display* display = XOpenDisplay(name);
    if (!display) return nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.last_error[display] = 0;
    if (!r.installed) {
        // Swapped under the mutex, so an error on another thread waits until previous is stored.
        r.previous = XSetErrorHandler(on_x_error);
        r.installed = true;
    }
    return display;
}

void close_display(Display* display) {
    if (!display) return;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // Erased before closing, since a later connection may get the same address.
        r.last_error.erase(display);
    }
    XCloseDisplay(display);
}

int take_x_error(Display* display) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.last_error.find(display);
    if (it == r.last_error.end()) return 0;
    const int code = it->second;
    it->second = 0;
    return code;
}

}  // namespace qvx::platform::linux_x11
