#pragma once
// The front end's settings commands: reading, patching and restoring the
// settings, start at log-in, and the lists of theme presets and fonts.
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"
#include "config/settings_schema.hpp"
#include "core/result.hpp"

namespace qvx::commands::settings {

// Applies a patch to the record: protected keys refused, app's window_x,
// window_y and last_update_check dropped, sections merged one level deep, the
// result read back strictly and normalised. On an error the record is unchanged.
Result<void> apply_settings_patch(config::SettingsSchema& settings, const nlohmann::ordered_json& patch);

// get_settings, get_settings_defaults, patch_settings, restore_default_settings,
// set_autostart, get_theme_presets, get_ui_fonts. (quit_application belongs to
// the exit path and is registered with the shell's commands.)
void register_settings_commands(CommandTable& table);

}  // namespace qvx::commands::settings
