#pragma once
// save_history_entry_to_file and pick_folder.
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace qvx::commands::delivery {

void register_save_file_commands(CommandTable& table);

// The usual extension of a picture recognised from its bytes ("png" when none is).
std::string image_extension_of(std::string_view bytes);

}  // namespace qvx::commands::delivery
