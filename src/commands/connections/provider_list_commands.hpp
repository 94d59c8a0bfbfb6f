#pragma once
// The provider list of the connection editor: one row per preset, in display order.
#include "application/providers/provider_registry.hpp"
#include "commands/command.hpp"
#include "core/result.hpp"

namespace qvx::commands::connections {

// One preset as the list shows it, keys in the list's fixed order; absent optional
// fields are left out.
json provider_info(const domain::ProviderPreset& preset);

// Every preset of the registry in display order (the registry keeps that order once built).
Result<json> list_providers(application::providers::ProviderRegistrySlot& slot);

void register_provider_list_commands(CommandTable& table);

}  // namespace qvx::commands::connections
