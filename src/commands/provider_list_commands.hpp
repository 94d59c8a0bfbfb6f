/*
 * Declares the registration function for the provider list commands.
 */
#pragma once
#include "commands/command.hpp"

namespace qvx::commands {

void register_provider_list_commands(CommandTable& table);

}  // namespace qvx::commands
