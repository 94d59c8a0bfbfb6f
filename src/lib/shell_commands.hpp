#pragma once
#include "commands/command.hpp"

namespace qvx::lib {

// The small commands answered by the shell itself: health, window mode,
// close-on-x, main window size, platform capabilities, splash.
void register_shell_commands(commands::CommandTable& table);

}  // namespace qvx::lib
