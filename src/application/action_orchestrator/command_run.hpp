#pragma once
// One action run for the front end's commands (execute_action, its continuation after
// a save or generation step, execute_quick_prompt): the asynchronous sibling of the
// hotkey path. No busy flag — command runs may overlap each other and hotkey runs —
// and no "action-error": every failure comes back to the caller, who answers the
// command with it.
//
// Blocking: call it from the command's task on the shared runtime. It waits on the
// provider and the clipboard, never on another task of the runtime.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "application/action_orchestrator/action_error.hpp"
#include "domain/action_definition.hpp"
#include "domain/execution_mode.hpp"
#include "infrastructure/clipboard/clipboard_paste.hpp"
#include "tl/expected.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::action_orchestrator {

// What a first step that already ran (saving a file, generating audio) hands on.
struct ReadyStepResult {
    std::string text;  // the step's input text, which a pass-through step keeps
    std::optional<std::string> saved_path;
    std::optional<std::string> parked_history_key;
    double duration_secs = 0;
};

struct ActionCommandOptions {
    // Input of the failed-run history entry when the failure carries none.
    std::string failure_input_text;
    // Present: the first step already ran and the text pipeline is skipped.
    std::optional<ReadyStepResult> ready_result;
    // The clipboard as it was before the caller captured the selection.
    std::optional<infrastructure::clipboard::ClipboardBackup> clipboard_backup;
    // Delay before a result left on the clipboard is cleared (0: never) when no follower ran.
    std::uint32_t clipboard_auto_clear_seconds = 0;
    bool auto_enter = false;
    // The command came from a window other than "main": AI runs show the processing overlay.
    bool outside_main_window = false;
};

// The failure of the action-running commands: the message, and a kind the front end
// reacts to (cancelled, keyring_locked, dictation_running).
struct ActionCommandError {
    std::string message;
    std::optional<ActionNoticeKind> kind;
};

using ActionCommandResult = tl::expected<std::string, ActionCommandError>;

// `typed_text`: the caller's text, taken by the pipeline instead of the selection or the
// clipboard. `execution_mode` steers the processing display and delivery whatever the
// action's own mode says. The result is the final text of the run (the last follower's).
ActionCommandResult run_action_command(domain::ActionDefinition action, ActionCommandOptions options,
                                       const std::shared_ptr<state::AppState>& state,
                                       const std::optional<std::string>& typed_text,
                                       domain::HotkeyExecutionMode execution_mode);

// Points the panel overlay guard at the recording overlay's processing state and the
// processing-cancel hotkey of the application's state. Called once at start-up.
void install_panel_overlay_hooks();

}  // namespace qvx::application::action_orchestrator
