/*
 * Routes each accepted hotkey trigger to its effect. install_hotkey_callbacks gives the hotkey
 * service a callback that ends in handle_hotkey_event, which compares the id with the reserved ids
 * and leaves the rest to the action orchestrator. The toggles decide between hiding and showing
 * from window state plus a focus value, taken from the dispatch hint when there is one and
 * otherwise from the shared focus flags. Paths that bring a window forward or paste first wait
 * until the chord's modifier keys are up. State is looked up on each trigger, and a missing one
 * skips just the steps that need it.
 */
#include "lib/hotkey_triggers.hpp"

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "commands/overlays/chat_overlay.hpp"
#include "commands/overlays/overlay_common.hpp"
#include "commands/overlays/result_overlay.hpp"
#include "commands/main_window/window_escape.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "core/log.hpp"
#include "lib/notices.hpp"
#include "lib/service_seams.hpp"
#include "lib/tray_menu.hpp"
#include "lib/window_events.hpp"
#include "lib/windows.hpp"

namespace qvx::lib {

namespace hk = infrastructure::hotkeys;

namespace {

using application::delivery::hotkey_state_of;

// A missing window and a failed query both count as not visible, so callers take their opening
// path in those cases.
bool window_visible(platform::WebWindow* window) {
    if (!window) return false;
    auto visible = window->is_visible();
    return visible && *visible;
}

// Shows or hides the main window: in view (shown, not minimised, focused) it
// goes to the tray or the taskbar as the window mode says, else it comes back.
// The chord's modifiers are let go first, so the window that comes forward does
// not take them as a shortcut of its own.
void toggle_main_window(state::AppHandle& app, state::AppState* app_state) {
    if (app_state && app_state->clipboard) infrastructure::clipboard::wait_for_modifiers_released(*app_state->clipboard);
    auto window = app.windows().get_window("main");
    // These defaults describe a window that does not exist: not in view, so the toggle ends in the
    // show branch.
    bool visible = false, minimized = true, focused = false;
    if (window) {
        visible = window_visible(window.get());
        auto m = window->is_minimized();
        // A failed query counts as minimised, which makes the toggle bring the window forward
        // rather than put it away.
        minimized = !m || *m;
    }
    // The hint wins over the live flag, which is read only after the wait above and so tells the
    // focus at this later moment.
    if (auto hint = hk::current_dispatch_hint()) {
        focused = *hint;
    } else if (window) {
        focused = window_focus_flags().main_focused.load();
    }
    const bool in_view = visible && !minimized && focused;
    log::info("Main trigger toggle: visible={}, minimized={}, focused={}, in_view={}", visible, minimized, focused,
              in_view);
    if (!in_view) {
        // Nothing is shown directly here: emit_json_event also calls the native listener for this
        // event, and that one shows the main window.
        emit_json_event(app, "show-window", "");
        return;
    }
    // Without a mode record, or when its lock fails, the window is treated as one that goes to the
    // tray.
    bool tray_mode = true;
    if (auto record = app.managed.try_get<state::WindowModeState>())
        if (auto mode = record->mode.lock()) tray_mode = **mode == state::WindowMode::AlwaysTray;
    // Hiding needs a tray host, since the tray is the way back to a hidden window; without one,
    // AlwaysTray also falls back to minimising.
    if (tray_mode && tray_host_available(app)) {
        (void)window->hide();
    } else {
        (void)window->minimize();
    }
}

// Visibility alone decides here, not focus: a library that is visible behind another window is
// closed, not raised.
void toggle_prompt_library(const state::AppHandlePtr& app, state::AppState* app_state) {
    auto window = app->windows().get_window("prompt-library-overlay");
    if (window_visible(window.get())) {
        hide_prompt_library_overlay(*app);
        // The dismiss key is switched off together with the overlay; left on, it would stay active
        // with nothing to dismiss.
        if (app_state)
            if (auto s = hotkey_state_of(*app_state)) hk::set_pl_dismiss_active(*s, false);
        return;
    }
    if (app_state && app_state->clipboard) infrastructure::clipboard::wait_for_modifiers_released(*app_state->clipboard);
    // The cursor is read after the wait, so the overlay opens where the pointer is once the keys
    // are up.
    auto cursor = get_cursor_position(*app);
    open_prompt_library_from_hotkey(app, cursor.x, cursor.y);
}

// Closes the chat when it is in front (or a timed result chat is up), brings a
// visible one forward, else opens a chat window at the cursor.
void toggle_chat_overlay(const state::AppHandlePtr& app, state::AppState* app_state) {
    auto window = app->windows().get_window("chat-overlay");
    bool visible = false, minimized = false, focused = false, timed = false;
    if (window) {
        visible = window_visible(window.get());
        auto m = window->is_minimized();
        // A failed query counts as not minimised here, the reverse of the main window's toggle, so
        // a visible and focused chat can still be closed.
        minimized = m && *m;
    }
    if (auto hint = hk::current_dispatch_hint()) {
        focused = *hint;
    } else if (window) {
        focused = window_focus_flags().chat_overlay_focused.load();
    }
    if (app_state)
        if (auto s = hotkey_state_of(*app_state)) timed = hk::get_chat_escape_from_anywhere(*s);
    log::info("Chat trigger toggle: visible={}, minimized={}, focused={}, timed_popup={}", visible, minimized, focused,
              timed);
    // For example, visible, unfocused and timed closes the chat; visible, unfocused and not timed
    // goes on to raise it; a minimised one is never closed here, even when timed.
    if (visible && !minimized && (focused || timed)) {
        (void)commands::overlays::dismiss_chat_overlay(app);
        return;
    }
    // Only the paths that bring a chat forward wait for the keys; closing has already returned.
    if (app_state && app_state->clipboard) infrastructure::clipboard::wait_for_modifiers_released(*app_state->clipboard);
    if (window && visible) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
        return;
    }
    commands::overlays::show_chat_overlay_task(app);
}

}  // namespace

void emit_pause_state_changed(state::AppHandle& app, const infrastructure::hotkeys::PauseStatePayload& payload) {
    (void)app.windows().emit_all("pause-state-changed", infrastructure::hotkeys::serialize_pause_reason(payload));
}

// The counter goes up before the overlay is hidden and the event is sent, so the cancel is already
// in force when the pages hear of it. Without app state only the flag step is skipped.
void cancel_running_processing(const state::AppHandlePtr& app) {
    application::action_orchestrator::raise_cancel_generation();
    if (auto app_state = app->managed.try_get<state::AppState>())
        if (auto s = hotkey_state_of(*app_state)) hk::clear_processing_cancel_flag(*s);
    application::delivery::overlay_hooks().hide_processing(app);
    (void)app->windows().emit_all("processing-cancelled", nullptr);
}

// The app state is passed on as found, which may be a null pointer.
void handle_action_trigger(const state::AppHandlePtr& app, const std::string& action_id) {
    application::action_orchestrator::handle_action_trigger(app, app->managed.try_get<state::AppState>(), action_id);
}

// Pastes the last successful result again; the earlier clipboard is not kept.
void repaste_last_result(const state::AppHandlePtr& app, state::AppState& app_state) {
    if (!app_state.clipboard) return;
    infrastructure::clipboard::ClipboardService& clipboard = *app_state.clipboard;
    // Modifiers still held would mix with the simulated paste keys and turn them into another
    // shortcut.
    infrastructure::clipboard::wait_for_modifiers_released(clipboard);
    std::optional<infrastructure::catalogs::RepasteTarget> target;
    // The history lock ends with this statement, so it is not held during the pauses below. A
    // failed lock leaves the target empty and gives the same notice as a history without a result.
    if (auto history = app_state.history->lock()) target = (*history)->repaste_target();
    if (!target) {
        log::info("[repaste] no successful result to repaste");
        application::action_orchestrator::show_refusal_notice(
            app, infrastructure::locale::translate_key("label.repaste_no_result"));
        return;
    }
    // 0 means no automatic clearing, and it also stands when the settings cannot be locked.
    std::uint32_t delay = 0;
    if (auto settings = app_state.settings->lock()) delay = (*settings)->app.clipboard_auto_clear_seconds;
    // Only when a chat was really hidden is there a pause of 200 ms, which lets the focus move on
    // before the target window is looked up.
    if (application::delivery::overlay_hooks().hide_chat_if_current(app)) clipboard.time().sleep_for(std::chrono::milliseconds(200));
    // A failed write ends here, because the paste keys would otherwise insert whatever the
    // clipboard held before.
    if (!infrastructure::clipboard::write_result_to_clipboard(clipboard, target->text, false, delay > 0)) return;
    clipboard.time().sleep_for(infrastructure::clipboard::kPauseBeforePaste);
    // Looked up as late as possible, after the chat has gone, because its style selects the paste
    // keys.
    const infrastructure::clipboard::TargetWindow window = infrastructure::clipboard::current_target_window(clipboard);
    const bool sent = infrastructure::clipboard::simulate_paste(clipboard, window.style) == infrastructure::clipboard::KeysOutcome::Sent;
    // Independent of whether the keys were sent, since the shortened text is on the clipboard
    // either way. A cut_at of 5000 puts "5000" in place of {count}.
    if (target->cut_at) {
        application::action_orchestrator::show_refusal_notice(
            app, infrastructure::locale::fill_placeholder(infrastructure::locale::translate_key("label.repaste_shortened"),
                                                          "{count}", std::to_string(*target->cut_at)));
    }
    // With a delay of 30 and the keys sent, clearing is scheduled for 30 seconds later. If they
    // were not sent, the text stays so that it can still be pasted by hand.
    if (sent && delay > 0) infrastructure::clipboard::schedule_clipboard_auto_clear(app_state.clipboard, target->text, delay);
}

// The last branch takes every id not matched before it, so a new reserved id needs its own branch
// or it would be run as an action.
void handle_hotkey_event(const state::AppHandlePtr& app, const std::optional<std::string>& trigger_id) {
    auto app_state = app->managed.try_get<state::AppState>();
    if (!trigger_id) {
        toggle_main_window(*app, app_state.get());
        return;
    }
    const std::string& id = *trigger_id;
    if (id == hk::kPauseId) {
        if (!app_state) return;
        app_state->trigger_pause->toggle_manual();
        // Publishing follows the toggle so that listeners get the new pause state, not the one
        // before it.
        infrastructure::hotkeys::publish_trigger_pause_state(*app_state->trigger_pause);
    } else if (id == hk::kPromptLibraryId) {
        toggle_prompt_library(app, app_state.get());
    } else if (id == hk::kPlDismissId) {
        hide_prompt_library_overlay(*app);
        if (app_state)
            if (auto s = hotkey_state_of(*app_state)) {
                // Both library flags are reset here, whereas hiding it through the toggle resets
                // only the dismiss flag.
                hk::set_pl_dismiss_active(*s, false);
                hk::set_pl_editing_active(*s, false);
            }
    } else if (id == hk::kChatDismissId) {
        dismiss_chat_overlay(*app);
    } else if (id == hk::kResultOverlayDismissId) {
        commands::overlays::close_result_overlay_window(*app);
    } else if (id == hk::kAudioPreviewDismissId) {
        dismiss_audio_preview_task(app);
    } else if (id == hk::kRecordingCancelId) {
        (void)app->windows().emit_all("recording-cancel", "");
    } else if (id == hk::kProcessingCancelId) {
        log::info("[cancel_diag] PROCESSING_CANCEL_SENTINEL received → set flag + hide");
        cancel_running_processing(app);
    } else if (id == hk::kRepasteId) {
        if (app_state) repaste_last_result(app, *app_state);
    } else if (id == hk::kPasteTriggerId) {
        if (app_state) application::delivery::paste_pending_result(app, *app_state);
    } else if (id == hk::kPasteTriggerClickId) {
        if (app_state) application::delivery::paste_pending_result_after_click(app, *app_state);
    } else if (id == hk::kPasteTriggerCancelId) {
        if (app_state) application::delivery::cancel_pending_paste_and_dismiss(app, *app_state);
    } else if (id == hk::kChatId) {
        toggle_chat_overlay(app, app_state.get());
    } else {
        handle_action_trigger(app, id);
    }
}

// The overlay flag setter is installed first and does not depend on the service; the trigger
// callback and focus source are set only if a service exists.
void install_hotkey_callbacks(const state::AppHandlePtr& app, state::AppState& app_state) {
    // The overlays switch the Escape dismiss of the result pop-up and the processing cancel.
    commands::overlays::set_overlay_hotkey_flag_setter([](state::AppHandle& a, commands::overlays::OverlayHotkeyFlag flag, bool on) {
        auto app_state = a.managed.try_get<state::AppState>();
        if (!app_state) return;
        auto hotkeys = hotkey_state_of(*app_state);
        if (!hotkeys) return;
        switch (flag) {
            case commands::overlays::OverlayHotkeyFlag::ResultOverlayDismiss:
                hk::set_result_overlay_dismiss_active(*hotkeys, on);
                break;
            case commands::overlays::OverlayHotkeyFlag::ProcessingCancel: hk::set_processing_cancel_active(*hotkeys, on); break;
            case commands::overlays::OverlayHotkeyFlag::ClearCancelArmed:
                // This flag is a one-way command: on clears the armed cancel, off does nothing.
                if (on) hk::clear_processing_cancel_flag(*hotkeys);
                break;
        }
    });
    // The callback outlives this call, so it holds the handle weakly; a strong pointer would let
    // the service keep alive the handle whose managed state it belongs to.
    std::weak_ptr<state::AppHandle> weak = app;
    auto service = state::lock_hotkey_service(app_state);
    // Covers both a lock that failed and a service that was never created.
    if (!service || !**service) return;
    (**service)->set_trigger_callback([weak](const std::optional<std::string>& id) {
        if (auto app = weak.lock()) handle_hotkey_event(app, id);
    });
    (**service)->set_focus_source([] {
        // Every call builds a fresh snapshot, so the service sees the focus and Escape ownership
        // of that moment, not those at installation.
        const auto& flags = window_focus_flags();
        hk::WindowFocus focus;
        focus.main = flags.main_focused.load();
        focus.chat_overlay = flags.chat_overlay_focused.load();
        focus.prompt_library = flags.prompt_library_overlay_focused.load();
        focus.main_owns_escape = commands::main_window::window_owns_escape("main");
        focus.chat_owns_escape = commands::main_window::window_owns_escape("chat-overlay");
        focus.prompt_library_owns_escape = commands::main_window::window_owns_escape("prompt-library-overlay");
        return focus;
    });
}

}  // namespace qvx::lib
