/*
 * Settles what becomes of a result that waits for its paste trigger: it is pasted, kept waiting or
 * dropped. The waiting entry lives in state.pending_paste, and a function that ends the wait takes
 * it from there before it acts on the clipboard. A click first passes through
 * paste_pending_result_after_click, which judges where it landed and then hands over to the paste,
 * cancel or give-up path. An expired countdown comes in through the installed handler and ends in
 * the cancel path. The trigger in the hotkey state and the overlay are cleared along with the
 * entry.
 */
#include "application/delivery/deferred_paste.hpp"

#include "application/action_orchestrator/action_error.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/clipboard/pending_paste.hpp"
#include "state/app_state.hpp"

namespace qvx::application::delivery {
namespace {

namespace hk = infrastructure::hotkeys;

void clear_trigger(const state::AppState& state) {
    if (auto hotkeys = hotkey_state_of(state)) hk::clear_paste_trigger(*hotkeys);
}

// An unknown front window counts as not ours: without a detector or a detected app the answer is
// false, and the paste goes ahead with no change of focus.
bool own_window_in_front(const state::AppState& state) {
    if (!state.foreground_app) return false;
    const auto front = state.foreground_app->detect_foreground_app();
    return front && front->is_own_process;
}

}  // namespace

hk::HotkeyStatePtr hotkey_state_of(const state::AppState& state) {
    if (!state.hotkey_service) return nullptr;
    auto service = state.hotkey_service->lock();
    // Two things can be missing here: the lock may not be obtained, and the guarded service
    // pointer may be empty. Both end as nullptr, which the callers treat as having no trigger to
    // set or clear.
    if (!service || !**service) return nullptr;
    return (**service)->state();
}

void arm_paste_trigger(const state::AppState& state, domain::PasteTriggerMode mode,
                       const std::optional<std::string>& hotkey) {
    if (auto hotkeys = hotkey_state_of(state)) hk::set_paste_trigger_active(*hotkeys, mode, hotkey);
}

void clear_stale_pending_paste(const state::AppHandlePtr& app, const state::AppState& state,
                               const std::string& action_id) {
    if (!state.pending_paste) return;
    // Held across both taking and finishing, so no other holder of paste_lock gets between the two
    // steps.
    std::lock_guard paste_lock(state.pending_paste->paste_lock);
    std::optional<infrastructure::clipboard::PendingPaste> stale = infrastructure::clipboard::take_pending_paste(*state.pending_paste);
    // With nothing waiting, the trigger and the overlay are left alone;
    // cancel_pending_paste_and_dismiss clears them in either case.
    if (!stale) return;
    clear_trigger(state);
    infrastructure::clipboard::finish_pending_paste(state.clipboard, std::move(*stale));
    overlay_hooks().hide_paste_trigger(app);
    log::info("Cleared stale pending paste before new action {}", action_id);
}

void cancel_pending_paste_and_dismiss(const state::AppHandlePtr& app, const state::AppState& state) {
    if (!state.pending_paste) return;
    {
        // The inner block ends this lock before the overlay hook runs.
        std::lock_guard paste_lock(state.pending_paste->paste_lock);
        std::optional<infrastructure::clipboard::PendingPaste> taken = infrastructure::clipboard::take_pending_paste(*state.pending_paste);
        clear_trigger(state);
        if (taken) infrastructure::clipboard::finish_pending_paste(state.clipboard, std::move(*taken));
    }
    overlay_hooks().hide_paste_trigger(app);
}

void paste_pending_result(const state::AppHandlePtr& app, const state::AppState& state) {
    if (!state.pending_paste || !state.clipboard) return;
    std::optional<infrastructure::clipboard::PendingPaste> pending = infrastructure::clipboard::take_pending_paste(*state.pending_paste);
    // Trigger and overlay are put away before the check for an entry, so a trigger that comes too
    // late still leaves neither of them behind.
    clear_trigger(state);
    overlay_hooks().hide_paste_trigger(app);
    if (!pending) return;
    infrastructure::clipboard::ClipboardService& clipboard = *state.clipboard;
    // Modifier keys still held from the trigger would combine with the simulated paste keys.
    infrastructure::clipboard::wait_for_modifiers_released(clipboard);

    const std::optional<std::string> now = infrastructure::clipboard::read_clipboard_text(clipboard);
    // A clipboard that can't be read counts as changed. Example: "A" is held and the user copies
    // "B" meanwhile; with restoring on, "B" becomes the backup, "A" is written and pasted, and "B"
    // is put back at the end.
    if (!now || !infrastructure::clipboard::clipboard_texts_equal(*now, pending->text)) {
        log::info("[paste_trigger] clipboard changed during the wait — result written again");
        if (pending->restore_clipboard) pending->backup = infrastructure::clipboard::backup_clipboard(clipboard);
        const bool exclude = !pending->restore_clipboard && pending->auto_clear_seconds > 0;
        // Without the result on the clipboard, the paste keys would insert something else, so none
        // are sent.
        if (!infrastructure::clipboard::write_result_to_clipboard(clipboard, pending->text, false, exclude)) return;
    }
    if (own_window_in_front(state)) {
        log::info("[paste_trigger] own window focused at the paste → focus to the user's last app first");
        overlay_hooks().focus_paste_target(app);
        // Gives the focus change time to happen, because the target window is looked up right
        // after this.
        clipboard.time().sleep_for(std::chrono::milliseconds(200));
    }
    clipboard.time().sleep_for(infrastructure::clipboard::kPauseBeforePaste);
    // Read only after any focus change, since the paste style is taken from the window found here.
    const infrastructure::clipboard::TargetWindow target = infrastructure::clipboard::current_target_window(clipboard);
    // Leaving here skips the restore below, so the user can still paste the result by hand.
    if (infrastructure::clipboard::simulate_paste(clipboard, target.style) != infrastructure::clipboard::KeysOutcome::Sent) {
        log::warn("[paste_trigger] deferred paste failed — result stays on clipboard");
        return;
    }
    if (pending->auto_enter) {
        clipboard.time().sleep_for(infrastructure::clipboard::kPauseBeforeEnter);
        infrastructure::clipboard::simulate_enter(clipboard);
    }
    // The pause comes first because the target program fetches the clipboard some time after the
    // keys arrive; an early restore would make it paste the old content. If a restore was wanted
    // but no backup exists, the auto-clear branch is tried instead.
    if (pending->restore_clipboard && pending->backup) {
        clipboard.time().sleep_for(infrastructure::clipboard::kPauseBeforeRestore);
        infrastructure::clipboard::restore_clipboard(clipboard, std::move(*pending->backup));
    } else if (pending->auto_clear_seconds > 0) {
        infrastructure::clipboard::schedule_clipboard_auto_clear(state.clipboard, pending->text, pending->auto_clear_seconds);
    }
}

void paste_pending_result_after_click(const state::AppHandlePtr& app, const state::AppState& state) {
    if (!state.clipboard || !state.pending_paste) return;
    const OverlayHooks hooks = overlay_hooks();
    // Remembered before the pause below, so that keep_waiting can tell whether the same paste is
    // still the current one when it re-arms the click.
    const std::uint64_t pending_id = state.pending_paste->generation.load();
    // A click on one of our windows that shows the result (or belongs to the wait)
    // keeps the wait: the paste is for the user's program, and the click is re-armed.
    auto keep_waiting = [&] {
        if (!infrastructure::clipboard::is_pending_paste_current(*state.pending_paste, pending_id)) return;
        log::info("[paste_trigger] click on our own result window → keep waiting, no paste");
        arm_paste_trigger(state, domain::PasteTriggerMode::WaitForClick, std::nullopt);
    };
    auto give_up = [&] {
        log::info("[paste_trigger] click in our own window → held result dropped, no paste");
        // The last argument serves only as the label in the log line; the function gives up
        // whatever is waiting.
        clear_stale_pending_paste(app, state, "__paste_trigger_click__");
    };

    const OwnWindowsAtCursor at = hooks.own_windows_at_cursor(app);
    // Checked before the other windows, so the overlay wins where it overlaps one of them.
    if (at.paste_trigger) {
        log::info("[paste_trigger] click on the overlay → cancel, no paste");
        cancel_pending_paste_and_dismiss(app, state);
        return;
    }
    if (at.prompt_library) return give_up();
    if (at.result_or_preview) return keep_waiting();

    // Let the click take effect (focus moves to where the user clicked) before judging it.
    state.clipboard->time().sleep_for(std::chrono::milliseconds(150));
    const OwnWindowsFocus now = hooks.own_windows_focus(app);
    // Focus on the main window is enough by itself. The second half covers a click that made the
    // window vanish, such as one on its minimise button.
    if (now.main_focused || (at.main && now.main_minimized_or_hidden)) return give_up();
    // Being inside the chat's rectangle is not enough, as another program may cover it. Only a
    // chat that gained the focus or was closed by the click keeps the wait; otherwise the click
    // pastes.
    if (at.chat && (now.chat_focused || now.chat_hidden)) return keep_waiting();
    paste_pending_result(app, state);
}

void install_pending_paste_expiry(const std::weak_ptr<state::AppState>& weak) {
    // The handler is stored globally, so it holds a weak pointer; a shared one would keep the
    // application state alive for as long as the handler stays installed.
    set_pending_paste_expiry_handler([weak](const state::AppHandlePtr& app, std::uint64_t pending_id) {
        auto state = weak.lock();
        if (!state || !state->pending_paste) return;
        // A countdown ends only its own paste: if it was started for id 7 and the generation is
        // now 8, nothing happens.
        if (state->pending_paste->generation.load() != pending_id) return;
        log::info("[paste_trigger] countdown expired → pending paste cleared");
        cancel_pending_paste_and_dismiss(app, *state);
        if (app) {
            action_orchestrator::show_refusal_notice(app,
                                                     infrastructure::locale::translate_key("paste_trigger.overlay.expired"));
        }
    });
}

}  // namespace qvx::application::delivery
