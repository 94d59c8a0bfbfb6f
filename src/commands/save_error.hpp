#pragma once
// The notice of a store that could not be saved.
#include <string>

#include "state/app_handle.hpp"

namespace qvx::commands {

// Logs the failed save and tells the windows with "action-error" of category "save"
// (level warning, no action, not brought to front, no kind); the command goes on.
// It also notes that a save notice is showing (note_save_notice_shown).
void emit_save_error(state::AppHandle& app, const std::string& error);

// A notice that changes are not kept is showing (a failed save, or a data folder found
// unwritable at start) until take_save_notice_shown answers true once: a later save that
// succeeds then takes those notices away.
void note_save_notice_shown();
bool take_save_notice_shown();

}  // namespace qvx::commands
