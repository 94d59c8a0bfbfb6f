#pragma once
// The data bundle commands: export_data_bundle (the bundle text as the reply) and
// import_data_bundle (a file chosen in the open dialog, backed up first, applied).
#include "commands/actions/action_commands.hpp"
#include "commands/command.hpp"

namespace qvx::commands::maintenance {

// The bundle text of the current stores, or the error text.
Result<std::string> export_data_bundle_text(const state::AppState& state);

void register_data_bundle_commands(CommandTable& table, actions::ActionCommandHooks hooks);

}  // namespace qvx::commands::maintenance
