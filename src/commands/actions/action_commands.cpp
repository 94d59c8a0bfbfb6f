/*
 * Handles the front end's commands for listing, creating, updating, deleting, reordering and
 * restoring actions. The changing commands check their arguments, edit the shared action catalog
 * under its lock and then announce the change; those that can affect bindings also refresh the
 * hotkeys through a hook. Settings hold a separate chain link to an action, which is cleared under
 * the settings lock after the catalog lock is released. A failed save is reported to the app as an
 * event and does not turn the command's reply into an error.
 */
#include "commands/actions/action_commands.hpp"

#include <utility>

#include "application/action_orchestrator/action_validation.hpp"
#include "application/connections/connection_routing.hpp"
#include "commands/save_error.hpp"
#include "commands/settings/settings_side_effects.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "domain/action_traits.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::actions {

using domain::ActionDefinition;
using infrastructure::catalogs::ActionCatalogStore;
using infrastructure::locale::translate_key;

namespace {

using ActionCatalogGuard = Guarded<ActionCatalogStore>::Guard;

json error_value(std::string text) { return json(std::move(text)); }

// The lock is held for as long as the caller keeps the returned guard, so callers put it in an
// inner block when later steps must run unlocked. A state without a catalog gets the same kind of
// error as a poisoned lock.
ArgResult<ActionCatalogGuard> lock_action_catalog(const state::AppState& state) {
    if (!state.action_catalog) return tl::unexpected(error_value(std::string("Action catalog lock poisoned: ") +
                                                                 kPoisonedLockText));
    auto guard = state.action_catalog->lock();
    if (!guard) return tl::unexpected(error_value(guard.error()));
    return std::move(*guard);
}

// The hook reads the settings while they are locked, and the lock ends on return. Callers run this
// before they lock the catalog, so the two locks are not nested. Without a hook both lists are
// empty and no system trigger can conflict.
ArgResult<SystemTriggerLists> system_trigger_lists(const state::AppState& state, const ActionCommandHooks& hooks) {
    auto settings = state::lock_settings(state);
    if (!settings) return tl::unexpected(error_value(settings.error()));
    if (!hooks.system_triggers) return SystemTriggerLists{};
    return hooks.system_triggers(**settings);
}

// The command carries on after a failed save: the user sees the error event, while the reply still
// describes the catalog in memory.
void report_if_failed(CommandContext& ctx, const Result<void>& saved) {
    if (!saved) emit_save_error(ctx.app(), saved.error());
}

json status_json(std::string text) {
    json reply = json::object();
    reply["status"] = std::move(text);
    return reply;
}

// The stored record as the front end receives it; the given copy when it is gone.
json respond_with_action(const ActionCatalogStore& store, const ActionDefinition& action) {
    const auto* stored = infrastructure::catalogs::find_action(store, action.id);
    return domain::action_to_json(stored ? *stored : action);
}

// The "action" argument read as a record.
ArgResult<ActionDefinition> action_argument(const CommandContext& ctx) {
    QVX_TRY_ARG(value, ctx.arg<json>("action"));
    auto action = application::action_orchestrator::parse_action_payload(value);
    if (!action) return tl::unexpected(error_value(action.error()));
    return std::move(*action);
}

// After a change that may touch bindings: the hotkey service and every window catch up.
void finish_change(CommandContext& ctx, state::AppState& state, const ActionCommandHooks& hooks) {
    if (hooks.refresh_hotkeys) hooks.refresh_hotkeys(state);
    settings::emit_refresh(ctx.app());
}

CommandResult get_actions(CommandContext& ctx) {
    log::info("[cmd] get_actions called");
    QVX_TRY_ARG(state, ctx.app_state());
    std::vector<ActionDefinition> actions;
    {
        // Only the copy is made under the lock; the conversion to JSON works on the copy after the
        // guard is gone.
        QVX_TRY_ARG(catalog, lock_action_catalog(*state));
        actions = catalog->actions;
    }
    return domain::action_list_to_json(actions);
}

CommandResult create_action(CommandContext& ctx, const ActionCommandHooks& hooks) {
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(action, action_argument(ctx));
    // Every stored action is found by its id: an empty one could never be edited or run.
    if (action.id.empty()) return reject(translate_key("error.action_id_empty"));
    if (auto valid = application::action_orchestrator::validate_action_fields(action); !valid) return reject(valid.error());
    QVX_TRY_ARG(triggers, system_trigger_lists(*state, hooks));
    json reply;
    {
        QVX_TRY_ARG(catalog, lock_action_catalog(*state));
        ActionCatalogStore& store = *catalog;
        // The check runs before the add, so the last action that fits arrives when the store holds
        // kMaxActions - 1.
        if (store.actions.size() >= application::action_orchestrator::kMaxActions)
            return reject(translate_key("error.max_actions_reached"));
        // A second action under a stored id would shadow the first in every lookup.
        if (infrastructure::catalogs::find_action(store, action.id)) {
            log::warn("Refused to create action {}: the id is already taken", action.id);
            return reject(translate_key("error.action_id_taken"));
        }
        // This is the last check that can refuse. It stands before the trigger release and the
        // add, so a rejected action has not yet taken triggers from others.
        if (auto chain = application::action_orchestrator::check_chain_link(action, store.actions); !chain) return reject(chain.error());
        application::action_orchestrator::release_conflicting_triggers(action, store.actions, triggers.hotkeys, triggers.mouse_triggers);
        report_if_failed(ctx, infrastructure::catalogs::add_action(store, action));
        // Only an action that links to another needs the rebuild here; an update always does it,
        // because it may also have dropped a link.
        if (action.chained_action_id) report_if_failed(ctx, infrastructure::catalogs::rebuild_action_list(store));
        reply = respond_with_action(store, action);
    }
    // Runs after the catalog guard is gone, so a hotkey hook that locks the catalog itself does
    // not wait for this command.
    finish_change(ctx, *state, hooks);
    return reply;
}

CommandResult update_action(CommandContext& ctx, const ActionCommandHooks& hooks) {
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(action_id, ctx.arg<std::string>("actionId"));
    QVX_TRY_ARG(action, action_argument(ctx));
    // An update cannot rename an action: actionId "a" with a record whose id is "b" is refused
    // before anything is locked.
    if (action.id != action_id) return reject(translate_key("error.id_mismatch"));
    if (auto valid = application::action_orchestrator::validate_action_fields(action); !valid) return reject(valid.error());
    QVX_TRY_ARG(triggers, system_trigger_lists(*state, hooks));
    const bool needs_audio = domain::action_needs_audio(action);
    json reply;
    {
        QVX_TRY_ARG(catalog, lock_action_catalog(*state));
        ActionCatalogStore& store = *catalog;
        if (!infrastructure::catalogs::find_action(store, action.id)) {
            log::warn("Attempted to update non-existent action {}", action.id);
            return reject(translate_key("error.action_not_found"));
        }
        if (auto chain = application::action_orchestrator::check_chain_link(action, store.actions); !chain) return reject(chain.error());
        application::action_orchestrator::release_conflicting_triggers(action, store.actions, triggers.hotkeys, triggers.mouse_triggers);
        // An action that needs audio cannot be the target of a chain, so an edit that makes it
        // need audio must drop the links pointing to it. This happens before the two catalog calls
        // below, so they already work on the list without those links.
        if (needs_audio) {
            if (auto cleared = domain::clear_chain_links_to(store.actions, action.id); cleared > 0)
                log::info("Cleared {} chain link(s) to '{}': no longer a chain target", cleared, action.id);
        }
        report_if_failed(ctx, infrastructure::catalogs::update_action_in_catalog(store, action));
        report_if_failed(ctx, infrastructure::catalogs::rebuild_action_list(store));
        reply = respond_with_action(store, action);
    }
    // The PromptBar link lives in the settings, not in the catalog, and is cleared separately once
    // the catalog lock is released.
    if (needs_audio) clear_promptbar_chain_link(*state, ctx.app(), action.id);
    finish_change(ctx, *state, hooks);
    return reply;
}

CommandResult delete_action(CommandContext& ctx, const ActionCommandHooks& hooks) {
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(action_id, ctx.arg<std::string>("actionId"));
    {
        QVX_TRY_ARG(catalog, lock_action_catalog(*state));
        // No lookup comes first, so an unknown id is also answered with "deleted", as is a removal
        // whose save failed.
        report_if_failed(ctx, infrastructure::catalogs::remove_action(*catalog, action_id));
    }
    clear_promptbar_chain_link(*state, ctx.app(), action_id);
    finish_change(ctx, *state, hooks);
    return status_json("deleted");
}

CommandResult reorder_actions(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(order, ctx.arg<std::vector<std::string>>("order"));
    QVX_TRY_ARG(catalog, lock_action_catalog(*state));
    report_if_failed(ctx, infrastructure::catalogs::reorder_actions_by_ids(*catalog, order));
    // The order changes no binding: the hotkey service is left alone.
    settings::emit_refresh(ctx.app());
    return status_json("reordered");
}

CommandResult restore_default_actions(CommandContext& ctx, const ActionCommandHooks& hooks) {
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(triggers, system_trigger_lists(*state, hooks));
    std::size_t count = 0;
    std::vector<std::string> audio_ids;
    {
        QVX_TRY_ARG(catalog, lock_action_catalog(*state));
        ActionCatalogStore& store = *catalog;
        auto restored = infrastructure::catalogs::restore_built_in_actions(store, triggers.hotkeys, triggers.mouse_triggers);
        count = restored.restored;
        // The reply must not announce actions that were not saved: with 3 restored and a failed
        // save, the error event is sent and the status text says 0. A failed save of the chain
        // links alone keeps the count.
        if (restored.save_error) {
            emit_save_error(ctx.app(), *restored.save_error);
            count = 0;
        }
        if (restored.chain_save_error) emit_save_error(ctx.app(), *restored.chain_save_error);
        // After a failed save the windows still need a refresh if chain links were cleared,
        // because the list they show has changed; with no links cleared there is nothing new to
        // show.
        if (!restored.save_error || restored.chain_links_cleared > 0) settings::emit_refresh(ctx.app());
        for (const auto& a : store.actions)
            if (domain::action_needs_audio(a)) audio_ids.push_back(a.id);

        std::vector<domain::ConnectionDefinition> connections;
        {
            if (!state->connection_catalog)
                return reject(std::string("Connection catalog lock poisoned: ") + kPoisonedLockText);
            // Taken while the action catalog is still locked. Other code that needs both must lock
            // them in this order, or two threads could wait for each other forever.
            auto connection_catalog = state->connection_catalog->lock();
            if (!connection_catalog) return reject(connection_catalog.error());
            // The copy lets the connection lock go before the loop below changes the action store.
            connections = (*connection_catalog)->connections;
        }
        for (const auto& connection : connections)
            application::connections::auto_enable_actions_for_capabilities(connection.capabilities, store);
    }
    // At most one id can match the single PromptBar link. With the link on "b" and ids "a", "b",
    // "c", the first call returns early, the second clears and saves, and the third finds no link.
    for (const auto& id : audio_ids) clear_promptbar_chain_link(*state, ctx.app(), id);
    if (hooks.refresh_hotkeys) hooks.refresh_hotkeys(*state);
    auto text = infrastructure::locale::localized_message_text(infrastructure::locale::MessageId::StatusRestoredActions);
    return status_json(infrastructure::locale::fill_placeholder(text, "{count}", std::to_string(count)));
}

}  // namespace

// Drops the PromptBar's link if it points to the given action and saves the settings. It locks the
// settings itself, so callers must not hold that lock. If the lock cannot be had, it returns
// without a report.
void clear_promptbar_chain_link(state::AppState& state, state::AppHandle& app, const std::string& action_id) {
    // Kept outside the block so that the error event is sent after the settings lock is released.
    std::optional<std::string> save_error;
    {
        auto settings = state::lock_settings(state);
        if (!settings) return;
        config::SettingsSchema& current = **settings;
        // An unset link is unequal to every string, even an empty one, so nothing is saved when
        // there is no link.
        if (current.promptbar_chained_action_id != action_id) return;
        // Memory changes before the save, so after a failed save the link is gone for this run but
        // may still be in the file.
        current.promptbar_chained_action_id.reset();
        log::info("Cleared the PromptBar chain link to '{}'", action_id);
        if (auto saved = config::save_settings(current, state.settings_path); !saved) save_error = saved.error();
    }
    if (save_error) emit_save_error(app, *save_error);
}

void register_action_commands(CommandTable& table, ActionCommandHooks hooks) {
    // The handlers outlive this call, so those that need the hooks share ownership of one
    // read-only copy instead of referring to the parameter.
    auto shared = std::make_shared<const ActionCommandHooks>(std::move(hooks));
    table.add_sync("get_actions", get_actions);
    table.add_sync("create_action", [shared](CommandContext& ctx) { return create_action(ctx, *shared); });
    table.add_sync("update_action", [shared](CommandContext& ctx) { return update_action(ctx, *shared); });
    table.add_sync("delete_action", [shared](CommandContext& ctx) { return delete_action(ctx, *shared); });
    table.add_sync("reorder_actions", reorder_actions);
    table.add_sync("restore_default_actions",
                   [shared](CommandContext& ctx) { return restore_default_actions(ctx, *shared); });
}

}  // namespace qvx::commands::actions
