/*
 * Registers no commands: the function leaves the table untouched.
 */
#include "commands/provider_list_commands.hpp"

namespace qvx::commands {

void register_provider_list_commands(CommandTable&) {}

}  // namespace qvx::commands
