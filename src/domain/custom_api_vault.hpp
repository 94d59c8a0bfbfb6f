#pragma once
// "vault" variables of a custom API configuration hold secrets: their values live in the
// credential store (under "vault:<name>" in the connection's custom-field secrets) and
// are blanked wherever the configuration is written out.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvx::domain {

inline constexpr std::string_view kVaultSecretPrefix = "vault:";

// The configuration (as its JSON value) with every vault variable's default_value emptied.
nlohmann::json without_custom_api_vault_values(const nlohmann::json& config);
// The same with each vault variable's value taken from `secrets` ("vault:<name>" keys).
nlohmann::json with_custom_api_vault_values(const nlohmann::json& config,
                                            const std::map<std::string, std::string>& secrets);
// Whether the configuration declares a vault variable.
bool has_custom_api_vault_variables(const nlohmann::json& config);

}  // namespace qvx::domain
