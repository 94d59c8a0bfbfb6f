/*
 * Puts up a run's processing display, or arms only the cancel hotkey, and takes the same one down
 * when the guard dies. The work goes through hooks kept in a mutex-protected global, which the
 * guard reads anew at each end. A hook that is empty, or a null app, makes the step a no-op.
 */
#include "application/action_orchestrator/panel_overlay_guard.hpp"

#include <mutex>

#include "core/log.hpp"

namespace qvx::application::action_orchestrator {

namespace {

std::mutex g_guard_hooks_mutex;
PanelOverlayHooks g_hooks;

PanelOverlayHooks hooks() {
    // Hands out a copy so the lock is released before a hook runs; a hook that called
    // set_panel_overlay_hooks under it would deadlock.
    std::lock_guard lock(g_guard_hooks_mutex);
    return g_hooks;
}

void call(const std::function<void(state::AppHandle&)>& hook, const state::AppHandlePtr& app) {
    if (hook && app) hook(*app);
}

}  // namespace

void set_panel_overlay_hooks(PanelOverlayHooks h) {
    std::lock_guard lock(g_guard_hooks_mutex);
    g_hooks = std::move(h);
}

PanelOverlayGuard PanelOverlayGuard::show(state::AppHandlePtr app, bool show_overlay) {
    log::debug("[panel_overlay_diag] Guard::show show_overlay={}", show_overlay);
    const auto h = hooks();
    call(show_overlay ? h.show_processing_at_cursor : h.arm_processing_cancel, app);
    return PanelOverlayGuard(std::move(app), show_overlay);
}

void PanelOverlayGuard::disarm() {
    log::debug("[panel_overlay_diag] Guard::disarm (was active={})", active_);
    active_ = false;
}

// The source is left inactive, so one teardown happens however often the guard is moved.
PanelOverlayGuard::PanelOverlayGuard(PanelOverlayGuard&& other) noexcept
    : app_(std::move(other.app_)), active_(std::exchange(other.active_, false)), show_overlay_(other.show_overlay_) {}

PanelOverlayGuard::~PanelOverlayGuard() {
    if (!app_) return;  // moved from
    log::debug("[panel_overlay_diag] Guard::drop active={} show_overlay={} will_hide={}", active_, show_overlay_,
               active_ && show_overlay_);
    if (!active_) return;
    const auto h = hooks();
    call(show_overlay_ ? h.hide_overlay : h.deactivate_processing_cancel, app_);
}

}  // namespace qvx::application::action_orchestrator
