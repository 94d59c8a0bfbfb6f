/*
 * Connects front-end commands to the hotkey service and to the trigger pause, two separate pieces
 * of shared state. The suspend and cancel switches go through the locked service, while the pause
 * is an atomic flag that needs no service. Rebinding copies the actions and settings first and
 * hands both to the service afterwards.
 */
#include "commands/hotkeys/hotkey_commands.hpp"

#include "core/log.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/hotkeys/trigger_pause.hpp"

namespace qvx::commands::hotkeys {

namespace {

CommandResult set_hotkeys_suspended(CommandContext& ctx) {
    QVX_TRY_ARG(suspended, ctx.arg<bool>("suspended"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto service = state::lock_hotkey_service(*app_state);
    if (!service) return reject(service.error());
    // The lock can succeed while no service exists. The switch then does nothing and the command
    // still replies with null.
    if (**service) (**service)->set_suspended(suspended);
    return nullptr;
}

CommandResult set_recording_cancel_active(CommandContext& ctx) {
    QVX_TRY_ARG(active, ctx.arg<bool>("active"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto service = state::lock_hotkey_service(*app_state);
    if (!service) return reject(service.error());
    if (**service) infrastructure::hotkeys::set_recording_cancel_active(*(**service)->state(), active);
    return nullptr;
}

CommandResult set_triggers_paused(CommandContext& ctx) {
    QVX_TRY_ARG(paused, ctx.arg<bool>("paused"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    // The flag is stored before publishing, so the published state already reflects the new value.
    app_state->trigger_pause->manual.store(paused);
    infrastructure::hotkeys::publish_trigger_pause_state(*app_state->trigger_pause);
    return nullptr;
}

CommandResult get_trigger_pause_state(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    return infrastructure::hotkeys::serialize_pause_reason(infrastructure::hotkeys::read_trigger_pause_snapshot(*app_state->trigger_pause));
}

}  // namespace

// Each lock is released at the end of its block before the next one is taken, so the catalog,
// settings and service locks are never held together here. The service is touched only after both
// copies succeeded, which keeps a failed read from applying half of the new state.
void refresh_hotkey_registrations(state::AppState& app_state) {
    std::vector<domain::ActionDefinition> actions;
    {
        auto guard = app_state.action_catalog->lock();
        if (!guard) return;
        actions = (*guard)->actions;
    }
    config::SettingsSchema settings;
    {
        auto guard = state::lock_settings(app_state);
        if (!guard) return;
        settings = **guard;
    }
    auto service = state::lock_hotkey_service(app_state);
    if (!service || !**service) return;
    (**service)->update_actions(actions);
    (**service)->apply_hotkey_settings(settings);
}

void register_hotkey_commands(CommandTable& table) {
    table.add_async("set_hotkeys_suspended", set_hotkeys_suspended);
    table.add_async("set_recording_cancel_active", set_recording_cancel_active);
    table.add_sync("set_triggers_paused", set_triggers_paused);
    table.add_sync("get_trigger_pause_state", get_trigger_pause_state);
}

}  // namespace qvx::commands::hotkeys
