#pragma once
// Standard Base64 for custom API steps (basic credentials, file parts, recordings).
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qvx::infrastructure::custom_api {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; white space is not allowed.
Result<std::string> base64_decode(std::string_view text);

}  // namespace qvx::infrastructure::custom_api
