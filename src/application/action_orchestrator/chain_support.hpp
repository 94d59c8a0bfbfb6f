#pragma once
// The pieces around a chain run that every action run shares: which connection an
// action runs on and how it is described in the history, the tri-state override
// cell of a chain's usage connection, the one test of whether a failure means
// "cancelled", and the guard that counts runs with followers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/action_orchestrator/run_request.hpp"
#include "domain/action_definition.hpp"
#include "infrastructure/catalogs/history_store.hpp"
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
// The same for the connection the action runs on.
ConnectionDisplay resolve_connection_display(const state::AppState& state, const domain::ActionDefinition& action,
                                             bool with_image);

// The saved path (or an empty text) of a run whose action saves a file or speaks;
// none for every other action.
std::optional<std::string> run_request_output_text(const domain::ActionDefinition& final_action,
                                                   const std::optional<std::string>& saved_path);

// Whether a failure means the run was cancelled: the run's epoch moved (it then
// adopts the counter), or the text is exactly "status.processing_cancelled".
bool is_run_cancelled(const std::string& failure_text, RunCancellation* run);

// Whether a follower of the action will call an AI provider.
bool chain_has_ai_step(const state::AppState& state, const domain::ActionDefinition& action);

// The history entry of a run whose own step failed: status error, the failure's message
// as its output, the connection the action runs on.
// Tells every window that the history changed ("history-changed").
std::function<void()> history_changed_notifier(const state::AppHandlePtr& app);
// The connection's name, model and local flag on a history entry.
void set_history_connection(infrastructure::catalogs::HistoryRunRequest& entry, const ConnectionDisplay& display);

void record_failed_run(state::AppState& state, const domain::ActionDefinition& action, const std::string& input,
                       const std::string& message, const std::optional<std::string>& image_base64, double duration);

// Counts one action run in progress for as long as it lives. While any run is counted,
// audio generation holds back its preview show and auto-play; the last guard to go
// plays and shows what was held back.
class ActiveRunGuard {
public:
    ActiveRunGuard();
    ActiveRunGuard(ActiveRunGuard&& other) noexcept;
    ActiveRunGuard& operator=(ActiveRunGuard&&) = delete;
    ActiveRunGuard(const ActiveRunGuard&) = delete;
    ~ActiveRunGuard();

    static std::uint64_t active_runs();

private:
    bool active_ = true;
};

}  // namespace qvx::application::action_orchestrator
