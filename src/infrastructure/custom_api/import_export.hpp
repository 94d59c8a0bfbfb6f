#pragma once
// Import and export of custom API configurations as JSON or YAML text, with the
// commands' translated error texts.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "infrastructure/custom_api/config.hpp"

namespace qvx::infrastructure::custom_api {

inline constexpr std::size_t kMaxImportSteps = 10;

// `format` is exactly "json" or "yaml"; the configuration must have 1 to 10 steps.
Result<CustomApiConfig> import_custom_api_config(std::string_view content, std::string_view format);

// The pretty JSON form (two-space indent) or the YAML form. Vault values are written
// empty: they belong in the credential store, not in a shared text.
Result<std::string> serialize_custom_api_config(const CustomApiConfig& config, std::string_view format);

}  // namespace qvx::infrastructure::custom_api
