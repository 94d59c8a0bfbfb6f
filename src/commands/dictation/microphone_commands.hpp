#pragma once
// list_microphones: the capture endpoints with their microphone ids, the default first.
#include "commands/command.hpp"

namespace qvx::commands::dictation {

void register_microphone_commands(CommandTable& table);

}  // namespace qvx::commands::dictation
