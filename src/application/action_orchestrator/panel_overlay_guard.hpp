#pragma once
// The processing display of a command run: shown (or, without the overlay, just the
// processing-cancel hotkey armed) when the run starts, taken down when the guard goes
// unless the run disarmed it to take the overlay down itself.
//
// The overlay and hotkey operations belong to their subsystems; start-up hands them in
// once with set_panel_overlay_hooks. Until then the guard only logs.
#include <functional>

#include "state/app_handle.hpp"

namespace qvx::application::action_orchestrator {

struct PanelOverlayHooks {
    std::function<void(state::AppHandle&)> show_processing_at_cursor;  // recording overlay, "processing"
    std::function<void(state::AppHandle&)> hide_overlay;                // also switches the cancel hotkey off
    std::function<void(state::AppHandle&)> arm_processing_cancel;
    std::function<void(state::AppHandle&)> deactivate_processing_cancel;
};
void set_panel_overlay_hooks(PanelOverlayHooks hooks);

class PanelOverlayGuard {
public:
    static PanelOverlayGuard show(state::AppHandlePtr app, bool show_overlay);
    // The run owns taking the overlay down from now on.
    void disarm();
    bool active() const { return active_; }

    PanelOverlayGuard(PanelOverlayGuard&& other) noexcept;
    PanelOverlayGuard& operator=(PanelOverlayGuard&&) = delete;
    PanelOverlayGuard(const PanelOverlayGuard&) = delete;
    ~PanelOverlayGuard();

private:
    PanelOverlayGuard(state::AppHandlePtr app, bool show_overlay) : app_(std::move(app)), show_overlay_(show_overlay) {}
    state::AppHandlePtr app_;
    bool active_ = true;
    bool show_overlay_ = false;
};

}  // namespace qvx::application::action_orchestrator
