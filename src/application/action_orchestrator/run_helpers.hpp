#pragma once
// Small pieces every action run shares: which connection an action runs on and
// how it is described in the history, the tri-state override cell of a chain's
// usage connection, the one test of whether a failure means "cancelled", the
// guard that counts runs with followers, and whether a follower will call a
// provider.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/action_orchestrator/run_request.hpp"
#include "domain/action_definition.hpp"
#include "state/app_handle.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::action_orchestrator {

// Absent, inherit (take the fallback), or an explicit text.
struct UsageOverride {
    enum class Kind { Absent, Inherit, Explicit };
    Kind kind = Kind::Inherit;
    std::string value;

    static UsageOverride absent() { return {Kind::Absent, {}}; }
    static UsageOverride inherit() { return {Kind::Inherit, {}}; }
    static UsageOverride explicit_id(std::string id) { return {Kind::Explicit, std::move(id)}; }
};

// Absent: none; inherit: the fallback; explicit: its text.
std::optional<std::string> resolve_text_override(const UsageOverride& cell, const std::optional<std::string>& fallback);

// The connection an action's run uses: none for local transforms, fixed texts and
// saving; the audio connection (or routing default) for audio generation; for AI
// actions the speech-to-text, vision (when an image is sent and the connection
// exists) or language-model connection, else its routing default.
std::optional<std::string> resolve_action_connection_id(const state::AppState& state,
                                                        const domain::ActionDefinition& action, bool with_image);

// Display name, model and local flag of a connection; all unknown without one.
ConnectionDisplay describe_connection(const state::AppState& state, const std::optional<std::string>& connection_id);
ConnectionDisplay resolve_connection_display(const state::AppState& state, const domain::ActionDefinition& action,
                                             bool with_image);

// The saved path (or an empty text) of a run whose action saves a file or speaks;
// none for every other action.
std::optional<std::string> run_request_output_text(const domain::ActionDefinition& final_action,
                                                   const std::optional<std::string>& saved_path);

// Whether a failure means the run was cancelled: the run's epoch moved (it then
// adopts the counter), or the text is exactly "status.processing_cancelled".
bool is_run_cancelled(const std::string& failure_text, RunCancellation* run);

// Whether a follower of the action will call an AI provider (disabled followers
// are passed over; audio followers end the walk; at most 20 counted).
bool chain_has_ai_step(const state::AppState& state, const domain::ActionDefinition& action);

// Counts the runs whose action has a follower; empty for the others.
// Whether the action asks for speech-to-text (a dictation).
bool action_needs_stt(const domain::ActionDefinition& action);

// What keeps an AI run from starting: a hotkey dictation (its cancel target is a
// dictation and a cancel hotkey is armed), another AI run (the processing cancel is
// armed for something else), or nothing. A run that is not an AI run, no hotkey
// service or a poisoned lock: nothing.
enum class RunningHotkeyWork { Nothing, Dictation, AiRun };
RunningHotkeyWork running_hotkey_work_state(const state::AppState& state, bool is_ai_run);

// The failure of the action-running commands: the message, and a kind the front end
// reacts to.
struct ActionCommandError {
    std::string message;
    std::optional<ActionNoticeKind> kind;
};

// Refusal of an AI run while a dictation or another AI run goes on: "Finish the
// dictation first." or "Wait until the running action has finished.", kind
// dictation_running. None: the run may go on.
std::optional<ActionCommandError> refuse_ai_run_during_dictation(const state::AppState& state, bool is_ai_run);

// The processing cancel hotkey on or off (nothing without a hotkey service).
void set_processing_cancel_hotkey(const state::AppState& state, bool on);

// Before a new run: the result pop-up (unless asked to stay) and the chat overlay of
// the last run go away.
void hide_previous_result_overlays(const state::AppHandlePtr& app);

// The processing display of a command run: the recording overlay at the cursor, or
// (from the main window, delivering by clipboard) only the processing-cancel hotkey.
// While active, dropping it takes down what it put up.
class PanelOverlayGuard {
public:
    static PanelOverlayGuard show(state::AppHandlePtr app, std::shared_ptr<state::AppState> state, bool show_overlay);
    PanelOverlayGuard(PanelOverlayGuard&& other) noexcept;
    PanelOverlayGuard& operator=(PanelOverlayGuard&&) = delete;
    PanelOverlayGuard(const PanelOverlayGuard&) = delete;
    ~PanelOverlayGuard();

    // The run takes the overlay down itself from now on.
    void disarm();

private:
    PanelOverlayGuard(state::AppHandlePtr app, std::shared_ptr<state::AppState> state, bool show_overlay);
    state::AppHandlePtr app_;
    std::shared_ptr<state::AppState> state_;
    bool active_ = false;
    bool show_overlay_ = false;
};

// The history entry of a run whose first step failed (status error, the failure's
// message as output).
void record_failed_run(state::AppState& state, const domain::ActionDefinition& action, const std::string& input,
                       const std::string& message, const std::optional<std::string>& image_base64, double duration);

class ActiveRunGuard {
public:
    ActiveRunGuard() = default;
    explicit ActiveRunGuard(bool has_follower);
    ActiveRunGuard(ActiveRunGuard&& other) noexcept;
    ActiveRunGuard& operator=(ActiveRunGuard&&) = delete;
    ActiveRunGuard(const ActiveRunGuard&) = delete;
    ~ActiveRunGuard();

    static std::uint64_t active_chain_runs();

private:
    bool active_ = false;
};

}  // namespace qvx::application::action_orchestrator
