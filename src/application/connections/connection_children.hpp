#pragma once
// Child connections: companions under a top-level connection that share its provider,
// endpoint, authentication and secrets, and differ in model, capabilities and prompts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/connections/connection_routing.hpp"
#include "application/providers/provider_registry.hpp"
#include "core/result.hpp"
#include "domain/provider_preset.hpp"

namespace qvx::application::connections {

struct ChildCreation {
    domain::ConnectionDefinition child;
    // Speech actions that auto-enable switched on and that still need a voice.
    std::vector<std::string> voice_action_ids;
};

// Inserts the child after its parent and its siblings and repairs defaults and actions;
// changes nothing on failure. The caller holds the four locks and saves.
Result<ChildCreation> create_child_connection_record(config::SettingsSchema& settings,
                                                     const providers::ProviderRegistry& registry,
                                                     infrastructure::catalogs::ActionCatalogStore& actions,
                                                     ConnectionList& catalog, const std::string& parent_id,
                                                     const std::string& preset_id);

// "Work-llm-stt" with capabilities llm, stt gives "Work".
std::string connection_base_name(std::string_view display_name, const std::vector<domain::Capability>& capabilities);
bool should_replace_routing_default(config::SettingsSchema& settings, const std::string& parent_id,
                                    const ConnectionList& catalog, const domain::ProviderPreset& preset,
                                    std::uint32_t new_priority, domain::Capability capability);
bool strip_child_capabilities_from_parent(const std::string& parent_id, ConnectionList& catalog,
                                          config::SettingsSchema& settings);
// A child takes its parent's endpoint and authentication; a parent passes its own on.
void sync_parent_child_overrides(domain::ConnectionDefinition& record, ConnectionList& catalog);

}  // namespace qvx::application::connections
