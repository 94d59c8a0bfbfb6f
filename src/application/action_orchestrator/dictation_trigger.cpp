/*
 * Turns a press of a dictation hotkey into the "start-recording" event, which is the same for a
 * start and a stop. A press is refused while an AI action runs, and a stop whose dictation has
 * ended is dropped. A stop then sends the event at once, while a start first checks its
 * connection, hides earlier results and prearms the microphone.
 */
#include "application/action_orchestrator/dictation_trigger.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "application/action_orchestrator/run_helpers.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "application/pipeline/run_routing.hpp"
#include "core/log.hpp"
#include "domain/enum_codec.hpp"
#include "infrastructure/audio/capture_options.hpp"
#include "infrastructure/audio/prearm.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "state/app_state.hpp"

namespace qvx::application::action_orchestrator {

using infrastructure::locale::translate_key;

nlohmann::ordered_json start_recording_payload(const std::string& action_id, domain::HotkeyExecutionMode mode,
                                               double x, double y) {
    // JSON has no number for NaN or infinity: 12.5 stays 12.5, while NaN is sent as null.
    auto coordinate = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr); };
    return {{"action_id", action_id},
            {"execution_mode", std::string(domain::enum_text(mode))},
            {"cursor_x", coordinate(x)},
            {"cursor_y", coordinate(y)}};
}

bool is_hotkey_dictation_active(state::AppState& state) {
    // Only the hotkey dictation's own recording or processing counts: the chat or the prompt
    // bar recording at the same time leaves a dictation press a start.
    auto hotkeys = delivery::hotkey_state_of(state);
    if (!hotkeys) return false;
    auto guard = hotkeys->lock();
    // A hotkey state that cannot be locked counts as active, unlike an absent one. The press then
    // only sends the event and leaves the microphone alone.
    if (!guard) return true;
    return infrastructure::hotkeys::hotkey_dictation_armed(**guard);
}

void run_dictation_trigger(const state::AppHandlePtr& app, state::AppState& state, const domain::ActionDefinition& action,
                           bool stop_press) {
    const auto [x, y] = get_cursor_position(state);
    log::info("emit start-recording: action_id={}, cursor=({}, {})", action.id, x, y);
    const auto payload = start_recording_payload(action.id, action.hotkey_execution_mode, x, y);
    auto emit_start = [&] {
        if (app) emit_action_event(*app, "start-recording", payload);
    };
    // Checked first, so a refused press has changed neither the cancel state nor the overlay.
    if (is_ai_run_active(hotkey_run_state(state))) {
        log::info("Dictation {} refused: an AI action is still processing", action.id);
        show_refusal_notice(app, translate_key("error.dictation_during_action"));
        return;
    }
    const bool active = is_hotkey_dictation_active(state);
    if (stop_press && !active) {
        log::info("Dictation stop {}: its dictation ended right before the stop — dropped", action.id);
        return;
    }
    // Done for starts and stops alike, and before the event goes out.
    if (auto hotkeys = delivery::hotkey_state_of(state)) infrastructure::hotkeys::hand_recording_cancel_to_processing(*hotkeys);
    if (active) {
        emit_start();
        return;
    }
    auto connection = pipeline::find_stt_connection(*state.settings, *state.connection_catalog, action.stt_connection_id);
    // Only a missing configuration refuses the start. Other lookup errors let the recording begin.
    if (!connection && connection.error().kind == domain::ActionErrorKind::MissingConfig) {
        log::info("Dictation {} refused before recording: {}", action.id, connection.error().message);
        show_refusal_notice(app, connection.error().message);
        return;
    }
    if (const auto hooks = delivery::overlay_hooks(); hooks.hide_previous_results) hooks.hide_previous_results(app);
    if (state.audio_capture) {
        auto options = infrastructure::audio::resolve_capture_options(
            *state.settings, state.action_catalog.get(), infrastructure::audio::RecordingScope::action, action.id);
        if (options) {
            // Prearming comes before the event, so the microphone need not wait for the front end.
            // If the options cannot be resolved, only this head start is lost and the event is
            // still sent.
            infrastructure::audio::prearm_recording(state.audio_capture, action.id, *options);
        } else {
            log::warn("[recording] prearm skipped: {}", options.error());
        }
    }
    emit_start();
}

}  // namespace qvx::application::action_orchestrator
