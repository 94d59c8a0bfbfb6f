/*
 * Answers the settings commands: reading, patching, resetting, autostart, theme presets and fonts.
 * Patch and reset share one path: under the settings lock they take a snapshot, build the new
 * settings in a separate object, save that to disk, move it into the live record and hand the lock
 * to apply_settings_side_effects, which also fills the reply. apply_settings_patch does the
 * merging and validating on JSON and changes its argument only on success. The settings lock is
 * taken before the action catalog's, and code added here has to keep that order.
 */
#include "commands/settings/settings_commands.hpp"

#include <algorithm>
#include <array>

#include "application/action_orchestrator/action_validation.hpp"
#include "commands/settings/settings_side_effects.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "commands/settings/ui_look_json.hpp"
#include "config/settings_file.hpp"
#include "config/settings_normalize.hpp"
#include "config/settings_read.hpp"
#include "config/settings_write.hpp"
#include "config/theme_presets.hpp"
#include "core/json/node.hpp"
#include "core/log.hpp"
#include "domain/hotkey_forms.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::settings {

namespace {

using config::SettingsSchema;
using infrastructure::locale::translate_key;

// A patch that names one of these at its top level is refused as a whole by apply_settings_patch.
constexpr std::array<const char*, 4> kProtectedKeys{"curated_stt_languages", "prompt_library", "routing_defaults",
                                                    "schema_version"};

json reply_settings(const SettingsSchema& settings) { return config::settings_to_ordered_json(settings); }

void canonicalize_optional_hotkey(std::optional<std::string>& value) {
    if (value) value = domain::canonicalize_hotkey(*value);
}
void canonicalize_optional_trigger(std::optional<std::string>& value) {
    if (value) value = domain::canonicalize_mouse_trigger(*value);
}

// The hotkeys and mouse triggers the patch touched, in their canonical forms.
void canonicalize_patched_triggers(SettingsSchema& s, const SettingsPatchMap& patch) {
    if (patch.count("prompt_library_hotkey")) canonicalize_optional_hotkey(s.prompt_library_hotkey);
    if (patch.count("repaste_hotkey")) canonicalize_optional_hotkey(s.repaste_hotkey);
    if (patch.count("prompt_library_mouse_trigger")) canonicalize_optional_trigger(s.prompt_library_mouse_trigger);
    if (patch.count("chat_mouse_trigger")) canonicalize_optional_trigger(s.chat_mouse_trigger);
    if (patch.count("repaste_mouse_trigger")) canonicalize_optional_trigger(s.repaste_mouse_trigger);
    if (patch.count("actions")) {
        s.actions.main_trigger.hotkey = domain::canonicalize_hotkey(s.actions.main_trigger.hotkey);
        canonicalize_optional_trigger(s.actions.main_trigger.mouse_trigger);
    }
}

// Splits the patch by top-level key; the logging, the trigger clean-up and the side effects use it
// to see which sections were touched.
SettingsPatchMap patch_map_of(const json& patch) {
    SettingsPatchMap map;
    for (auto it = patch.begin(); it != patch.end(); ++it) map[it.key()] = it.value();
    return map;
}

// Lists names only, so setting values stay out of the log. A length above 1 means a key already
// follows the bracket: keys a and b give ["a", "b"], and an empty patch gives [].
std::string patch_keys_text(const SettingsPatchMap& map) {
    std::string text = "[";
    for (const auto& [key, value] : map) {
        if (text.size() > 1) text += ", ";
        text += "\"" + key + "\"";
    }
    return text + "]";
}

CommandResult get_settings(CommandContext& ctx) {
    log::info("[cmd] get_settings called");
    QVX_TRY_ARG(app_state, ctx.app_state());
    SettingsSchema copy;
    {
        auto guard = state::lock_settings(*app_state);
        if (!guard) return reject(guard.error());
        // Copied so that the lock is released before the settings are turned into JSON.
        copy = **guard;
    }
    return reply_settings(copy);
}

CommandResult get_settings_defaults(CommandContext&) { return reply_settings(config::default_settings()); }

// The settings lock is held: the action catalog follows it in the lock order.
Result<void> check_promptbar_chain_target(state::AppState& app_state, const std::string& action_id) {
    // Without a catalog there is nothing to check against, and any target passes.
    if (!app_state.action_catalog) return ok();
    auto catalog = app_state.action_catalog->lock();
    if (!catalog) return fail(catalog.error());
    return application::action_orchestrator::check_chain_target(action_id, (*catalog)->actions);
}

// Each check that can refuse the patch, and the save itself, comes before the live record changes,
// so a rejected patch leaves the settings as they were.
CommandResult patch_settings(CommandContext& ctx) {
    QVX_TRY_ARG(patch, ctx.arg<json>("patch"));
    if (!patch.is_object()) {
        return reject(fmt::format("invalid args `patch` for command `{}`: invalid type: {}, expected a map", ctx.name(),
                                  describe_json_value(patch)));
    }
    SettingsPatchMap patch_map = patch_map_of(patch);
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto guard = state::lock_settings(*app_state);
    if (!guard) return reject(guard.error());
    SettingsSchema& current = **guard;
    if (current.read_only) return reject(translate_key("error.config_read_only"));
    log::debug("[settings] patch_settings sections: {}", patch_keys_text(patch_map));
    // Taken before the change, because the side effects need the old values to compare with the
    // new ones.
    SettingsSnapshot snapshot = take_settings_snapshot(current);
    // Only a string names an action to check. Null or another type goes on to the validation in
    // apply_settings_patch.
    if (auto chained = patch.find("promptbar_chained_action_id"); chained != patch.end() && chained->is_string()) {
        if (auto target = check_promptbar_chain_target(*app_state, chained->get<std::string>()); !target)
            return reject(target.error());
    }

    // The change is made on a copy and takes the place of the record only once
    // it is saved: a failed save leaves memory as it was, like the file.
    SettingsSchema changed = current;
    if (auto applied = apply_settings_patch(changed, patch); !applied) return reject(applied.error());
    canonicalize_patched_triggers(changed, patch_map);
    if (auto saved = config::save_settings(changed, app_state->settings_path); !saved) return reject(saved.error());
    current = std::move(changed);

    SettingsSchema out;
    // The lock moves into the call, so `current` must not be used from here on; the reply is built
    // from `out`, which the call fills.
    apply_settings_side_effects(out, ctx.app(), *app_state, std::move(*guard), snapshot, &patch_map);
    return reply_settings(out);
}

// Starts from the defaults and copies back what a reset must not lose, such as the language, the
// window position, the wizard state and the installed speech model. A settings field that is not
// listed here goes back to its default, so a new field that should survive a reset has to be
// added.
SettingsSchema factory_settings_keeping(const SettingsSchema& current) {
    SettingsSchema s = config::default_settings();
    s.schema_version = current.schema_version;
    s.app.language = current.app.language;
    s.app.window_x = current.app.window_x;
    s.app.window_y = current.app.window_y;
    s.app.skipped_update_version = current.app.skipped_update_version;
    s.app.last_update_check = current.app.last_update_check;
    s.routing_defaults = current.routing_defaults;
    s.chat_persist_history = current.chat_persist_history;
    s.setup_wizard_dismissed = current.setup_wizard_dismissed;
    s.post_wizard_tour_pending = current.post_wizard_tour_pending;
    s.whisper_installed_model = current.whisper_installed_model;
    s.whisper_server_variant = current.whisper_server_variant;
    s.whisper_gpu_failed_variant = current.whisper_gpu_failed_variant;
    s.whisper_local_connection_id = current.whisper_local_connection_id;
    return s;
}

// A factory reset also stops the phrase uploads: sharing off, no response-length
// limit, the phrases themselves kept.
Result<void> reset_phrase_sharing(state::AppState& app_state) {
    // No phrase store means nothing to reset, which counts as success.
    if (!app_state.retry_phrases) return ok();
    auto phrases = state::lock_user_retry_phrases(app_state);
    if (!phrases) return fail(phrases.error());
    // Changed on a copy and put in place only after the save, so a failed save leaves the phrases
    // in memory unchanged.
    auto copy = (*phrases)->data;
    copy.share_enabled = false;
    copy.max_response_length.reset();
    if (auto saved = infrastructure::catalogs::save_user_retry_phrases((*phrases)->path, copy); !saved) return saved;
    (*phrases)->data = std::move(copy);
    return ok();
}

CommandResult restore_default_settings(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto guard = state::lock_settings(*app_state);
    if (!guard) return reject(guard.error());
    SettingsSchema& current = **guard;
    if (current.read_only) return reject(translate_key("error.config_read_only"));
    SettingsSnapshot snapshot = take_settings_snapshot(current);
    SettingsSchema restored = factory_settings_keeping(current);
    if (auto saved = config::save_settings(restored, app_state->settings_path); !saved) return reject(saved.error());
    current = std::move(restored);

    SettingsSchema out;
    // The null patch map stands for a change that did not come from a patch, so no touched keys
    // can be named.
    apply_settings_side_effects(out, ctx.app(), *app_state, std::move(*guard), snapshot, nullptr);
    // Comes after the settings are saved and their lock is handed over. A failure here rejects the
    // command, but the factory settings written above stay in force.
    if (auto reset = reset_phrase_sharing(*app_state); !reset) return reject(reset.error());
    log::info("[cmd] restore_default_settings: factory settings written");
    return reply_settings(out);
}

CommandResult set_autostart(CommandContext& ctx) {
    QVX_TRY_ARG(enabled, ctx.arg<bool>("enabled"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    // The system's autostart entry is changed first; if that fails, the command ends before the
    // stored setting is touched.
    if (auto changed = set_autostart_entry(ctx.app(), enabled); !changed) {
        log::warn("[cmd] set_autostart enabled={} failed: {}", enabled, changed.error());
        return reject(translate_key(enabled ? "error.autostart_enable" : "error.autostart_disable") + ": " +
                      changed.error());
    }
    SettingsSchema copy;
    {
        auto guard = state::lock_settings(*app_state);
        if (!guard) return reject(guard.error());
        (*guard)->app.autostart = enabled;
        if (auto saved = config::save_settings(**guard, app_state->settings_path); !saved) {
            return reject(saved.error());
        }
        copy = **guard;
    }
    // Sent after the block above has released the settings lock.
    emit_refresh(ctx.app());
    log::info("[cmd] set_autostart enabled={}", enabled);
    return reply_settings(copy);
}


json theme_look_json(const config::ThemeLook& look) { return ui_look_json(look); }

CommandResult get_theme_presets(CommandContext&) {
    json reply = json::array();
    // The index doubles as the enum value, so kThemePresetNames must keep the order of
    // config::ThemePreset. Custom is left out, as is a preset without an entry.
    for (std::size_t i = 0; i < config::kThemePresetNames.size(); ++i) {
        auto preset = static_cast<config::ThemePreset>(i);
        if (preset == config::ThemePreset::Custom) continue;
        auto entry = config::theme_preset_entry(preset);
        if (!entry) continue;
        json item = json::object();
        item["id"] = std::string(config::kThemePresetNames[i]);
        item["label_key"] = entry->label_key;
        item["values"] = theme_look_json(entry->values);
        reply.push_back(std::move(item));
    }
    return reply;
}

CommandResult get_ui_fonts(CommandContext&) {
    // The null name marks the choice that has no font family of its own; it reaches the caller as
    // JSON null.
    static const std::array<std::pair<const char*, const char*>, 6> kFonts{{{"system", nullptr},
                                                                            {"inter", "Inter"},
                                                                            {"geist", "Geist"},
                                                                            {"plus_jakarta_sans", "Plus Jakarta Sans"},
                                                                            {"nunito_sans", "Nunito Sans"},
                                                                            {"ibm_plex_sans", "IBM Plex Sans"}}};
    json reply = json::array();
    for (const auto& [id, name] : kFonts) {
        json item = json::object();
        item["id"] = id;
        item["name"] = name ? json(name) : json(nullptr);
        reply.push_back(std::move(item));
    }
    return reply;
}

}  // namespace

// Works on the settings' JSON form: filter the patch, refuse protected keys, merge, read the whole
// back as settings, restore the fields a patch may not alter, normalize. `settings` is assigned
// only at the end, so each error return leaves it unchanged.
Result<void> apply_settings_patch(SettingsSchema& settings, const json& patch) {
    if (!patch.is_object()) return fail("Patch must be a JSON object");
    // The round trip through text turns the ordered JSON of the command into the plain
    // nlohmann::json used for the merge.
    nlohmann::json merged_patch = nlohmann::json::parse(patch.dump());
    // These keys are dropped silently and not refused, so a caller may send back a whole "app"
    // section without overwriting the stored window position or the time of the last update check.
    if (auto app = merged_patch.find("app"); app != merged_patch.end() && app->is_object()) {
        for (const char* key : {"window_x", "window_y", "last_update_check"}) app->erase(key);
    }
    // Collects all refused keys for one message, in the order of kProtectedKeys: a patch with
    // schema_version and prompt_library reports "prompt_library, schema_version".
    std::vector<std::string> refused;
    for (const char* key : kProtectedKeys)
        if (merged_patch.contains(key)) refused.emplace_back(key);
    if (!refused.empty()) {
        std::string list;
        for (const auto& key : refused) list += (list.empty() ? "" : ", ") + key;
        return fail("Cannot patch fields via settings: " + list + ". Use dedicated endpoints.");
    }
    auto value = config::settings_to_json_value(settings);
    if (!value) return fail("Failed to serialize current settings: " + value.error());
    nlohmann::json& current = *value;
    for (auto& [key, patched] : merged_patch.items()) {
        auto existing = current.find(key);
        // Merges one level deep. With app {language: "en", autostart: false} stored, the patch
        // {app: {autostart: true}} keeps the language. An object nested further down is replaced
        // whole, so a caller has to send it complete. A null is stored as null and does not remove
        // the key.
        if (existing != current.end() && existing->is_object() && patched.is_object()) {
            for (auto& [inner_key, inner_value] : patched.items()) (*existing)[inner_key] = inner_value;
        } else {
            current[key] = patched;
        }
    }
    // Reads the merged whole and not just the patch, so a wrong type or value in it fails here,
    // before anything is changed.
    auto read = config::deserialize_settings(::qvx::json::from_nlohmann(current));
    if (!read) return fail("Validation failed: " + read.error());
    SettingsSchema next = std::move(*read);
    // Taken from the live settings whatever the merged JSON says, so a patch that names one of the
    // two whisper fields succeeds but has no effect on them.
    next.read_only = settings.read_only;
    next.curated_stt_languages = settings.curated_stt_languages;
    next.whisper_gpu_failed_variant = settings.whisper_gpu_failed_variant;
    next.whisper_local_connection_id = settings.whisper_local_connection_id;
    // The UI values are normalized only when the patch has an "app" section, the triggers after
    // each patch.
    if (merged_patch.contains("app")) config::normalize_ui_settings(next);
    config::normalize_trigger_settings(next);
    settings = std::move(next);
    return ok();
}

void register_settings_commands(CommandTable& table) {
    table.add_sync("get_settings", get_settings);
    table.add_sync("get_settings_defaults", get_settings_defaults);
    table.add_sync("patch_settings", patch_settings);
    table.add_sync("restore_default_settings", restore_default_settings);
    table.add_sync("set_autostart", set_autostart);
    table.add_sync("get_theme_presets", get_theme_presets);
    table.add_sync("get_ui_fonts", get_ui_fonts);
}

}  // namespace qvx::commands::settings
