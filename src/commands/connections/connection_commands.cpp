/*
 * Reads and edits the connection catalog for the page and keeps whatever refers to a connection in
 * step: settings, actions, secrets, provider caches and token statistics. An editing command reads
 * and checks its arguments first, then changes the data in memory under locks taken in one fixed
 * order, and saves the catalog and, where it changed them, the settings. A failed catalog save is
 * only reported to the windows, while a failed settings save fails the command. Work that takes
 * locks of its own, such as populate_default_voice, comes after the edit locks are released.
 */
#include "commands/connections/connection_commands.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "application/connections/connection_children.hpp"
#include "application/connections/connection_routing.hpp"
#include "application/connections/connection_rules.hpp"
#include "commands/connections/connection_command_support.hpp"
#include "commands/settings/settings_side_effects.hpp"
#include "commands/hotkeys/hotkey_commands.hpp"
#include "config/settings_file.hpp"
#include "config/settings_write.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/action_repair.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::connections {

using application::connections::ConnectionList;
using domain::ConnectionDefinition;
using infrastructure::locale::translate_key;
namespace support = connection_support;

namespace connection_support {

// Gives the same wording as CommandContext's own argument errors, for values whose content is
// refused by a reader outside the context.
json invalid_args(const CommandContext& ctx, std::string_view key, const std::string& error) {
    return json("invalid args `" + std::string(key) + "` for command `" + ctx.name() + "`: " + error);
}

// Refuses in two stages: the context reports an absent or null argument, then the domain reader
// reports a value that does not form a connection. Both errors name the key and the command.
ArgResult<ConnectionDefinition> read_connection_arg(const CommandContext& ctx, std::string_view key) {
    auto value = ctx.arg<json>(key);
    if (!value) return tl::unexpected<json>(value.error());
    auto record = domain::connection_definition_from_value(*value);
    if (!record) return tl::unexpected<json>(invalid_args(ctx, key, record.error()));
    return std::move(*record);
}

std::filesystem::path connections_path(const state::AppState& state) {
    return state.data_dir / infrastructure::catalogs::kConnectionsFileName;
}

// The caller carries on after a failure, so the change remains in the catalog in memory while
// connections.json keeps its earlier content until a later save succeeds.
void save_connections_or_report(CommandContext& ctx, const state::AppState& state,
                                const domain::ConnectionCatalog& catalog) {
    if (auto saved = infrastructure::catalogs::save_connection_catalog(connections_path(state), catalog); !saved)
        emit_save_error(ctx.app(), saved.error());
}

}  // namespace connection_support

namespace {

// A function-local static is created on first use, so a resolver can be installed at any point of
// start-up. This mutex guards every access to installed_voice_resolver.
std::mutex& voice_resolver_mutex() {
    static std::mutex m;
    return m;
}
// Empty until set_audio_gen_provider_resolver is called; populate_default_voice checks for that.
AudioGenProviderResolver& installed_voice_resolver() {
    static AudioGenProviderResolver resolver;
    return resolver;
}

}  // namespace

void set_audio_gen_provider_resolver(AudioGenProviderResolver resolver) {
    std::lock_guard lock(voice_resolver_mutex());
    installed_voice_resolver() = std::move(resolver);
}

// Gives the listed actions a default voice from the connection's provider. It works in two steps,
// resolving a lookup and then running it, and any failure is logged and leaves the actions
// unchanged. It locks the action catalog itself, so the caller must no longer hold that lock.
void populate_default_voice(state::AppState& state, const std::string& connection_id,
                            const std::vector<std::string>& action_ids) {
    AudioGenProviderResolver resolve;
    {
        // The resolver is copied under the mutex and called outside it, so a long call does not
        // block installing another one, and a resolver that comes back to this mutex cannot
        // deadlock.
        std::lock_guard lock(voice_resolver_mutex());
        resolve = installed_voice_resolver();
    }
    // Calling an empty std::function would throw, so having no resolver is turned into an ordinary
    // failure and logged below.
    auto listing = resolve ? resolve(state, connection_id)
                           : Result<DefaultVoiceLookup>(fail("no voice listing is available for this connection"));
    if (!listing) {
        log::warn("populate_default_voice: failed to build provider config: {}", listing.error());
        return;
    }
    // The lookup runs before the action catalog is locked, so the catalog stays free however long
    // the provider takes to answer.
    auto voice = (*listing)();
    if (!voice) {
        log::warn("populate_default_voice: failed to fetch voices: {}", voice.error());
        return;
    }
    // The lookup can succeed without offering a voice; there is then nothing to fill in.
    if (!*voice || !state.action_catalog) return;
    auto actions = state.action_catalog->lock();
    if (!actions) return;
    for (const auto& id : action_ids) {
        const auto* stored = infrastructure::catalogs::find_action(**actions, id);
        // Checked under the lock, after the lookup: an action deleted in the meantime is skipped,
        // and a voice chosen in the meantime is kept instead of being overwritten.
        if (!stored || !stored->audio_gen_config || stored->audio_gen_config->voice_id) continue;
        // The stored action is const here, so a copy is changed and handed to the catalog's
        // update. A failed update is logged and the remaining actions are still tried.
        auto copy = *stored;
        copy.audio_gen_config->voice_id = **voice;
        if (auto saved = infrastructure::catalogs::update_action_in_catalog(**actions, std::move(copy)); !saved)
            log::warn("populate_default_voice: failed to update action {}: {}", id, saved.error());
    }
}

namespace {

// The ids of the records and their children, in catalog order.
std::vector<std::string> removed_ids_for(const ConnectionList& list, const ConnectionDefinition& record) {
    std::vector<std::string> ids{record.connection_id};
    // Children are looked for only below a record that has no parent itself, so deleting a child
    // removes just that child, and deleting a parent removes it with its direct children.
    if (!record.parent_id)
        for (const auto& c : list)
            if (application::connections::connection_has_parent_id(c, record.connection_id)) ids.push_back(c.connection_id);
    return ids;
}

// The locks of a connection change, in the program's lock order: settings, the provider
// registry (when asked for), the action catalog (when the state has one), the connection
// catalog. Members are released in the reverse order; each optional one may go earlier.
struct ConnectionEditLocks {
    // Not optional, unlike the others: the settings stay locked for as long as the struct lives,
    // which covers both saves.
    Guarded<config::SettingsSchema>::Guard settings;
    // Set only when a registry slot was passed in, as create_child_connection does.
    std::optional<application::providers::ProviderRegistrySlot::Guard> registry;
    // Empty when the state has no action catalog, so callers must test it before use. They reset
    // it before writing the settings file, as the actions are no longer needed by then.
    std::optional<Guarded<infrastructure::catalogs::ActionCatalogStore>::Guard> actions;
    // Always set after a successful lock_for_connection_edit, so callers dereference it without a
    // test until they reset it.
    std::optional<Guarded<domain::ConnectionCatalog>::Guard> catalog;
};

// Takes all the locks or none: on an error the guards already taken are released when the function
// returns. The fixed order matters because two threads taking the same locks in opposite orders
// could wait for each other forever. Code that needs several of these locks should use this
// function or follow its order.
ArgResult<ConnectionEditLocks> lock_for_connection_edit(state::AppState& state,
                                                        Guarded<domain::ConnectionCatalog>& catalog_slot,
                                                        application::providers::ProviderRegistrySlot* registry_slot = nullptr) {
    auto settings = state::lock_settings(state);
    if (!settings) return tl::unexpected<json>(json(settings.error()));
    ConnectionEditLocks locks{std::move(*settings), std::nullopt, std::nullopt, std::nullopt};
    if (registry_slot) {
        auto registry = application::providers::lock_provider_registry(*registry_slot);
        if (!registry) return tl::unexpected<json>(json(registry.error()));
        locks.registry.emplace(std::move(*registry));
    }
    if (state.action_catalog) {
        auto actions = state.action_catalog->lock();
        if (!actions) return tl::unexpected<json>(json(actions.error()));
        locks.actions.emplace(std::move(*actions));
    }
    auto catalog = infrastructure::catalogs::lock_connection_catalog(catalog_slot);
    if (!catalog) return tl::unexpected<json>(json(catalog.error()));
    locks.catalog.emplace(std::move(*catalog));
    return ArgResult<ConnectionEditLocks>(std::move(locks));
}

// Lists each connection with flags that say whether secrets are stored for it; the secrets
// themselves are not part of the reply.
CommandResult get_connections(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    log::info("[cmd] get_connections called");
    QVX_TRY_ARG(catalog_slot, support::need(state->connection_catalog, "Connection catalog"));
    QVX_TRY_ARG(secret_slot, support::need(state->secret_store, "Secret store"));
    ConnectionList records;
    {
        auto guard = infrastructure::catalogs::lock_connection_catalog(*catalog_slot);
        if (!guard) return reject(guard.error());
        // The records are copied so that the catalog lock is gone before the secret store is
        // probed; the two locks are never held together here. The reply therefore shows the
        // catalog as it was at this moment.
        records = (*guard)->connections;
    }
    json reply = json::array();
    for (const auto& record : records) {
        nlohmann::json value;
        try {
            value = domain::connection_to_json_value(record);
        } catch (const std::exception& e) {
            return reject(translate_key("error.serialize_connection") + ": " + e.what());
        }
        bool has_secret = false, has_field_secrets = false, secret_locked = false;
        {
            // Locked anew for each record, so other users of the secret store can get in between
            // two probes of a long list.
            auto guard = infrastructure::secrets::lock_secret_store(*secret_slot);
            if (!guard) return reject(guard.error());
            auto& store = *(*guard)->backend;
            using infrastructure::secrets::probe_connection_secret_state;
            auto key = probe_connection_secret_state(store, ctx.app().clock(), record.connection_id,
                                                     infrastructure::secrets::kApiKeyCategory);
            // A child without a key of its own uses its parent's, so the parent's result replaces
            // the child's, including its locked state: a child with no key under a parent with one
            // is listed with has_secret true. The custom fields have no such fallback.
            if (!key.present && record.parent_id)
                key = probe_connection_secret_state(store, ctx.app().clock(), *record.parent_id,
                                                    infrastructure::secrets::kApiKeyCategory);
            auto fields = probe_connection_secret_state(store, ctx.app().clock(), record.connection_id,
                                                        infrastructure::secrets::kCustomFieldsCategory);
            has_secret = key.present;
            has_field_secrets = fields.present;
            // Stored, but behind a locked keyring: the list says so instead of "no key".
            secret_locked = key.locked || fields.locked;
        }
        if (!value.is_object()) return reject(translate_key("error.serialize_connection"));
        // The domain's value is a plain nlohmann::json, which sorts its keys, while replies use
        // ordered_json. Going through text converts between the two types, and the flags added
        // below then follow the record's own members.
        json entry = json::parse(value.dump());
        entry["has_secret"] = has_secret;
        entry["secret_pending"] = false;
        entry["secret_locked"] = secret_locked;
        entry["has_custom_field_secrets"] = has_field_secrets;
        reply.push_back(std::move(entry));
    }
    return reply;
}

// Checks the record without locks, edits the catalog, settings and actions under them, and does
// the follow-up work after they are released. The reply is the record as stored, with its defaults
// filled in, which may differ from what the page sent.
CommandResult create_connection(CommandContext& ctx) {
    QVX_TRY_ARG(record, support::read_connection_arg(ctx, "connection"));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(registry, support::need(state->provider_registry, "Provider registry"));
    QVX_TRY_ARG(catalog_slot, support::need(state->connection_catalog, "Connection catalog"));
    if (auto valid = application::connections::validate_connection_fields(record); !valid) return reject(valid.error());
    // Asked before the edit locks are taken, since it works on the registry slot, which those
    // locks leave out here. The answer is needed for the endpoint check below.
    auto local = application::connections::provider_is_local(*registry, record.provider_id);
    if (!local) return reject(local.error());

    std::vector<std::string> voice_actions;
    {
        QVX_TRY_ARG(locks, lock_for_connection_edit(*state, *catalog_slot));
        auto& settings = *locks.settings;
        auto& list = (*locks.catalog)->connections;
        // A list already at the limit is refused, so this command cannot take it past
        // kMaxConnections.
        if (list.size() >= application::connections::kMaxConnections) return reject(translate_key("error.max_connections_reached"));
        if (record.endpoint_url)
            if (auto endpoint = application::connections::check_connection_endpoint(*record.endpoint_url, *local); !endpoint)
                return reject(endpoint.error());
        if (application::connections::find_connection_by_id(list, record.connection_id))
            return reject(translate_key("error.conn_already_exists"));
        // Has to come before the record enters the list, so that nothing this step clears can
        // reach connections.json.
        application::connections::clear_secret_custom_values(record);
        application::connections::fill_default_connection_prompts(record);
        // The record is added before the routing step because that step works on the list and must
        // find the new connection in it. The local record is then written over the stored one, so
        // that the catalog, the later steps and the reply all agree.
        list.push_back(record);
        application::connections::apply_connection_routing_defaults(record, list, settings);
        *application::connections::find_connection_by_id(list, record.connection_id) = record;
        if (locks.actions)
            voice_actions = application::connections::auto_enable_actions_for_capabilities(record.capabilities, **locks.actions);
        // The actions are finished with, so their lock goes before the two file writes; these need
        // only the catalog and the settings.
        locks.actions.reset();
        support::save_connections_or_report(ctx, *state, **locks.catalog);
        if (auto saved = config::save_settings(settings, state->settings_path); !saved) return reject(saved.error());
    }
    // From here on the edit locks are gone, as they must be: populate_default_voice locks the
    // action catalog again. The windows are told last, so they read the actions with their voices
    // already filled in.
    hotkeys::refresh_hotkey_registrations(*state);
    if (!voice_actions.empty()) populate_default_voice(*state, record.connection_id, voice_actions);
    settings::emit_refresh(ctx.app());
    return json::parse(domain::connection_to_json_value(record).dump());
}

// Replaces a stored connection with the record sent by the page, then repairs what depends on it.
// The steps build on each other: stored secrets are carried over, children and routing are
// adjusted, earlier picks are restored, and only then are references that no longer fit removed.
CommandResult update_connection(CommandContext& ctx) {
    QVX_TRY_ARG(connection_id, ctx.arg<std::string>("connectionId"));
    QVX_TRY_ARG(record, support::read_connection_arg(ctx, "connection"));
    std::vector<infrastructure::catalogs::ConnectionPick> picks;
    // Read from the raw arguments because there is no convert_arg overload for picks. An absent or
    // null restorePicks means that nothing is to be restored.
    if (const json* raw = ctx.args().contains("restorePicks") ? &ctx.args()["restorePicks"] : nullptr;
        raw && !raw->is_null()) {
        auto read = infrastructure::catalogs::connection_picks_from_value(*raw);
        // invalid_args returns a JSON string, while reject takes the plain text, so the text is
        // taken out again.
        if (!read) return reject(support::invalid_args(ctx, "restorePicks", read.error()).get<std::string>());
        picks = std::move(*read);
    }
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(registry, support::need(state->provider_registry, "Provider registry"));
    QVX_TRY_ARG(catalog_slot, support::need(state->connection_catalog, "Connection catalog"));
    if (auto valid = application::connections::validate_connection_fields(record); !valid) return reject(valid.error());
    auto local = application::connections::provider_is_local(*registry, record.provider_id);
    if (!local) return reject(local.error());
    {
        QVX_TRY_ARG(locks, lock_for_connection_edit(*state, *catalog_slot));
        auto& settings = *locks.settings;
        auto& actions = locks.actions;
        auto& list = (*locks.catalog)->connections;
        if (record.endpoint_url)
            if (auto endpoint = application::connections::check_connection_endpoint(*record.endpoint_url, *local); !endpoint)
                return reject(endpoint.error());
        // Points into the list, so no step may add or remove connections before the new record has
        // been stored through it.
        auto* found = application::connections::find_connection_by_id(list, connection_id);
        if (!found) return reject(translate_key("error.conn_not_found"));
        // One record per id: the sent record must keep the id it is stored under.
        if (record.connection_id != connection_id)
            return reject(translate_key(application::connections::find_connection_by_id(list, record.connection_id)
                                            ? "error.conn_already_exists"
                                            : "error.conn_not_found"));
        // Clearing comes first; afterwards it would act on the values just carried over from the
        // stored record. Both calls must precede the overwrite of *found, which still holds the
        // old record here.
        application::connections::clear_secret_custom_values(record);
        application::connections::keep_held_secret_values(record, *found);
        application::connections::sync_parent_child_overrides(record, list);
        using application::connections::kDefaultChatSystemPrompt;
        // Only an absent prompt gets the default. One that is present is kept, even if it is
        // empty, so a prompt can be blanked on purpose.
        if (!record.system_prompt) record.system_prompt = application::connections::kDefaultConnectionSystemPrompt;
        if (!record.system_prompt_promptbar) record.system_prompt_promptbar = application::connections::kDefaultPromptbarSystemPrompt;
        if (!record.system_prompt_chat) record.system_prompt_chat = kDefaultChatSystemPrompt;
        *found = record;
        if (!record.parent_id) {
            application::connections::strip_child_capabilities_from_parent(connection_id, list, settings);
            // The call above edits the connections in the list, this one included. Without reading
            // the record back, the older local copy would be written over the stored one after the
            // routing step and undo that edit.
            record = *application::connections::find_connection_by_id(list, record.connection_id);
        }
        application::connections::apply_connection_routing_defaults(record, list, settings);
        *application::connections::find_connection_by_id(list, record.connection_id) = record;
        if (actions) {
            // The returned action ids are not used here: unlike creation, an update does not go on
            // to fill in default voices.
            application::connections::auto_enable_actions_for_capabilities(record.capabilities, **actions);
            // Restoring comes before the clean-up below, so a restored pick that the connection
            // can no longer serve is subject to the same removal as any other reference.
            if (!picks.empty()) infrastructure::catalogs::restore_connection_picks(**actions, connection_id, picks);
        }
        if (!picks.empty()) application::connections::restore_feature_connection_picks(settings, connection_id, picks);
        if (actions) infrastructure::catalogs::clear_refs_lacking_capability(**actions, list);
        // Does for the settings what the call before does for the actions. Both need the list in
        // its final state, so they follow every change to it.
        application::connections::clear_stale_feature_connection_ids(settings, list);
        actions.reset();
        support::save_connections_or_report(ctx, *state, **locks.catalog);
        if (auto saved = config::save_settings(settings, state->settings_path); !saved) return reject(saved.error());
    }
    hotkeys::refresh_hotkey_registrations(*state);
    settings::emit_refresh(ctx.app());
    return json::parse(domain::connection_to_json_value(record).dump());
}

// Removes a connection, along with its children if it is a parent, from the catalog, routing,
// settings, actions, secret store, provider caches and token statistics. A parent with two
// children gives three ids, and so three provider evictions and six secret deletions.
CommandResult delete_connection(CommandContext& ctx) {
    QVX_TRY_ARG(connection_id, ctx.arg<std::string>("connectionId"));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(catalog_slot, support::need(state->connection_catalog, "Connection catalog"));
    QVX_TRY_ARG(secret_slot, support::need(state->secret_store, "Secret store"));
    // Full copies, because the provider clean-up needs each record's provider_id and token_url
    // after the list has dropped it.
    std::vector<ConnectionDefinition> removed;
    std::vector<std::string> removed_ids;
    // Holds back a failed settings save so that the rest of the clean-up still runs; it is
    // returned near the end.
    std::optional<std::string> settings_error;
    {
        // The action catalog is taken before the connection catalog and the secret store,
        // as everywhere else, although it is only needed once the catalog is saved.
        QVX_TRY_ARG(locks, lock_for_connection_edit(*state, *catalog_slot));
        // Taken last and before any change, so a secret store that cannot be locked refuses the
        // deletion while everything is still intact.
        auto secrets = infrastructure::secrets::lock_secret_store(*secret_slot);
        if (!secrets) return reject(secrets.error());
        auto& settings = *locks.settings;
        {
            auto& list = (*locks.catalog)->connections;
            const auto* record = application::connections::find_connection_by_id(list, connection_id);
            if (!record) return reject(translate_key("error.conn_not_found"));
            // The ids and copies are collected before the erase below, which moves elements within
            // the list and leaves record pointing at something else.
            removed_ids = removed_ids_for(list, *record);
            for (const auto& id : removed_ids) removed.push_back(*application::connections::find_connection_by_id(list, id));
            // Runs while the list still contains the removed connections and is told their ids, so
            // it can tell which defaults pointed at them and must not fall back on one of them.
            application::connections::reassign_routing_defaults_after_delete(settings, list, removed_ids);
            application::connections::clear_deleted_feature_connection_ids(settings, removed_ids);
            std::erase_if(list, [&](const ConnectionDefinition& c) {
                return std::find(removed_ids.begin(), removed_ids.end(), c.connection_id) != removed_ids.end();
            });
            support::save_connections_or_report(ctx, *state, **locks.catalog);
        }
        // The catalog is saved and no longer needed, so it is released ahead of the action edits.
        // Giving locks up early does not disturb the order in which they are taken.
        locks.catalog.reset();
        if (locks.actions) infrastructure::catalogs::clear_deleted_connections(**locks.actions, removed_ids);
        locks.actions.reset();
        if (auto saved = config::save_settings(settings, state->settings_path); !saved)
            settings_error = saved.error();
        // The removed connections' secrets go even when the settings could not be saved:
        // nothing names those connections any more.
        auto& backend = *(*secrets)->backend;
        for (const auto& id : removed_ids) {
            infrastructure::secrets::delete_connection_secret(backend, id, infrastructure::secrets::kApiKeyCategory);
            infrastructure::secrets::delete_connection_secret(backend, id, infrastructure::secrets::kCustomFieldsCategory);
        }
    }
    if (state->provider_registry) {
        // The registry comes before the action and connection catalogs in the lock order, so it
        // can be locked only now that those are released.
        if (auto registry = application::providers::lock_provider_registry(*state->provider_registry)) {
            for (const auto& record : removed) {
                // Each record is handled through its own provider, as parent and child may name
                // different ones. A provider that cannot be created is skipped, because the
                // deletion itself is already done.
                auto provider = (*registry)->create_provider(record.provider_id);
                if (provider) (*provider)->evict_connection(record.connection_id, record.token_url);
            }
        } else if (!settings_error) {
            // Returned only if no settings error is waiting; otherwise that one takes precedence
            // and is reported below.
            return reject(registry.error());
        }
    }
    if (state->token_tracker) {
        // The statistics are secondary: if the tracker cannot be locked, they are left as they are
        // and the deletion still counts as successful.
        if (auto tracker = infrastructure::catalogs::lock_token_usage_tracker(*state->token_tracker))
            for (const auto& id : removed_ids) infrastructure::catalogs::remove_connection_token_stats(**tracker, id);
    }
    if (settings_error) return reject(*settings_error);
    settings::emit_refresh(ctx.app());
    json reply = json::object();
    reply["status"] = "deleted";
    reply["keychain_notice"] = nullptr;
    return reply;
}

// Rebuilds the list so that each parent named in order is followed directly by its children: first
// those that order names, in that sequence, then its others in stored sequence. With P1, C1, C2,
// P2 stored, where C1 and C2 belong to P1, the order P2, P1, C2 gives P2, P1, C2, C1.
CommandResult reorder_connections(CommandContext& ctx) {
    QVX_TRY_ARG(order, ctx.arg<std::vector<std::string>>("order"));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(catalog_slot, support::need(state->connection_catalog, "Connection catalog"));
    auto catalog = infrastructure::catalogs::lock_connection_catalog(*catalog_slot);
    if (!catalog) return reject(catalog.error());
    auto& list = (*catalog)->connections;
    // The pointers refer to elements of list, which must stay unchanged until the result replaces
    // it; after that they may no longer be used.
    std::unordered_map<std::string, const ConnectionDefinition*> by_id;
    for (const auto& c : list) by_id.emplace(c.connection_id, &c);
    // Ensures that an id is placed once, even if order repeats it or a child was already placed
    // with its parent.
    std::set<std::string> placed;
    ConnectionList result;
    auto place = [&](const ConnectionDefinition& c) {
        result.push_back(c);
        placed.insert(c.connection_id);
    };
    for (const auto& id : order) {
        auto it = by_id.find(id);
        // Unknown ids are ignored. A child is not placed from here, since its position depends on
        // its parent's turn.
        if (placed.count(id) || it == by_id.end() || it->second->parent_id) continue;
        place(*it->second);
        std::set<std::string> first_group;
        for (const auto& child_id : order) {
            auto child = by_id.find(child_id);
            if (child == by_id.end() || placed.count(child_id) ||
                !application::connections::connection_has_parent_id(*child->second, id))
                continue;
            first_group.insert(child_id);
            place(*child->second);
        }
        for (const auto& c : list)
            if (application::connections::connection_has_parent_id(c, id) && !placed.count(c.connection_id)) place(c);
    }
    // Connections that order did not reach keep their stored sequence at the end, so an incomplete
    // or outdated order cannot lose any. This includes a child whose parent is not named.
    for (const auto& c : list)
        if (!placed.count(c.connection_id)) place(c);
    list = std::move(result);
    support::save_connections_or_report(ctx, *state, **catalog);
    settings::emit_refresh(ctx.app());
    return json("reordered");
}

// Sets which connection serves a capability. An omitted or null connectionId is passed on as "none
// given". The reply is the whole settings object, so the page need not fetch it again.
CommandResult set_routing_default(CommandContext& ctx) {
    QVX_TRY_ARG(capability, ctx.arg<std::string>("capability"));
    QVX_TRY_ARG(connection_id, ctx.optional_arg<std::string>("connectionId"));
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(catalog_slot, support::need(state->connection_catalog, "Connection catalog"));
    json reply;
    {
        // Takes settings before the catalog, the same order as lock_for_connection_edit; that
        // helper is not used because the actions are not touched.
        auto settings = state::lock_settings(*state);
        if (!settings) return reject(settings.error());
        auto catalog = infrastructure::catalogs::lock_connection_catalog(*catalog_slot);
        if (!catalog) return reject(catalog.error());
        application::connections::assign_capability_default(**settings, (*catalog)->connections, capability, connection_id);
        support::save_connections_or_report(ctx, *state, **catalog);
        if (auto saved = config::save_settings(**settings, state->settings_path); !saved) return reject(saved.error());
        // Built while the settings are still locked, so it shows exactly what was just saved and
        // no later change.
        reply = config::settings_to_ordered_json(**settings);
    }
    settings::emit_refresh(ctx.app());
    return reply;
}

// Creates a connection below an existing parent from a preset. create_child_connection_record does
// the whole edit in memory; this command supplies the locked stores, saves them and informs the
// windows.
CommandResult create_child_connection(CommandContext& ctx) {
    QVX_TRY_ARG(parent_id, ctx.arg<std::string>("parentId"));
    QVX_TRY_ARG(request, ctx.arg<json>("request"));
    std::string preset_id;
    // The request may be an object or a list whose first element is the preset: {"preset_id": "x"}
    // and ["x"] mean the same.
    if (request.is_object() && request.contains("preset_id") && request["preset_id"].is_string())
        preset_id = request["preset_id"].get<std::string>();
    else if (request.is_array() && !request.empty() && request[0].is_string())
        preset_id = request[0].get<std::string>();
    else
        return reject(support::invalid_args(ctx, "request", "missing field `preset_id`").get<std::string>());
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(registry_slot, support::need(state->provider_registry, "Provider registry"));
    QVX_TRY_ARG(catalog_slot, support::need(state->connection_catalog, "Connection catalog"));
    application::connections::ChildCreation created;
    {
        // Asks for the registry as well, because the record builder needs it together with the
        // settings and catalogs. Locking it separately afterwards would break the lock order.
        QVX_TRY_ARG(locks, lock_for_connection_edit(*state, *catalog_slot, registry_slot.get()));
        // An empty store stands in when the state has no action catalog, so the builder always
        // gets a valid reference; whatever it changes there is discarded.
        infrastructure::catalogs::ActionCatalogStore no_actions;
        auto built = application::connections::create_child_connection_record(
            *locks.settings, **locks.registry, locks.actions ? **locks.actions : no_actions,
            (*locks.catalog)->connections, parent_id, preset_id);
        if (!built) return reject(built.error());
        created = std::move(*built);
        locks.actions.reset();
        support::save_connections_or_report(ctx, *state, **locks.catalog);
        if (auto saved = config::save_settings(*locks.settings, state->settings_path); !saved)
            return reject(saved.error());
    }
    hotkeys::refresh_hotkey_registrations(*state);
    // The windows are told at once, so the child shows up without waiting for the voice lookup. A
    // second refresh follows only if there were voices to fill in.
    settings::emit_refresh(ctx.app());
    if (!created.voice_action_ids.empty()) {
        populate_default_voice(*state, created.child.connection_id, created.voice_action_ids);
        settings::emit_refresh(ctx.app());
    }
    return json::parse(domain::connection_to_json_value(created.child).dump());
}

}  // namespace

// The Async commands are those that touch the secret store or may look up voices with a provider;
// the Sync ones work only on data in memory and the program's own files. A command that gains such
// a step should change its mode too.
void register_connection_commands(CommandTable& table) {
    table.add_async("get_connections", get_connections);
    table.add_async("create_connection", create_connection);
    table.add_sync("update_connection", update_connection);
    table.add_async("delete_connection", delete_connection);
    table.add_sync("reorder_connections", reorder_connections);
    table.add_sync("set_routing_default", set_routing_default);
    table.add_async("create_child_connection", create_child_connection);
}

}  // namespace qvx::commands::connections
