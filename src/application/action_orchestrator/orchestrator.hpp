#pragma once
// One action started by a global hotkey, a double tap or a mouse trigger, from
// admission to delivery: the busy flag (one hotkey action at a time), lookup,
// the refusal while a dictation or another AI run is going on, the selection
// capture, the text pipeline, the chain, delivery and the history — and on every
// way out the user's clipboard back and "action-executing" false.
//
// Runs synchronously on the trigger's own thread; everything the user should see
// leaves it as an event, a notice, a clipboard change or a history entry.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "application/action_orchestrator/run_helpers.hpp"
#include "domain/action_definition.hpp"
#include "state/app_handle.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::action_orchestrator {

void handle_action_trigger(const state::AppHandlePtr& app, const std::shared_ptr<state::AppState>& state,
                           const std::string& action_id);

// The process-wide busy flag of hotkey actions.
std::atomic<bool>& hotkey_action_busy();

// "action-executing" with the flag, to every window.
void emit_action_executing(state::AppHandle& app, bool running);

// What the hotkey state says of running work (dictation, processing cancel); none when
// its lock is poisoned, nothing running without a hotkey service.
std::optional<HotkeyRunState> hotkey_run_state(const state::AppState& state);

// The cursor in physical screen pixels; (0, 0) when it cannot be read.
std::pair<double, double> get_cursor_position(const state::AppState& state);

}  // namespace qvx::application::action_orchestrator
