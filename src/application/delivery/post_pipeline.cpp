/*
 * Finishes a run whose output text is ready: usage is booked, the text is delivered or held for a
 * trigger, an overlay may show it, and the run goes into the history. run_post_pipeline drives
 * these steps in a fixed order; decide_overlay and paste_is_held make the choices without touching
 * clipboard or windows. The clipboard backup arrives in the request and is moved out once, to a
 * restore, an immediate paste or the held paste. A failed overlay is only logged, so the history
 * step still follows.
 */
#include "application/delivery/post_pipeline.hpp"
#include "application/delivery/result_chat.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/chain_support.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/clipboard/pending_paste.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "state/app_state.hpp"

namespace qvx::application::delivery {
namespace {

using action_orchestrator::ActionRunRequest;
using domain::HotkeyExecutionMode;
using domain::OverlayMode;
using domain::PasteTriggerMode;
using infrastructure::locale::translate_key;

// An empty text is blank too, since the search finds nothing in it; " \n" is blank, " a" is not.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

const char* paste_trigger_message_key(PasteTriggerMode mode) {
    switch (mode) {
        case PasteTriggerMode::WaitForEnter: return "paste_trigger.overlay.press_enter";
        case PasteTriggerMode::WaitForClick: return "paste_trigger.overlay.click_target";
        // Stands for the hotkey wait. Immediate doesn't get here, because paste_is_held turns it
        // down before hold_paste is called.
        default: return "paste_trigger.overlay.press_hotkey";
    }
}

// Holds RESULT_POPUP_HOLD for as long as it lives.
class PopupHold {
public:
    // The flag is remembered so that the destructor releases exactly what was raised; with false
    // the shared count isn't touched at all.
    explicit PopupHold(bool raise) : raised_(raise) {
        if (raised_) result_popup_hold().raise();
    }
    ~PopupHold() {
        if (raised_) result_popup_hold().release();
    }
    // A copy would release a second time for a single raise and lower the count that another run
    // still needs.
    PopupHold(const PopupHold&) = delete;
    PopupHold& operator=(const PopupHold&) = delete;

private:
    bool raised_;
};

// Writes the result and parks it as the one pending paste; whether it is held.
bool hold_paste(ActionRunRequest& request, std::optional<infrastructure::clipboard::ClipboardBackup> backup,
                const DeliveryServices& services) {
    state::AppState& state = *services.state;
    infrastructure::clipboard::ClipboardService& clipboard = *state.clipboard;
    // Only Paste gives the user's old clipboard content back; with PasteClipboard the result is
    // meant to stay there, so any backup is dropped below.
    const bool restore = request.execution_mode == HotkeyExecutionMode::Paste;
    if (restore) {
        // A backup from earlier in the run may be outdated if the user has copied something since,
        // so it is refreshed. Without one, the content is saved now, before the write below
        // replaces it.
        backup = backup ? infrastructure::clipboard::refresh_backup_if_user_copied(clipboard, std::move(*backup))
                        : infrastructure::clipboard::backup_clipboard(clipboard);
    } else {
        backup.reset();
    }
    // Set only for a result that stays on the clipboard until its auto-clear. With 30 seconds,
    // PasteClipboard gives true; Paste gives false whatever the seconds, as the restore removes
    // the result. paste_pending_result applies the same rule when it has to write again.
    const bool exclude = !restore && request.clipboard_auto_clear_seconds > 0;
    if (!infrastructure::clipboard::write_result_to_clipboard(clipboard, request.output_text, false, exclude)) {
        // The failed write may have disturbed the clipboard, so the user's content is put back
        // after a short pause. The run then goes on with nothing held.
        if (restore && backup) {
            clipboard.time().sleep_for(infrastructure::clipboard::kPauseAfterFailedWrite);
            infrastructure::clipboard::restore_clipboard(clipboard, std::move(*backup));
        }
        return false;
    }
    const std::string message = translate_key(paste_trigger_message_key(request.action.paste_trigger_mode));
    infrastructure::clipboard::PendingPaste pending;
    pending.text = request.output_text;
    pending.backup = std::move(backup);
    pending.auto_clear_seconds = request.clipboard_auto_clear_seconds;
    pending.auto_enter = request.auto_enter;
    pending.restore_clipboard = restore;
    // Stored before the trigger is armed, since a trigger that fires at once must find the paste.
    // The id goes to the overlay, so that its countdown can be matched to this paste and not to a
    // later one.
    const std::uint64_t id = infrastructure::clipboard::store_pending_paste(*services.pending_paste, std::move(pending));
    services.arm_paste_trigger(request.action.paste_trigger_mode, request.trigger_hotkey);
    log::info("[paste_trigger] result held until its trigger (mode={})",
              domain::enum_text(request.action.paste_trigger_mode));
    overlay_hooks().show_paste_trigger(state.app_handle, message, 30, id);
    return true;
}

// Writes one success entry, of the audio or the general kind. The audio kind also carries the
// recording and the settings for repeating the transcription.
void record_run(const ActionRunRequest& request, state::AppState& state) {
    const infrastructure::catalogs::HistoryChanged changed = action_orchestrator::history_changed_notifier(state.app_handle);
    if (request.audio_run) {
        infrastructure::catalogs::AudioHistoryDetails details;
        details.rerun_stt_connection_id = request.rerun_stt_connection_id;
        details.rerun_stt_fallback_model = request.rerun_stt_fallback_model;
        details.rerun_instruction = request.rerun_instruction;
        details.stt_note = request.stt_note;
        details.connection_name = request.connection_name;
        details.model_id = request.model_id;
        details.chain_id = request.chain_id;
        details.rerun_stt_retry_count = request.rerun_stt_retry_count;
        details.rerun_stt_fallback_retry_count = request.rerun_stt_fallback_retry_count;
        details.chain_step_index = request.chain_step_index;
        details.rerun_stt_unwrap_json = request.rerun_stt_unwrap_json;
        details.is_local = request.is_local;
        // The recording stays with the entry so that it can be transcribed again.
        details.audio_base64 = request.audio_history_detail;
        details.audio_mode = request.audio_mode;
        // An absent language list stays absent in the entry, while an empty one is stored as an
        // empty list.
        if (request.rerun_stt_languages) {
            std::vector<domain::SttLanguage> languages;
            for (const auto& [code, name] : *request.rerun_stt_languages) languages.push_back({code, name});
            details.rerun_stt_languages = std::move(languages);
        }
        // The transcript is used as the input only if it says something the output doesn't. With
        // transcript "hi" and output "Hi.", the entry shows "hi" as input; if both are "hi",
        // input_text is used instead.
        const std::string input = request.transcript_text && !request.transcript_text->empty() &&
                                          *request.transcript_text != request.output_text
                                      ? *request.transcript_text
                                      : request.input_text;
        infrastructure::catalogs::record_audio_history_entry(*state.settings, *state.history, request.action.id,
                                                   request.action.name, input, request.output_text,
                                                   request.duration_secs, domain::HistoryEntryStatus::Success,
                                                   request.step_usage, details, true, changed);
        return;
    }
    infrastructure::catalogs::HistoryRunRequest entry;
    entry.action = request.action;
    entry.input = request.input_text;
    entry.output = request.output_text;
    entry.duration = request.duration_secs;
    entry.token_usage = request.step_usage;
    entry.image_base64 = request.image_base64;
    entry.chain_id = request.chain_id;
    entry.chain_step_index = request.chain_step_index;
    entry.connection_name = request.connection_name;
    entry.model_id = request.model_id;
    entry.is_local = request.is_local;
    entry.update_repaste_target = request.history_text_result;
    entry.status = domain::HistoryEntryStatus::Success;
    infrastructure::catalogs::record_history_entry(*state.settings, *state.history, entry, changed);
}

}  // namespace

OverlayDecision decide_overlay(const ActionRunRequest& request) {
    OverlayDecision d;
    const OverlayMode mode = request.action.overlay_mode;
    const bool overlay_run = request.execution_mode == HotkeyExecutionMode::Overlay;
    // Any one of three reasons is enough: the action always shows its overlay, this run is an
    // overlay run, or it came from a hotkey and the action shows the overlay for hotkeys only.
    d.should_show = mode == OverlayMode::Always || overlay_run || (request.from_hotkey && mode == OverlayMode::HotkeyOnly);
    // Covers a hotkey run whose action is set to Overlay for hotkeys although the request carries
    // another execution mode, such as Paste, while the overlay mode is Button. It is kept apart
    // from should_show, so the log tells which rule applied.
    d.hotkey_fallback = request.from_hotkey && !overlay_run && mode == OverlayMode::Button &&
                        request.action.hotkey_execution_mode == HotkeyExecutionMode::Overlay;
    return d;
}

// Holding needs a mode that pastes, a trigger other than Immediate, no paste_now and the services
// for the wait. In all other cases the caller delivers at once.
bool paste_is_held(const ActionRunRequest& request, bool services_available) {
    const bool pastes = request.execution_mode == HotkeyExecutionMode::Paste ||
                        request.execution_mode == HotkeyExecutionMode::PasteClipboard;
    if (request.paste_now || request.action.paste_trigger_mode == PasteTriggerMode::Immediate || !services_available ||
        !pastes) {
        return false;
    }
    // Without a hotkey nothing could end this wait except its countdown. A hotkey made only of
    // spaces counts as missing.
    if (request.action.paste_trigger_mode == PasteTriggerMode::WaitForHotkey &&
        (!request.trigger_hotkey || blank(*request.trigger_hotkey))) {
        log::info("[paste_trigger] Wait for Hotkey without a keyboard hotkey → paste immediately");
        return false;
    }
    return true;
}

std::optional<std::string> overlay_connection_id(const ActionRunRequest& request, const state::AppState& state) {
    // The connection that usage is booked under comes first, then the action's own; an empty id is
    // passed over like a missing one.
    if (request.usage_connection_id && !request.usage_connection_id->empty()) return request.usage_connection_id;
    if (request.action.llm_connection_id && !request.action.llm_connection_id->empty())
        return request.action.llm_connection_id;
    // The default language-model connection is a last resort for AI transforms only, and a single
    // speech-to-text requirement rules it out.
    if (request.action.mode != domain::ActionMode::AiTransform) return std::nullopt;
    for (const auto& r : request.action.capability_requirements) {
        if (r.capability == domain::Capability::Stt) return std::nullopt;
    }
    auto settings = state.settings->lock();
    if (!settings) return std::nullopt;
    return (*settings)->routing_defaults.default_llm_connection_id;
}

// Takes the request by value because the run uses it up: the clipboard backup is moved out on the
// way.
void run_post_pipeline(ActionRunRequest request, const DeliveryServices& services) {
    if (!services.state) return;
    state::AppState& state = *services.state;
    const state::AppHandlePtr& app = state.app_handle;

    // Booked before delivery, so a paste or an overlay that fails later doesn't lose the usage.
    if (request.book_usage) {
        infrastructure::catalogs::record_action_usage(state.token_tracker.get(), request.usage_connection_id, request.booked_usage);
    }
    // The note travels over the error channel but with the status "success": the run has output,
    // and the user is only told about something in its transcription.
    if (request.stt_note && !blank(request.output_text) && app) {
        action_orchestrator::emit_action_error(*app, *request.stt_note, request.action.id, "stt", "success", false,
                                               std::nullopt);
    }
    const bool overlay_run = request.execution_mode == HotkeyExecutionMode::Overlay;
    // A chain step or a captured selection that ends in replaced output or an overlay run won't
    // paste, so the earlier clipboard content is put back here. Example: a chain step in Overlay
    // mode gets its restore at this point and not in the delivery block below.
    if ((request.chain_step_index || request.selection_captured) && (request.output_replaced || overlay_run)) {
        // The exchange leaves null behind, so the delivery block finds no backup and can't restore
        // it a second time.
        if (auto backup = std::exchange(request.clipboard_backup, nullptr); backup && state.clipboard) {
            log::debug("[chain_cb_diag] post_pipeline: chain without paste/copy — restoring pre-chain clipboard");
            infrastructure::clipboard::restore_clipboard(*state.clipboard, std::move(*backup));
        }
    }
    const OverlayDecision overlay = decide_overlay(request);
    {
        // Raised before the paste and kept until the overlay has been asked to show, so that code
        // waiting on the count doesn't slip in between. It stays down when no overlay is due or
        // the overlay is skipped.
        PopupHold hold(overlay.show() && !request.skip_overlay);
        bool held = false;
        // Output that was already replaced needs no delivery, and the clipboard is left alone.
        if (!request.output_replaced && state.clipboard) {
            std::shared_ptr<infrastructure::clipboard::ClipboardBackup> taken = std::exchange(request.clipboard_backup, nullptr);
            log::debug("[chain_cb_diag] post_pipeline: ctx.clipboard_backup was {} | action_id={} mode={} "
                       "chain_step_index={}",
                       taken ? "Some" : "None", request.action.id, domain::enum_text(request.execution_mode),
                       request.chain_step_index ? std::to_string(*request.chain_step_index) : std::string("None"));
            std::optional<infrastructure::clipboard::ClipboardBackup> backup;
            if (taken) backup = std::move(*taken);
            // Both the pending store and the arming callback are needed for a wait; if either is
            // missing, the result is delivered at once and not parked where no trigger could reach
            // it.
            if (paste_is_held(request, services.pending_paste && services.arm_paste_trigger)) {
                held = hold_paste(request, std::move(backup), services);
            } else {
                // Modes that don't paste arrive here as well, since paste_is_held refuses them, so
                // execution_mode has to be passed along. The clipboard service goes in as the
                // shared pointer, not as a reference.
                infrastructure::clipboard::paste_and_enter(state.clipboard, request.output_text, request.execution_mode,
                                                request.auto_enter, request.clipboard_auto_clear_seconds, std::move(backup),
                                                services.target);
            }
        }

        if (!request.skip_overlay) {
            log::info("[post_pipeline] overlay decision: action={}, exec_mode={}, overlay_mode={}, should_show={}, "
                      "hotkey_fallback={}, result_len={}",
                      request.action.id, domain::enum_text(request.execution_mode),
                      domain::enum_text(request.action.overlay_mode), overlay.should_show, overlay.hotkey_fallback,
                      request.output_text.size());
            bool chat_shown = false;
            // Any display type other than Popup means a chat; the sidebar is just a flag on the
            // same request.
            if (overlay.show() && request.action.overlay_display_type != domain::OverlayDisplayType::Popup) {
                const std::string chat_id = resolve_chat_connection_id(state, overlay_connection_id(request, state));
                auto prompt = chat_system_prompt_of_connection(state, chat_id);
                auto conversation = create_result_chat_conversation(state, chat_id, prompt, request.input_text,
                                                                    request.output_text);
                if (conversation) {
                    // Set as soon as the conversation exists, before the window is asked to show.
                    // Only a conversation that can't be created leads to the pop-up below; a chat
                    // window that fails to open is just logged.
                    chat_shown = true;
                    ResultChatRequest chat;
                    chat.conversation_id = *conversation;
                    chat.result_text = request.output_text;
                    chat.action_label = request.action.name;
                    chat.position = std::string(domain::enum_text(request.action.overlay_position));
                    chat.timer_style = std::string(domain::enum_text(request.action.overlay_timer_style));
                    chat.duration_secs = request.action.overlay_duration_secs;
                    chat.sidebar = request.action.overlay_display_type == domain::OverlayDisplayType::SidebarChat;
                    // Tells the chat that the result is still waiting for its trigger, which only
                    // a successful hold_paste makes true.
                    chat.holds_result = held;
                    if (auto shown_chat = overlay_hooks().show_result_chat(app, chat); !shown_chat)
                        log::warn("Failed to show chat overlay (result-chat mode): {}", shown_chat.error());
                } else {
                    log::warn("Failed to create result-chat conversation, falling back to popup: {}",
                              conversation.error());
                }
            }
            if (overlay.show() && !chat_shown) {
                ResultOverlayRequest shown;
                shown.result_text = request.output_text;
                shown.input_text = request.input_text;
                shown.position = std::string(domain::enum_text(request.action.overlay_position));
                shown.timer_style = std::string(domain::enum_text(request.action.overlay_timer_style));
                shown.duration_secs = request.action.overlay_duration_secs;
                // The pop-up shows the booked usage, whereas the history entry is given
                // step_usage; the two fields are separate in the request and shouldn't be swapped.
                shown.token_usage = request.booked_usage;
                shown.response_duration_secs = request.display_duration_secs;
                shown.connection_id = overlay_connection_id(request, state);
                if (Result<void> shown_ok = overlay_hooks().show_result(app, shown); !shown_ok) {
                    log::warn("Failed to show result overlay: {}", shown_ok.error());
                }
            }
        }
        (void)held;
    }
    // Placed after the block so that the pop-up hold is already released and its waiters don't sit
    // through the history write. It runs whether or not the paste or the overlay succeeded.
    record_run(request, state);
}

}  // namespace qvx::application::delivery
