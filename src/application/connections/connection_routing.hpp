#pragma once
// Routing defaults: which connection serves each capability when an action or feature
// names none, kept in step with every connection's `default_for` flags, and the repairs
// run when connections come, change and go. These run inside the caller's locks and
// never save; the caller saves connections.json and settings.json.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_schema.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/action_repair.hpp"

namespace qvx::application::connections {

using ConnectionList = std::vector<domain::ConnectionDefinition>;

// The capabilities in routing-table order: llm, stt, vision, tts, sts.
const std::vector<domain::Capability>& routing_capability_order();
std::optional<domain::Capability> capability_from_name(std::string_view name);
std::optional<std::string>& routing_default_slot(config::SettingsSchema& settings, domain::Capability c);
bool capability_list_contains_name(const std::vector<domain::Capability>& list, std::string_view name);

// Sets or clears the routing default; an invalid name changes nothing.
void reassign_routing_default(config::SettingsSchema& settings, std::string_view capability,
                              const std::optional<std::string>& connection_id);
void assign_capability_default(config::SettingsSchema& settings, ConnectionList& catalog, std::string_view capability,
                               const std::optional<std::string>& connection_id);
// `record` is changed in place; `catalog` holds a copy of it.
void apply_connection_routing_defaults(domain::ConnectionDefinition& record, ConnectionList& catalog,
                                       config::SettingsSchema& settings);
void reassign_routing_defaults_after_delete(config::SettingsSchema& settings, ConnectionList& catalog,
                                            const std::vector<std::string>& removed_ids);
void clear_deleted_feature_connection_ids(config::SettingsSchema& settings, const std::vector<std::string>& removed_ids);
void clear_stale_feature_connection_ids(config::SettingsSchema& settings, const ConnectionList& catalog);
void restore_feature_connection_picks(config::SettingsSchema& settings, const std::string& connection_id,
                                      const std::vector<infrastructure::catalogs::ConnectionPick>& picks);
// Enables the actions waiting for one of the capabilities (each saved); returns the ids
// of the speech actions that now need a default voice.
std::vector<std::string> auto_enable_actions_for_capabilities(const std::vector<domain::Capability>& capabilities,
                                                              infrastructure::catalogs::ActionCatalogStore& actions);

}  // namespace qvx::application::connections
