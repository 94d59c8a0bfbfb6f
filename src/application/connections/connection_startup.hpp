#pragma once
// The two start-up steps for connections: opening connections.json (load, repair, save
// what needs it) and, once the provider registry exists, bringing the connections and
// the settings' routing defaults into agreement.
#include <filesystem>

#include "application/connections/connection_rules.hpp"
#include "application/providers/provider_registry.hpp"
#include "config/settings_schema.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/secrets/secret_store.hpp"

namespace qvx::application::connections {

struct ConnectionCatalogOpen {
    domain::ConnectionCatalog catalog;
    // The file could not be read or parsed (for the start-up notice).
    bool was_corrupt = false;
    infrastructure::catalogs::FileState state = infrastructure::catalogs::FileState::Loaded;
    // Secret values the secret store could not take at this start; they stay in the file.
    std::size_t secrets_held_in_file = 0;
    // Stored endpoints the start-up check cleared (the file keeps them until the next save).
    std::vector<ClearedEndpoint> cleared_endpoints;
};

// Loads and sanitizes connections.json. The file is written when it was missing, when a
// damaged one was backed up, or when it held secret values (handed to `secret_fields`);
// a damaged file whose backup failed is never written over.
ConnectionCatalogOpen open_connection_catalog_at_startup(const std::filesystem::path& path,
                                                         const domain::SecretFieldStore& secret_fields = {});

struct ConnectionRepairOutcome {
    bool connections_changed = false;
    bool routing_changed = false;
};

// Adds the child connections parents lack, moves capabilities that children own off
// their parents, clears action and feature references that no longer fit, and clears,
// reconstructs or assigns each capability's routing default. The caller holds the
// settings, provider registry, action catalog, connection catalog and secret store locks
// for the whole call. When anything changed, settings.json and connections.json are both
// written (failures are logged); when nothing changed, neither is.
ConnectionRepairOutcome repair_connections_and_routing(domain::ConnectionCatalog& connections,
                                                       config::SettingsSchema& settings,
                                                       infrastructure::catalogs::ActionCatalogStore& actions,
                                                       const providers::ProviderRegistry& registry,
                                                       const infrastructure::secrets::SecretReader& secrets,
                                                       const std::filesystem::path& settings_path,
                                                       const std::filesystem::path& connections_path);

// A connection can serve requests: its preset needs no authentication, or a key (its own
// or its parent's) is in the credential store.
bool connection_is_usable(const domain::ConnectionDefinition& connection, const providers::ProviderRegistry& registry,
                          const infrastructure::secrets::SecretReader& secrets);

}  // namespace qvx::application::connections
