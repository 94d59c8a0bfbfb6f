#pragma once
// An in-memory Desktop for tests: the windows, the active one, the monitors and
// the pointer are whatever the test sets.
#include <mutex>

#include "platform/desktop.hpp"

namespace qvx::platform::fake {

class FakeDesktop final : public Desktop {
public:
    FakeDesktop();
    std::optional<WindowId> active_window() override;
    std::optional<DesktopWindow> window(WindowId id) override;
    std::vector<DesktopWindow> windows() override;
    std::vector<ScreenRect> monitors() override;
    std::optional<std::pair<int, int>> cursor_position() override;
    // Makes the window active, as a window manager would; false for an unknown id.
    bool activate_window(WindowId id) override;
    std::optional<std::chrono::milliseconds> user_idle_time() override;

    // ---- the test's side ----
    // Adds or replaces the window with the same id (stacked on top).
    void put_window(DesktopWindow window);
    void remove_window(WindowId id);
    void set_active(std::optional<WindowId> id);
    void set_monitors(std::vector<ScreenRect> monitors);
    void set_cursor(std::optional<std::pair<int, int>> position);
    // None (the start): the idle time cannot be told.
    void set_user_idle_time(std::optional<std::chrono::milliseconds> idle);
    // Every window activate_window was asked for, in order.
    std::vector<WindowId> activations();

private:
    std::mutex mutex_;
    std::vector<DesktopWindow> windows_;
    std::optional<WindowId> active_;
    std::vector<ScreenRect> monitors_;
    std::optional<std::pair<int, int>> cursor_;
    std::vector<WindowId> activations_;
    std::optional<std::chrono::milliseconds> idle_;
};

}  // namespace qvx::platform::fake
