/*
 * Holds the process-wide links between action runs and overlay windows: the hook set, the expiry
 * handler and the count of runs about to show a pop-up. Each has its own mutex. Hooks and handler
 * are handed out as copies, so neither lock is held while one of them runs.
 */
#include "application/delivery/overlay_hooks.hpp"

#include "core/log.hpp"

namespace qvx::application::delivery {
namespace {

std::mutex g_hooks_lock;
OverlayHooks g_hooks;

// Works on a copy, so the stored set keeps its gaps. The two result hooks fail by default, which
// lets the caller log it, while the window queries answer all false; a click during a wait is then
// taken as one outside our windows and pastes.
OverlayHooks with_defaults(OverlayHooks hooks) {
    if (!hooks.show_processing) {
        hooks.show_processing = [](const state::AppHandlePtr&, double, double) {
            log::debug("[overlay] processing overlay not available");
        };
    }
    if (!hooks.hide_processing) hooks.hide_processing = [](const state::AppHandlePtr&) {};
    if (!hooks.show_result) {
        hooks.show_result = [](const state::AppHandlePtr&, const ResultOverlayRequest&) -> Result<void> {
            return fail("result overlay not available");
        };
    }
    if (!hooks.hide_previous_results) hooks.hide_previous_results = [](const state::AppHandlePtr&) {};
    if (!hooks.hide_chat_if_current) hooks.hide_chat_if_current = [](const state::AppHandlePtr&) { return false; };
    if (!hooks.show_paste_trigger) {
        hooks.show_paste_trigger = [](const state::AppHandlePtr&, const std::string&, std::uint32_t, std::uint64_t) {
            log::info("[paste_trigger] overlay not available; the paste waits for its trigger");
        };
    }
    if (!hooks.show_result_chat) {
        hooks.show_result_chat = [](const state::AppHandlePtr&, const ResultChatRequest&) -> Result<void> {
            return fail("chat overlay not available");
        };
    }
    if (!hooks.hide_paste_trigger) hooks.hide_paste_trigger = [](const state::AppHandlePtr&) {};
    if (!hooks.own_windows_at_cursor)
        hooks.own_windows_at_cursor = [](const state::AppHandlePtr&) { return OwnWindowsAtCursor{}; };
    if (!hooks.own_windows_focus) hooks.own_windows_focus = [](const state::AppHandlePtr&) { return OwnWindowsFocus{}; };
    if (!hooks.focus_paste_target) hooks.focus_paste_target = [](const state::AppHandlePtr&) {};
    return hooks;
}

}  // namespace

void set_overlay_hooks(OverlayHooks hooks) {
    std::lock_guard lock(g_hooks_lock);
    g_hooks = std::move(hooks);
}

OverlayHooks overlay_hooks() {
    std::lock_guard lock(g_hooks_lock);
    return with_defaults(g_hooks);
}

namespace {
std::mutex g_expiry_lock;
PendingPasteExpiryHandler g_expiry;
}  // namespace

void set_pending_paste_expiry_handler(PendingPasteExpiryHandler handler) {
    std::lock_guard lock(g_expiry_lock);
    g_expiry = std::move(handler);
}

void pending_paste_expired(const state::AppHandlePtr& app, std::uint64_t pending_id) {
    PendingPasteExpiryHandler handler;
    {
        std::lock_guard lock(g_expiry_lock);
        handler = g_expiry;
    }
    // Called after the lock is released, so the handler may itself install another one without a
    // deadlock.
    if (handler) handler(app, pending_id);
}

void ResultPopupHold::raise() {
    {
        std::lock_guard lock(lock_);
        ++count_;
    }
    changed_.notify_all();
}

void ResultPopupHold::release() {
    {
        std::lock_guard lock(lock_);
        // An extra release stays at 0; the unsigned count would otherwise wrap to a huge value and
        // waiters would run into their timeout.
        if (count_ > 0) --count_;
    }
    changed_.notify_all();
}

std::uint64_t ResultPopupHold::value() const {
    std::lock_guard lock(lock_);
    return count_;
}

bool ResultPopupHold::wait_until_clear(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    // The count is checked before sleeping and again after each wake-up, so a count of 0 returns
    // at once and a wake-up caused by raise() just goes on waiting.
    return changed_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

ResultPopupHold& result_popup_hold() {
    static ResultPopupHold hold;
    return hold;
}

}  // namespace qvx::application::delivery
