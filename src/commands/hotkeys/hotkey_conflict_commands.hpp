#pragma once
// The conflict check of the shortcut editor: every configured hotkey, the one
// being edited, and what each key types on the current layout.
#include "commands/command.hpp"

namespace qvx::commands::hotkeys {

void register_hotkey_conflict_commands(CommandTable& table);

}  // namespace qvx::commands::hotkeys
