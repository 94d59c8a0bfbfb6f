/*
 * Declares one function that takes the command table by reference.
 */
#pragma once
#include "commands/command.hpp"

namespace qvx::commands {

void register_frontend_support_commands(CommandTable& table);

}  // namespace qvx::commands
