#pragma once
// The paste that waits for its trigger (Enter, a click, the hotkey): what happens
// when the trigger comes, when the wait is cancelled or runs out, and when a new
// run starts while one still waits.
#include <memory>
#include <optional>
#include <string>

#include "domain/action_definition.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "state/app_handle.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::delivery {

// The shared hotkey state behind the hotkey service; none without a service.
infrastructure::hotkeys::HotkeyStatePtr hotkey_state_of(const state::AppState& state);

// Arms the wait in the hotkey state (for wait_for_hotkey with that hotkey).
void arm_paste_trigger(const state::AppState& state, domain::PasteTriggerMode mode,
                       const std::optional<std::string>& hotkey);

// A paste still waiting from an earlier run is given up (its clipboard put back
// or left to its auto-clear) before a new run touches the clipboard.
void clear_stale_pending_paste(const state::AppHandlePtr& app, const state::AppState& state,
                               const std::string& action_id);

// Cancels whatever waits and hides the paste-trigger overlay.
void cancel_pending_paste_and_dismiss(const state::AppHandlePtr& app, const state::AppState& state);

// "__paste_trigger__": pastes the waiting result into the program in front.
void paste_pending_result(const state::AppHandlePtr& app, const state::AppState& state);

// "__paste_trigger_click__": a click while waiting for one. On the paste-trigger
// overlay it cancels; on the prompt-library overlay or the main window it gives the
// result up; on the result pop-up, the audio preview or the chat overlay it keeps
// waiting (the click wait re-armed); any other click pastes.
void paste_pending_result_after_click(const state::AppHandlePtr& app, const state::AppState& state);

// Installs the handler the paste-trigger overlay calls when its countdown runs out.
void install_pending_paste_expiry(const std::weak_ptr<state::AppState>& state);

}  // namespace qvx::application::delivery
