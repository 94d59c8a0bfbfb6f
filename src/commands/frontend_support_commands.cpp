/*
 * Defines a registration function that leaves the given command table unchanged.
 */
#include "commands/frontend_support_commands.hpp"

namespace qvx::commands {

void register_frontend_support_commands(CommandTable&) {}

}  // namespace qvx::commands
