#pragma once
// Building the application state at start-up: every store opened in its fixed
// order, repaired and seeded where needed, the services created idle, and one
// notice queued when a catalog file was found damaged.
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings_schema.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

// Never fails: a missing, unreadable or damaged store yields an empty or default
// store and a log line.
state::AppStatePtr create_app_state(const state::AppHandlePtr& app, const std::filesystem::path& data_dir);

// The application's own triggers: the hotkeys (main trigger first, then the prompt
// library, chat, repaste and pause hotkeys where set) and the mouse triggers in the
// same order.
struct SystemTriggerTexts {
    std::vector<std::string> hotkeys;
    std::vector<std::string> mouse_triggers;
};
SystemTriggerTexts collect_system_trigger_texts(const config::SettingsSchema& settings);

// Copies the actions and the settings out (each under its own lock) and hands them
// to the hotkey service. A poisoned lock stops it without changing the bindings.
void refresh_hotkey_registrations(state::AppState& app_state);

}  // namespace qvx::lib
