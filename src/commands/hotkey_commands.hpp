#pragma once
// The front end's switches of the global hotkeys: suspending the hook while a
// shortcut is recorded, Escape as the recording's cancel, and the manual
// trigger pause with its state.
#include "commands/command.hpp"

namespace qvx::commands {

void register_hotkey_commands(CommandTable& table);

}  // namespace qvx::commands
