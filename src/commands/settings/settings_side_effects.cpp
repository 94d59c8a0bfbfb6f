/*
 * Carries a settings change into the running services once the record has been altered. The caller
 * takes a SettingsSnapshot before the change, then hands it over with the held settings lock;
 * trigger pause, history, logging, chat history and hotkeys are brought in line under that lock.
 * The new record is then copied out and the lock released, and the log-in entry and the "refresh"
 * event follow without it. A null patch means the whole record was replaced, so steps compare with
 * the snapshot or simply run instead of looking for keys.
 */
#include "commands/settings/settings_side_effects.hpp"

#include <filesystem>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/desktop/autostart.hpp"
#include "infrastructure/hotkeys/trigger_pause.hpp"

namespace qvx::commands::settings {

namespace {

using config::SettingsSchema;

// Looks at whether a key is present, not whether its value differs: a patch that repeats the
// current value still counts as a change. Without a patch every group counts as changed.
bool group_changed(const SettingsPatchMap* patch, std::initializer_list<const char*> keys) {
    if (!patch) return true;
    for (const char* key : keys)
        if (patch->count(key)) return true;
    return false;
}

// ---- the running services a settings change reaches ----

void configure_trigger_pause(state::AppState& app_state, bool pause_in_fullscreen,
                             const std::vector<std::string>& excluded_apps) {
    infrastructure::hotkeys::configure_trigger_pause_poller(app_state.trigger_pause, excluded_apps, pause_in_fullscreen);
}
// A poisoned history is left as it is: the settings change itself stands.
void clear_history(state::AppState& app_state) {
    if (!app_state.history) return;
    if (auto history = state::lock_history_store(app_state)) (*history)->entries().clear();
}
void set_history_max_entries(state::AppState& app_state, std::uint32_t max_entries) {
    if (!app_state.history) return;
    if (auto history = state::lock_history_store(app_state)) (*history)->set_max_entries(max_entries);
}
// The settings lock is held by the caller; the action catalog and the service
// follow it in the lock order.
void reconfigure_hotkeys(state::AppState& app_state, const SettingsSchema& settings, bool restart, bool rebind) {
    // The actions are copied out so that the catalog's lock ends before the service's is taken.
    // have_actions tells an empty catalog from one that could not be read; in the second case the
    // service keeps the actions it has.
    std::vector<domain::ActionDefinition> actions;
    bool have_actions = false;
    if (rebind && app_state.action_catalog) {
        if (auto guard = app_state.action_catalog->lock()) {
            actions = (*guard)->actions;
            have_actions = true;
        }
    }
    auto service = state::lock_hotkey_service(app_state);
    if (!service || !**service) return;
    auto& hotkeys = ***service;
    // A restart comes first, so that the actions and hotkey settings below are given to the
    // service in its new mode.
    if (restart) {
        hotkeys.stop();
        hotkeys.start(settings.hotkey_mode);
    }
    if (have_actions) hotkeys.update_actions(actions);
    hotkeys.apply_hotkey_settings(settings);
}

void sync_chat_history_persistence(state::AppState& app_state, bool now_on) {
    auto guard = state::lock_chat_history(app_state);
    if (!guard) return;
    infrastructure::chat::set_chat_persistence(**guard, now_on);
}

// Whether this change asks for history to be on. A patch of {"history": {"max_entries": 50}} gives
// false even when history is on, because it does not set enabled.
bool history_switched_on(const SettingsSchema& settings, const SettingsPatchMap* patch) {
    if (!patch) return settings.history.enabled;
    auto it = patch->find("history");
    if (it == patch->end() || !it->second.is_object()) return false;
    auto enabled = it->second.find("enabled");
    return enabled != it->second.end() && enabled->is_boolean() && enabled->get<bool>();
}

}  // namespace

SettingsSnapshot take_settings_snapshot(const SettingsSchema& settings) {
    SettingsSnapshot snapshot;
    snapshot.history_max_entries = settings.history.max_entries;
    snapshot.hotkey_mode = settings.hotkey_mode;
    snapshot.history_enabled = settings.history.enabled;
    snapshot.autostart = settings.app.autostart;
    snapshot.chat_persist_history = settings.chat_persist_history;
    return snapshot;
}

void apply_settings_side_effects(SettingsSchema& out, state::AppHandle& app, state::AppState& app_state,
                                 SettingsGuard guard, const SettingsSnapshot& snapshot,
                                 const SettingsPatchMap* patch) {
    // The optional lets the lock be dropped midway with reset(); settings refers into the guarded
    // record and must not be used after that.
    std::optional<SettingsGuard> held(std::move(guard));
    const SettingsSchema& settings = **held;

    if (group_changed(patch, {"pause_in_fullscreen", "pause_in_apps", "pause_in_apps_enabled"})) {
        configure_trigger_pause(app_state, settings.pause_in_fullscreen,
                                settings.pause_in_apps_enabled ? settings.pause_in_apps : std::vector<std::string>{});
    }

    // Only the step from off to on clears the history, which is why the snapshot's old value is
    // needed: the record already holds the new one.
    if (history_switched_on(settings, patch) && !snapshot.history_enabled) {
        clear_history(app_state);
        log::info("[cmd] history re-enabled (off→on) — cleared old entries");
    }
    if (settings.history.max_entries != snapshot.history_max_entries) {
        set_history_max_entries(app_state, settings.history.max_entries);
    }

    log::reload_log_filter(settings.logging.enabled, settings.logging.debug, settings.logging.max_lines);

    if (!patch || patch->count("chat_persist_history")) {
        sync_chat_history_persistence(app_state, settings.chat_persist_history);
    }

    // A replacement restarts the hotkeys only if the mode differs, while a patch naming
    // hotkey_mode restarts them whatever its value. A patch with a key from the list below
    // reapplies the settings without restart or rebinding; one with only "logging" leaves the
    // hotkeys alone.
    bool restart = false, rebind = false, reapply = true;
    if (!patch) {
        restart = settings.hotkey_mode != snapshot.hotkey_mode;
        rebind = true;
    } else if (patch->count("hotkey_mode")) {
        restart = rebind = true;
    } else if (!group_changed(patch, {"actions", "prompt_library_hotkey", "prompt_library_hotkey_double_tap",
                                      "prompt_library_mouse_trigger", "chat_hotkey", "chat_hotkey_double_tap",
                                      "chat_mouse_trigger", "repaste_hotkey", "repaste_hotkey_double_tap",
                                      "repaste_mouse_trigger", "pause_hotkey", "pause_hotkey_double_tap",
                                      "pause_mouse_trigger"})) {
        reapply = false;
    }
    if (reapply) reconfigure_hotkeys(app_state, settings, restart, rebind);

    // The copy is made under the lock, so the steps after the release read out and not the shared
    // record.
    out = settings;
    held.reset();

    // A failure here is only logged: the setting keeps its new value although the entry was not
    // brought in line.
    if (out.app.autostart != snapshot.autostart) {
        if (auto synced = set_autostart_entry(app, out.app.autostart)) {
            log::info("[settings] autostart entry synced to the setting: enabled={}", out.app.autostart);
        } else {
            log::warn("[settings] autostart entry not synced (enabled={}): {}", out.app.autostart, synced.error());
        }
    }

    emit_refresh(app);
}

Result<void> set_autostart_entry(state::AppHandle& app, bool enabled) {
    return infrastructure::desktop::set_autostart_entry(app.platform.autostart.get(), enabled);
}

void emit_refresh(state::AppHandle& app) { (void)app.windows().emit_all("refresh", ""); }

}  // namespace qvx::commands::settings
