#pragma once
// The last step of every run that produced a text: book the usage, pass on a
// transcription note, put back the clipboard of a chain that will not paste,
// deliver by the execution mode (paste, paste and keep, copy, nothing) — or hold
// the paste for its trigger — show the result pop-up, and record the history.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "application/action_orchestrator/run_request.hpp"
#include "infrastructure/clipboard/clipboard_paste.hpp"

namespace qvx::state {
struct AppState;
}
namespace qvx::infrastructure::clipboard {
struct PendingPasteStore;
}

namespace qvx::application::delivery {

struct DeliveryServices {
    std::shared_ptr<state::AppState> state;
    // The pending-paste store and the arming of the paste trigger in the hotkey
    // state; both must be there for a paste to wait for its trigger (the action
    // commands hand neither, and then paste at once).
    std::shared_ptr<infrastructure::clipboard::PendingPasteStore> pending_paste;
    std::function<void(domain::PasteTriggerMode mode, const std::optional<std::string>& hotkey)> arm_paste_trigger;
    // The window the run started in: a paste goes only there.
    std::optional<infrastructure::clipboard::TargetWindow> target;
};

// The overlay decision of one run.
struct OverlayDecision {
    bool should_show = false;
    bool hotkey_fallback = false;
    bool show() const { return should_show || hotkey_fallback; }
};
OverlayDecision decide_overlay(const action_orchestrator::ActionRunRequest& request);

// Whether a paste waits for its trigger; logs the "Wait for Hotkey without a
// keyboard hotkey" case, which pastes at once.
bool paste_is_held(const action_orchestrator::ActionRunRequest& request, bool services_available);

// The connection id the result pop-up is given.
std::optional<std::string> overlay_connection_id(const action_orchestrator::ActionRunRequest& request,
                                                 const state::AppState& state);

// Never fails: paste, copy and overlay failures are reported or logged where they happen.
void run_post_pipeline(action_orchestrator::ActionRunRequest request, const DeliveryServices& services);

}  // namespace qvx::application::delivery
