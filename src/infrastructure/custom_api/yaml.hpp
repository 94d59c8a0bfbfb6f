#pragma once
// The YAML form of a custom API configuration: one document holding the JSON form's
// records in block style. Read through libyaml's event stream: exactly one document,
// aliases replayed as copies up to a repetition limit, nesting at most 128 deep,
// enumeration values with data as "!name"-tagged mappings.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "infrastructure/custom_api/config.hpp"

namespace qvx::infrastructure::custom_api {

Result<CustomApiConfig> read_custom_api_config_yaml(std::string_view text);
Result<std::string> write_custom_api_config_yaml(const CustomApiConfig& config);

}  // namespace qvx::infrastructure::custom_api
