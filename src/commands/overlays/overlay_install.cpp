/*
 * Fills a table of callbacks with the overlay functions and hands it to the delivery layer, then
 * registers the notice presenter with the action orchestrator. Each callback turns a request of
 * the application layer into the arguments of the matching overlay function, so that layer calls
 * overlays without depending on them. The callbacks capture nothing; they work only on the handle
 * and values passed in.
 */
#include "commands/overlays/overlay_install.hpp"

#include "application/action_orchestrator/action_error.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "commands/overlays/chat_overlay.hpp"
#include "commands/overlays/overlay_common.hpp"
#include "commands/overlays/own_windows_at_cursor.hpp"
#include "commands/overlays/recording_overlay.hpp"
#include "commands/overlays/result_overlay.hpp"

namespace qvx::commands::overlays {

// The hooks are gathered in a local table and installed in one call at the end, so no half-filled
// table is handed over.
void install_overlay_presenters() {
    application::delivery::OverlayHooks hooks;
    hooks.show_processing = [](const state::AppHandlePtr& app, double x, double y) {
        show_overlay_processing_sync(app, x, y);
    };
    hooks.hide_processing = [](const state::AppHandlePtr& app) {
        // The hide function takes a reference, so the pointer is tested before it is dereferenced;
        // a null handle makes this a no-op.
        if (app) hide_overlay_sync(*app);
    };
    hooks.show_result = [](const state::AppHandlePtr& app,
                           const application::delivery::ResultOverlayRequest& request) -> Result<void> {
        ResultShow show;
        show.text = request.result_text;
        // A name that is not one of the four corners becomes the cursor position.
        show.position = overlay_position_from_name(request.position);
        show.duration_secs = request.duration_secs;
        // Only the exact style "bar" turns the countdown off; every other value, an empty one
        // included, leaves it on.
        show.timer_countdown = request.timer_style != "bar";
        show.token_usage = request.token_usage;
        show.response_duration_secs = request.response_duration_secs;
        // An empty input leaves the field at its default, so the overlay can tell no input from a
        // given one.
        if (!request.input_text.empty()) show.input_text = request.input_text;
        show.connection_id = request.connection_id;
        show.accepts_notices = true;
        return show_result_overlay_impl(app, show);
    };
    // Both kinds of result are handled, whichever was shown last; the two return values are
    // dropped because this hook reports nothing.
    hooks.hide_previous_results = [](const state::AppHandlePtr& app) {
        if (!app) return;
        (void)hide_result_overlay_unless_kept(*app);
        (void)hide_chat_overlay_if_current(app);
    };
    // Yields whether the chat had the focus; a null handle gives false.
    hooks.hide_chat_if_current = [](const state::AppHandlePtr& app) { return app && hide_chat_overlay_if_current(app); };
    hooks.show_result_chat = [](const state::AppHandlePtr& app,
                                const application::delivery::ResultChatRequest& request) -> Result<void> {
        ChatShow show;
        show.select_conversation_id = request.conversation_id;
        show.sizing_text = request.result_text;
        show.action_label = request.action_label;
        show.duration_secs = request.duration_secs;
        show.holds_result = request.holds_result;
        // Set for every request through this hook, which sets it apart from the plain chat window
        // that show_chat_overlay_task opens. The text is passed only to size the window; the
        // content comes from the conversation id.
        show.result_chat_mode = true;
        show.show_sidebar = request.sidebar;
        show.timer_countdown = request.timer_style != "bar";
        show.position = overlay_position_from_name(request.position);
        return show_chat_overlay_impl(app, show);
    };
    hooks.show_paste_trigger = [](const state::AppHandlePtr& app, const std::string& message,
                                  std::uint32_t countdown, std::uint64_t pending_id) {
        show_paste_trigger_overlay(app, message, countdown, pending_id);
    };
    hooks.hide_paste_trigger = [](const state::AppHandlePtr& app) {
        if (app) hide_paste_trigger_overlay(*app);
    };
    hooks.own_windows_at_cursor = [](const state::AppHandlePtr& app) {
        // Without a handle the answer is a default-constructed value, so the caller needs no case
        // of its own.
        return app ? own_windows_at_cursor(*app) : application::delivery::OwnWindowsAtCursor{};
    };
    hooks.own_windows_focus = [](const state::AppHandlePtr& app) {
        return app ? own_windows_focus(*app) : application::delivery::OwnWindowsFocus{};
    };
    hooks.focus_paste_target = [](const state::AppHandlePtr& app) {
        // Uses the slot saved for the paste trigger, not the one for the result or chat, and
        // activates at once rather than through a posted task.
        if (app) restore_foreground_hwnd(*app, OverlayKind::PasteTrigger);
    };
    // The table is moved from here, so further hooks must be set above this line.
    application::delivery::set_overlay_hooks(std::move(hooks));
    application::action_orchestrator::set_notice_presenter(
        [](const state::AppHandlePtr& app, const std::string& text, bool about_next_run) {
            show_notice(app, text, true, about_next_run);
        });
}

}  // namespace qvx::commands::overlays
