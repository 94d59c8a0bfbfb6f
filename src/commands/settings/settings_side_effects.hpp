#pragma once
// Bringing the running services in line after the settings changed, and
// telling the windows to reload ("refresh").
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::settings {

// What the side effects compare with, taken before the change.
struct SettingsSnapshot {
    std::uint32_t history_max_entries = 0;
    config::HotkeyMode hotkey_mode = config::HotkeyMode::Passive;
    bool history_enabled = false;
    bool autostart = false;
    // The chat history's persist flag before the change. The chat history store
    // keeps this flag itself once it exists; until then the setting stands in.
    bool chat_persist_history = false;
};
SettingsSnapshot take_settings_snapshot(const config::SettingsSchema& settings);

// A patch's top-level entries by key; none for a full replacement.
using SettingsPatchMap = std::map<std::string, nlohmann::ordered_json>;

using SettingsGuard = Guarded<config::SettingsSchema>::Guard;

// Called with the settings lock held; releases it before it returns. `out`
// receives the settings as they are after the change. Failures inside are
// logged and do not stop the later steps.
void apply_settings_side_effects(config::SettingsSchema& out, state::AppHandle& app, state::AppState& app_state,
                                 SettingsGuard guard, const SettingsSnapshot& snapshot,
                                 const SettingsPatchMap* patch);

// Registers or removes the start-at-log-in entry; the error's text unchanged.
Result<void> set_autostart_entry(state::AppHandle& app, bool enabled);

// Emits "refresh" with an empty text to all windows; a failed emit is ignored.
void emit_refresh(state::AppHandle& app);

}  // namespace qvx::commands::settings
