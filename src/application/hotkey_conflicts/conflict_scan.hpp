/*
 * Declares the data that passes between collecting hotkeys, judging them and serialising the
 * outcome. A ConfiguredShortcut ties hotkey text to the HotkeyTarget it belongs to, and a
 * HotkeyConflictEntry ties the same kind of target to an OsHotkeyReport. The scan and the check
 * both take the settings, the actions and the environment by const reference.
 */
#pragma once
// Judging every configured hotkey (the scan) and the one hotkey being edited
// (the check), on copies of the settings and the actions.
#include <optional>
#include <string>
#include <vector>

#include "application/hotkey_conflicts/conflict_rules.hpp"
#include "config/settings_schema.hpp"
#include "domain/action_definition.hpp"

namespace qvx::application::hotkey_conflicts {

enum class HotkeyTargetKind { MainTrigger, PromptLibrary, Chat, Repaste, Pause, Action };

struct HotkeyTarget {
    // A default-built target already reads as the main trigger, so set the kind explicitly for
    // anything else.
    HotkeyTargetKind kind = HotkeyTargetKind::MainTrigger;
    std::string id;
    std::string name;
};

nlohmann::ordered_json hotkey_target_json(const HotkeyTarget& target);
std::string hotkey_target_log_form(const HotkeyTarget& target);

struct ConfiguredShortcut {
    std::string hotkey;
    HotkeyTarget target;
    bool double_tap = false;
};

std::vector<ConfiguredShortcut> collect_configured_shortcuts(const config::SettingsSchema& settings,
                                                             const std::vector<domain::ActionDefinition>& actions);

struct HotkeyConflictEntry {
    HotkeyTarget slot;
    OsHotkeyReport report;
};

struct HotkeyConflictReport {
    std::vector<HotkeyConflictEntry> entries;
    // Stored rather than derived from the entries, so it stays zero until the code that fills the
    // report sets it.
    std::size_t conflict_count = 0;
};

nlohmann::ordered_json hotkey_conflict_report_json(const HotkeyConflictReport& report);

HotkeyConflictReport scan_configured_hotkeys(const config::SettingsSchema& settings,
                                             const std::vector<domain::ActionDefinition>& actions,
                                             const OsHotkeyEnvironment& env, bool force_refresh);

// An absent current_value is distinct from an empty string.
OsHotkeyReport check_hotkey(const config::SettingsSchema& settings,
                            const std::vector<domain::ActionDefinition>& actions, const OsHotkeyEnvironment& env,
                            const std::string& hotkey, const std::optional<std::string>& current_value);

}  // namespace qvx::application::hotkey_conflicts
