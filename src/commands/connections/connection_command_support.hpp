#pragma once
// Shared steps of the connection command files: reaching the slots, reading records
// from arguments, saving connections.json.
#include <string>

#include "application/providers/provider_registry.hpp"
#include "commands/command.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/connection_store.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "infrastructure/catalogs/token_usage.hpp"

namespace qvx::commands::connections::connection_support {

// The slot, or a command error naming the missing store.
template <typename T>
ArgResult<std::shared_ptr<Guarded<T>>> need(const std::shared_ptr<Guarded<T>>& slot, const char* name) {
    if (!slot) return tl::unexpected<json>(json(std::string(name) + " is not available"));
    return slot;
}

// "invalid args `<key>` for command `<command>`: <error>"
json invalid_args(const CommandContext& ctx, std::string_view key, const std::string& error);

ArgResult<domain::ConnectionDefinition> read_connection_arg(const CommandContext& ctx, std::string_view key);

std::filesystem::path connections_path(const state::AppState& state);
// Saves the catalog; a failure is reported with emit_save_error and otherwise ignored.
void save_connections_or_report(CommandContext& ctx, const state::AppState& state,
                                const domain::ConnectionCatalog& catalog);

}  // namespace qvx::commands::connections::connection_support
