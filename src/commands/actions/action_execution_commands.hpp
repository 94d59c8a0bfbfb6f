#pragma once
// The commands that run actions for the front end: execute_action (a stored action by
// id) and execute_quick_prompt (a prompt of the prompt bar as an action made for the
// run). Both answer {"result": text}, or the failure as its message alone, or as
// {"message", "kind"} when the front end is to react to its kind.
#include "commands/command.hpp"

namespace qvx::commands::actions {

void register_action_execution_commands(CommandTable& table);

}  // namespace qvx::commands::actions
