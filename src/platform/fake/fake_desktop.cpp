/*
 * Holds a scripted desktop whose state sits behind one mutex: queries return copies, and setters
 * replace what later queries see. The active id is stored apart from the window list, so the two
 * are kept in step only where a method does so: activate_window looks the id up first, while
 * set_active stores whatever it is given.
 */
#include "platform/fake/fake_desktop.hpp"

#include <algorithm>

namespace qvx::platform::fake {

// Starts with one 1920 by 1080 monitor at the origin, no windows and no active window.
FakeDesktop::FakeDesktop() : monitors_{{0, 0, 1920, 1080}} {}

std::optional<WindowId> FakeDesktop::active_window() {
    std::lock_guard lock(mutex_);
    return active_;
}

std::optional<DesktopWindow> FakeDesktop::window(WindowId id) {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w.id == id) return w;
    return std::nullopt;
}

std::vector<DesktopWindow> FakeDesktop::windows() {
    std::lock_guard lock(mutex_);
    return windows_;
}

std::vector<ScreenRect> FakeDesktop::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<std::pair<int, int>> FakeDesktop::cursor_position() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

bool FakeDesktop::activate_window(WindowId id) {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so an unknown id shows up in activations() too.
    activations_.push_back(id);
    for (const auto& w : windows_) {
        if (w.id == id) {
            active_ = id;
            return true;
        }
    }
    return false;
}

std::vector<WindowId> FakeDesktop::activations() {
    std::lock_guard lock(mutex_);
    return activations_;
}

void FakeDesktop::put_window(DesktopWindow window) {
    std::lock_guard lock(mutex_);
    // Dropping the old entry before appending keeps ids unique and moves a replaced window to the
    // back: with 1, 2, 3 in the list, putting 1 again gives 2, 3, 1.
    std::erase_if(windows_, [&](const DesktopWindow& w) { return w.id == window.id; });
    windows_.push_back(std::move(window));
}

void FakeDesktop::remove_window(WindowId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const DesktopWindow& w) { return w.id == id; });
    // A removed window must not stay active, or active_window() would name an id that window() no
    // longer finds.
    if (active_ == id) active_.reset();
}

void FakeDesktop::set_active(std::optional<WindowId> id) {
    std::lock_guard lock(mutex_);
    active_ = id;
}

void FakeDesktop::set_monitors(std::vector<ScreenRect> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void FakeDesktop::set_cursor(std::optional<std::pair<int, int>> position) {
    std::lock_guard lock(mutex_);
    cursor_ = position;
}

std::optional<std::chrono::milliseconds> FakeDesktop::user_idle_time() {
    std::lock_guard lock(mutex_);
    return idle_;
}

void FakeDesktop::set_user_idle_time(std::optional<std::chrono::milliseconds> idle) {
    std::lock_guard lock(mutex_);
    idle_ = idle;
}

}  // namespace qvx::platform::fake
