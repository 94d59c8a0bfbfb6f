/*
 * Checks configured hotkeys against each other's owners on the desktop and lists the keys a
 * shortcut can use. Both checks first copy the settings and actions, then run on the copies with
 * the shared environment object, so no settings or catalog lock is held during the probing.
 * Results are logged in short form and returned as JSON, and a failed copy becomes a localized
 * rejection.
 */
#include "commands/hotkeys/hotkey_conflict_commands.hpp"

#include <chrono>

#include "application/hotkey_conflicts/conflict_scan.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::hotkeys {

namespace {

// One snapshot of the inputs for a check. It owns its data, so it stays valid after the locks are
// gone.
struct Copies {
    config::SettingsSchema settings;
    std::vector<domain::ActionDefinition> actions;
};

// Logs the raw error and rejects with the localized text. The English sentence stands in when the
// locale lacks the key, and {error} is filled in either case.
tl::unexpected<json> check_failed(const std::string& error) {
    log::warn("[hotkey_conflict] check failed: {}", error);
    auto text = infrastructure::locale::lookup_locale_text("error.os_hotkey_check_failed")
                    .value_or("Failed to check the hotkey for conflicts: {error}");
    return reject(infrastructure::locale::fill_placeholder(text, "{error}", error));
}

// Takes the two locks one after the other, each for the length of its copy. The settings and
// actions are therefore not one atomic snapshot: a change may fall between them.
tl::expected<Copies, std::string> copy_inputs(const state::AppState& app_state) {
    Copies copies;
    {
        auto settings = state::lock_settings(app_state);
        if (!settings) return tl::unexpected(settings.error());
        copies.settings = **settings;
    }
    {
        auto catalog = app_state.action_catalog->lock();
        if (!catalog) return tl::unexpected(catalog.error());
        copies.actions = (*catalog)->actions;
    }
    return copies;
}

CommandResult scan_os_hotkey_conflicts(CommandContext& ctx) {
    QVX_TRY_ARG(force, ctx.optional_arg<bool>("forceRefresh"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto copies = copy_inputs(*app_state);
    if (!copies) return check_failed(copies.error());
    auto env = app_state->os_hotkey_env;
    auto& clock = ctx.app().clock();
    auto started = clock.monotonic_now();
    // An omitted forceRefresh counts as false. The monotonic clock around the call keeps the
    // logged duration unaffected by changes of the system time.
    auto report = application::hotkey_conflicts::scan_configured_hotkeys(copies->settings, copies->actions, *env, force.value_or(false));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started).count();
    log::info("[hotkey_conflict] scan entries={} conflicts={} probe_ms={} env={}", report.entries.size(),
              report.conflict_count, ms, app_state->os_name);
    return application::hotkey_conflicts::hotkey_conflict_report_json(report);
}

// Writes the owner as kind:name for the log. No owner gives "-", and an owner without a name gives
// its kind followed by ":-".
std::string owner_log_form(const application::hotkey_conflicts::OsHotkeyReport& report) {
    if (!report.owner) return "-";
    return fmt::format("{}:{}", application::hotkey_conflicts::hotkey_owner_kind_name(report.owner->kind),
                       report.owner->name.value_or("-"));
}

CommandResult check_os_hotkey_conflict(CommandContext& ctx) {
    QVX_TRY_ARG(hotkey, ctx.arg<std::string>("hotkey"));
    QVX_TRY_ARG(current, ctx.optional_arg<std::string>("currentValue"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto copies = copy_inputs(*app_state);
    if (!copies) return check_failed(copies.error());
    auto env = app_state->os_hotkey_env;
    auto report = application::hotkey_conflicts::check_hotkey(copies->settings, copies->actions, *env, hotkey, current);
    log::info("[hotkey_conflict] check hotkey={} status={} owner={} alternatives={} ignored={}", report.hotkey,
              application::hotkey_conflicts::os_hotkey_status_name(report.status), owner_log_form(report), report.alternatives.size(),
              report.ignored);
    return application::hotkey_conflicts::os_hotkey_report_json(report);
}

// Builds the list of keys with their virtual key code, token and typed character, leaving out
// names the lookup does not accept and the keys filtered below.
CommandResult get_hotkey_key_table(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    json out = json::array();
    for (const auto& row : domain::key_name_table()) {
        if (!domain::lookup_key_name(row.name)) continue;
        std::string_view name = row.name;
        if (name == "print_screen" || name == "pause") continue;
        // Drops f13 to f24. For example "f12" parses to 12 and stays, "f13" parses to 13 and is
        // skipped, and "f5" is too short to be tested. The digit check also keeps other names that
        // start with f away from stoi, which would throw on them.
        if (name.size() >= 3 && name[0] == 'f' && std::isdigit(static_cast<unsigned char>(name[1]))) {
            int n = std::stoi(std::string(name.substr(1)));
            if (n >= 13 && n <= 24) continue;
        }
        json entry = json::object();
        entry["vk"] = row.virtual_key;
        entry["token"] = row.name;
        // The label is what the key types on the current layout. A key that types nothing gets an
        // empty string, so the field is present in every entry.
        entry["label"] = app_state->os_hotkey_env->typed_character(row.virtual_key).value_or("");
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

void register_hotkey_conflict_commands(CommandTable& table) {
    table.add_async("scan_os_hotkey_conflicts", scan_os_hotkey_conflicts);
    table.add_async("check_os_hotkey_conflict", check_os_hotkey_conflict);
    table.add_sync("get_hotkey_key_table", get_hotkey_key_table);
}

}  // namespace qvx::commands::hotkeys
