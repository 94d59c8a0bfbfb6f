#pragma once
// The action catalog commands: get_actions, create_action, update_action,
// delete_action, reorder_actions and restore_default_actions.
#include <functional>
#include <string>
#include <vector>

#include "commands/command.hpp"

namespace qvx::commands::actions {

// The application's own hotkeys and mouse triggers, as the settings hold them.
struct SystemTriggerLists {
    std::vector<std::string> hotkeys;
    std::vector<std::string> mouse_triggers;
};

struct ActionCommandHooks {
    // Brings the hotkey service in line with the stored triggers. Called with no lock held.
    std::function<void(state::AppState&)> refresh_hotkeys;
    // Read from the settings while their lock is held.
    std::function<SystemTriggerLists(const config::SettingsSchema&)> system_triggers;
};

void register_action_commands(CommandTable& table, ActionCommandHooks hooks);

// Clears the settings' PromptBar chain link when it names the action, and saves the
// settings; a failed save is reported as a save error. A poisoned lock does nothing.
void clear_promptbar_chain_link(state::AppState& state, state::AppHandle& app, const std::string& action_id);

}  // namespace qvx::commands::actions
