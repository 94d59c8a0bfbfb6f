#pragma once
// Turning a stored connection into a provider request: its key and secret custom fields
// read through the secret reader (a child without its own falls back to its parent's),
// and the per-request ProviderConfig.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/ai_provider.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/secrets/secret_store.hpp"

namespace qvx::application::connections {

inline constexpr const char* kCustomApiConfigFieldName = "__custom_api_config__";

std::optional<std::string> resolve_connection_api_key(const infrastructure::secrets::SecretReader& reader,
                                                      const domain::ConnectionDefinition& connection);
// The custom fields with each secret value taken from the "custom_fields" secret (the
// parent's when the connection has none of its own); empty when missing.
std::vector<domain::CustomRequestField> resolve_custom_field_values(const infrastructure::secrets::SecretReader& reader,
                                                                    const domain::ConnectionDefinition& connection);
// The values of the configuration's "vault" variables ("vault:<name>" → value) from the
// connection's custom-field secrets (the parent's when it has none of its own).
std::map<std::string, std::string> resolve_custom_api_vault_values(const infrastructure::secrets::SecretReader& reader,
                                                                   const domain::ConnectionDefinition& connection);
// Adds the reserved field with the configuration as compact JSON, vault values filled in.
void add_custom_api_config_field(const domain::ConnectionDefinition& connection,
                                 std::vector<domain::CustomRequestField>& fields,
                                 const std::map<std::string, std::string>& vault_values = {});
domain::ProviderConfig build_provider_config(const domain::ConnectionDefinition& connection,
                                             const std::optional<std::string>& api_key,
                                             const std::optional<std::string>& default_endpoint,
                                             std::vector<domain::CustomRequestField> custom_fields,
                                             const std::optional<std::string>& system_prompt, bool is_local);

}  // namespace qvx::application::connections
