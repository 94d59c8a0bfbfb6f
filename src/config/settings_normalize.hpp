#pragma once
// Bringing a settings record into its canonical, in-range form.
#include "config/settings_schema.hpp"

namespace qvx::config {

// Every floating-point member that is not finite gets its factory value, so a
// save never writes null where the reader expects a number.
void replace_non_finite_floats(SettingsSchema& settings);

// Clamps numbers, restricts sample rates, canonicalises hotkeys, mouse triggers,
// pause_in_apps and hotkey_conflict_ignored (rules 10 to 13 log what they change).
void normalize_trigger_settings(SettingsSchema& settings);

// Button radius above 20 becomes 999; a look that no longer matches the selected
// preset switches the preset to custom.
void normalize_ui_settings(SettingsSchema& settings);

}  // namespace qvx::config
