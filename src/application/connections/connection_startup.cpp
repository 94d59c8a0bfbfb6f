/*
 * Opens the stored connection catalog at start-up and later brings connections, settings and
 * action references into agreement. The opening step loads and sanitizes the catalog, and writes
 * it back where the loader asks for that. The repair step runs passes over one in-memory catalog
 * and settings: children are added, capabilities move to them, then routing defaults are cleared
 * and refilled. Later passes read what the earlier ones left, so their order matters. Each pass
 * reports whether it changed something, and that decides the reference cleanup and the saving at
 * the end.
 */
#include "application/connections/connection_startup.hpp"

#include <algorithm>

#include "application/connections/connection_children.hpp"
#include "application/connections/connection_helpers.hpp"
#include "application/connections/connection_provider_setup.hpp"
#include "application/connections/connection_routing.hpp"
#include "application/connections/connection_rules.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/action_repair.hpp"

namespace qvx::application::connections {

using domain::Capability;
using domain::ConnectionDefinition;
using infrastructure::catalogs::FileState;

ConnectionCatalogOpen open_connection_catalog_at_startup(const std::filesystem::path& path,
                                                         const domain::SecretFieldStore& secret_fields) {
    auto loaded = infrastructure::catalogs::load_connection_catalog(path, secret_fields);
    ConnectionCatalogOpen out;
    out.catalog = std::move(loaded.catalog);
    out.state = loaded.state;
    out.secrets_held_in_file = loaded.secrets_held_in_file;
    out.was_corrupt = loaded.state == FileState::Recovered || loaded.state == FileState::BackupFailed;
    // Runs before the save below, so a file written here already lacks the cleared endpoints.
    // Clearing alone does not cause a save: when needs_save is false the function returns just
    // after this.
    out.cleared_endpoints = sanitize_connection_catalog(out.catalog);
    // The loader has already logged that a damaged file whose copy failed is kept.
    if (loaded.state == FileState::BackupFailed || !loaded.needs_save) return out;
    // A failed save ends in the log only; the caller still receives the sanitized catalog and the
    // load state.
    if (auto saved = infrastructure::catalogs::save_connection_catalog(path, out.catalog); !saved)
        log::error("Save failed after load recovery: {}", saved.error());
    return out;
}

bool connection_is_usable(const ConnectionDefinition& connection, const providers::ProviderRegistry& registry,
                          const infrastructure::secrets::SecretReader& secrets) {
    // An unknown provider id yields no summary and falls through to the key check, so only a
    // preset known to need no authentication passes without a key.
    if (auto summary = registry.provider_preset_summary(connection.provider_id); summary && !summary->requires_auth)
        return true;
    if (!secrets) return false;
    auto key = resolve_connection_api_key(secrets, connection);
    return key && !key->empty();
}

namespace {

bool add_missing_children(domain::ConnectionCatalog& connections, config::SettingsSchema& settings,
                          infrastructure::catalogs::ActionCatalogStore& actions, const providers::ProviderRegistry& registry) {
    // The gaps are collected first because creating a child is handed the same connection list
    // this loop walks; a list that grows during the walk would invalidate its iterators.
    std::vector<MissingChildren> wanted;
    for (const auto& c : connections.connections)
        if (auto missing = missing_child_capabilities(registry, connections, c)) wanted.push_back(std::move(*missing));
    bool changed = false;
    for (const auto& parent : wanted) {
        for (const auto& child : parent.children) {
            auto made = create_child_connection_record(settings, registry, actions, connections.connections,
                                                       parent.connection_id, child.child_preset_id);
            // One child that cannot be created is logged and skipped; the remaining children and
            // parents are still tried, and those that succeeded still count as a change.
            if (made) {
                log::info("[connections] Added missing '{}' child '{}' to '{}'", child.capability,
                          made->child.connection_id, parent.connection_id);
                changed = true;
            } else {
                log::warn("[connections] Could not add missing '{}' child to '{}': {}", child.capability,
                          parent.connection_id, made.error());
            }
        }
    }
    return changed;
}

bool move_child_owned_capabilities(domain::ConnectionCatalog& connections, config::SettingsSchema& settings) {
    // Each parent id is kept once, so a parent with two children is stripped in a single call. The
    // ids are copies, since stripping receives the list they come from.
    std::vector<std::string> parents;
    for (const auto& c : connections.connections)
        if (c.parent_id && std::find(parents.begin(), parents.end(), *c.parent_id) == parents.end())
            parents.push_back(*c.parent_id);
    bool changed = false;
    for (const auto& parent_id : parents) {
        if (strip_child_capabilities_from_parent(parent_id, connections.connections, settings)) {
            log::info("[connections] Moved child-owned capabilities off parent '{}'", parent_id);
            changed = true;
        }
    }
    return changed;
}

bool clear_stale_routing_defaults(const domain::ConnectionCatalog& connections, config::SettingsSchema& settings) {
    bool changed = false;
    for (Capability cap : routing_capability_order()) {
        std::string_view name = domain::enum_text(cap);
        auto current = routing_default_for_capability(settings, name);
        if (!current) continue;
        const auto* holder = find_connection_by_id(connections.connections, *current);
        // A default survives if its connection still exists and still has the capability. A
        // missing key is no reason to clear it, so a user's choice stays while its key is absent.
        if (holder && has_capability(holder->capabilities, cap)) continue;
        log::warn("[routing] Clearing stale routing default for '{}': {}", name, *current);
        reassign_routing_default(settings, name, std::nullopt);
        changed = true;
    }
    return changed;
}

bool fill_empty_routing_defaults(domain::ConnectionCatalog& connections, config::SettingsSchema& settings,
                                 const providers::ProviderRegistry& registry, const infrastructure::secrets::SecretReader& secrets) {
    bool changed = false;
    auto& list = connections.connections;
    for (Capability cap : routing_capability_order()) {
        std::string_view name = domain::enum_text(cap);
        // Existing defaults are left alone, which is why stale ones have to be cleared before this
        // pass: a stale value would count as filled here.
        if (routing_default_for_capability(settings, name)) continue;

        // The default_for mark on a connection is the first source for a lost default. The mark is
        // not enough by itself: the connection must still have the capability and be usable. With
        // several matches the first in list order wins.
        auto marked = std::find_if(list.begin(), list.end(), [&](const ConnectionDefinition& c) {
            return has_capability(c.default_for, cap) && has_capability(c.capabilities, cap) &&
                   connection_is_usable(c, registry, secrets);
        });
        if (marked != list.end()) {
            log::info("[routing] Reconstructed routing default for '{}' -> '{}'", name, marked->connection_id);
            reassign_routing_default(settings, name, marked->connection_id);
            changed = true;
            continue;
        }

        const ConnectionDefinition* only = nullptr;
        std::size_t capable = 0;
        // Capable connections are counted before usability is considered. With two "tts"
        // connections of which one has a key, capable is 2 and nothing is assigned; with a single
        // one that has its key, it becomes the default. At a count of 0 the test below stops
        // before the null pointer is read.
        for (const auto& c : list)
            if (has_capability(c.capabilities, cap)) {
                ++capable;
                only = &c;
            }
        if (capable != 1 || !connection_is_usable(*only, registry, secrets)) continue;
        // The id is copied because the assignment also receives the list that holds the original.
        std::string id = only->connection_id;
        log::info("[routing] Auto-assigned routing default for '{}' -> '{}' (only capable connection)", name, id);
        assign_capability_default(settings, list, name, id);
        changed = true;
    }
    return changed;
}

}  // namespace

ConnectionRepairOutcome repair_connections_and_routing(domain::ConnectionCatalog& connections,
                                                       config::SettingsSchema& settings,
                                                       infrastructure::catalogs::ActionCatalogStore& actions,
                                                       const providers::ProviderRegistry& registry,
                                                       const infrastructure::secrets::SecretReader& secrets,
                                                       const std::filesystem::path& settings_path,
                                                       const std::filesystem::path& connections_path) {
    ConnectionRepairOutcome out;
    out.connections_changed |= add_missing_children(connections, settings, actions, registry);
    // Runs after the children are added, so that parents of newly created children are stripped in
    // the same start.
    out.connections_changed |= move_child_owned_capabilities(connections, settings);
    // Only the two passes above alter connections, so references are checked again only after one
    // of them did.
    if (out.connections_changed) {
        infrastructure::catalogs::clear_refs_lacking_capability(actions, connections.connections);
        clear_stale_feature_connection_ids(settings, connections.connections);
    }
    // For example, if "stt" pointed to a parent whose capability has just moved to a child, this
    // clears it, and the next pass can then choose the child if it is usable.
    out.routing_changed |= clear_stale_routing_defaults(connections, settings);
    out.routing_changed |= fill_empty_routing_defaults(connections, settings, registry, secrets);

    // Either flag writes both files, because settings and catalog have to describe the same state.
    // The flags report changes in memory and stay set even when a save fails.
    if (out.connections_changed || out.routing_changed) {
        if (auto saved = config::save_settings(settings, settings_path); !saved)
            log::error("[create_app_state] Failed to save routing defaults: {}", saved.error());
        if (auto saved = infrastructure::catalogs::save_connection_catalog(connections_path, connections); !saved)
            log::error("[create_app_state] Failed to save connection stars: {}", saved.error());
    }
    return out;
}

}  // namespace qvx::application::connections
