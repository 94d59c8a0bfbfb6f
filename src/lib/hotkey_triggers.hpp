#pragma once
// The trigger callback of the hotkey service: routes every accepted trigger id
// to the program's own handlers (main window toggle, pause, cancels and
// dismisses, prompt library) or to the action orchestrator.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "infrastructure/hotkeys/trigger_pause.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

// Installs the trigger callback and the window-focus source on the hotkey service.
void install_hotkey_callbacks(const state::AppHandlePtr& app, state::AppState& app_state);

// The callback body; runs on the trigger's own thread. No id: the main trigger.
void handle_hotkey_event(const state::AppHandlePtr& app, const std::optional<std::string>& trigger_id);

// Every trigger id that is not reserved: an action to run.
void handle_action_trigger(const state::AppHandlePtr& app, const std::string& action_id);

// "pause-state-changed" to every window (errors dropped).
void emit_pause_state_changed(state::AppHandle& app, const infrastructure::hotkeys::PauseStatePayload& payload);

// Raises the cancel counter, clears cancel armed, hides the processing overlay and
// emits "processing-cancelled".
void cancel_running_processing(const state::AppHandlePtr& app);

}  // namespace qvx::lib
