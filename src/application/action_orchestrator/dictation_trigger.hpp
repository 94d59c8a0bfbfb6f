#pragma once
// The hotkey presses of a dictation action: the first opens the microphone ahead of the
// front end (the prearm) and sends "start-recording"; the second, while the dictation
// records, sends "start-recording" again, on which the front end stops the recording and
// has it transcribed.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/action_definition.hpp"
#include "state/app_handle.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::action_orchestrator {

// {"action_id","execution_mode","cursor_x","cursor_y"}; a coordinate that is not finite is null.
nlohmann::ordered_json start_recording_payload(const std::string& action_id, domain::HotkeyExecutionMode mode,
                                               double x, double y);

// Whether a dictation records or is being processed now (its recording cancel, or the
// processing cancel it was handed over to, is armed).
bool is_hotkey_dictation_active(state::AppState& state);

void run_dictation_trigger(const state::AppHandlePtr& app, state::AppState& state, const domain::ActionDefinition& action,
                           bool stop_press);

}  // namespace qvx::application::action_orchestrator
