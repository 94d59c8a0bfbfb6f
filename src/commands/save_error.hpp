#pragma once
// The notice of a store that could not be saved.
#include <string>

#include "state/app_handle.hpp"

namespace qvx::commands {

// Logs the failed save and tells the windows with "action-error" of category "save"
// (level warning, no action, not brought to front, no kind); the command goes on.
void emit_save_error(state::AppHandle& app, const std::string& error);

}  // namespace qvx::commands
