#pragma once
// The front end's switches of the global hotkeys: suspending the hook while a
// shortcut is recorded, Escape as the recording's cancel, and the manual
// trigger pause with its state.
#include "commands/command.hpp"

namespace qvx::commands::hotkeys {

void register_hotkey_commands(CommandTable& table);

// Binds the hotkeys again from the action catalog and the settings (after a change
// of actions or connections). A poisoned lock stops it without changing the bindings.
void refresh_hotkey_registrations(state::AppState& app_state);

}  // namespace qvx::commands::hotkeys
