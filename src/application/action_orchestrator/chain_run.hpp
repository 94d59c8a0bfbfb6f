#pragma once
// Chained actions: when an action has run, its followers (chained_action_id, and
// theirs) take the current text one after another. A text step (AI, local
// transform, fixed text) replaces the text; a pass-through step (save to file,
// speech) consumes it unchanged. The chain stops at the end of the links, at a
// missing, disabled-without-follower, refused or repeated follower, after 20
// followers, on a cancel or on a failure.
//
// run_chain_with_clipboard_restore wraps every chain run: it puts the user's
// clipboard back when a chain that wrote the clipboard fails, and books the
// start run's usage when the chain fails after a provider already answered.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/action_orchestrator/chain_support.hpp"
#include "domain/action_definition.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/clipboard/clipboard_paste.hpp"
#include "tl/expected.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::action_orchestrator {

inline constexpr std::uint32_t kMaxChainDepth = 20;

// The pre-run clipboard backup, shared between a run and its chain: whoever
// restores it takes it out.
struct BackupCell {
    std::mutex lock;
    std::optional<infrastructure::clipboard::ClipboardBackup> backup;

    std::optional<infrastructure::clipboard::ClipboardBackup> take();
    void put(std::optional<infrastructure::clipboard::ClipboardBackup> value);
    bool holds();
};

// What the start run hands the chain for its own history entry.
struct StartRunHistory {
    std::optional<std::string> image_base64;
    ConnectionDisplay connection;
    std::optional<domain::TokenUsage> usage;
};

struct ChainRunRequest {
    domain::ActionDefinition start_action;
    std::string input_text;
    std::string output_text;
    std::optional<std::string> saved_path;
    std::optional<domain::TokenUsage> usage;
    // The connection to book usage against (none: no connection) ...
    std::optional<std::string> usage_connection_id;
    // ... or the run books no usage at all.
    bool books_no_usage = false;
    double elapsed_secs = 0;
    StartRunHistory start_history;
    // The key under which the start run's history entry is parked, if it is.
    std::optional<std::string> parked_history_key;

    std::shared_ptr<state::AppState> state;
    // The run's own cancellation; every step of the chain shares it.
    RunCancellationPtr cancellation;
    std::shared_ptr<BackupCell> backup = std::make_shared<BackupCell>();
    // Set once a step wrote the clipboard.
    std::shared_ptr<std::atomic<bool>> clipboard_written = std::make_shared<std::atomic<bool>>(false);
};

struct ChainOutcome {
    domain::ActionDefinition final_action;
    std::string text;
    std::string step_input;
    std::optional<std::string> saved_path;
    std::optional<domain::TokenUsage> total_usage;
    std::optional<domain::TokenUsage> last_usage;
    std::optional<std::string> chain_id;  // only when a follower ran
    double duration_secs = 0;
    std::uint32_t steps_run = 0;
    // The connection the last AI step used (inherit: the start run's).
    UsageOverride usage_connection;
    bool image_sent = false;
    // The connection and usage of every AI follower that completed, in order.
    std::vector<std::pair<std::optional<std::string>, std::optional<domain::TokenUsage>>> follower_usages;
};

struct ChainFailure {
    std::string message;
    std::optional<ActionNoticeKind> kind;
};

using ChainResult = tl::expected<ChainOutcome, ChainFailure>;

// Runs the followers of the request's start action (none: returns at once with
// the start run's text), restoring the clipboard and booking usage on failure.
ChainResult run_chain_with_clipboard_restore(ChainRunRequest request);

// The delivery request of a run whose chain finished: the final action, its texts,
// usages, durations, chain index and connection. `first_step` is what the run's own
// step produced (its image, its seconds, when the chain began); the caller adds the
// execution mode, auto-enter, auto-clear, backup and booking flags.
struct FirstStepFacts {
    std::optional<std::string> image_base64;
    double duration_secs = 0;
    double chain_started_at = 0;  // wall-clock seconds
    std::optional<std::string> connection_id;
};
ActionRunRequest delivery_request_from_chain(const state::AppState& state, const ChainOutcome& done,
                                             const FirstStepFacts& first_step);

// The chain's "chain-step" payload: {"step", "action_name"}.
nlohmann::ordered_json chain_step_payload(std::uint32_t step, const std::string& action_name);

}  // namespace qvx::application::action_orchestrator
