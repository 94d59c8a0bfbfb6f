#pragma once
// Base64 of the standard alphabet (RFC 4648 §4, with padding) and of the URL-safe one (§5).
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qvx {

std::string base64_encode(std::string_view bytes);
// Canonical standard Base64 only: padding required, no white space, unused bits zero.
Result<std::string> base64_decode(std::string_view text);
// The URL-safe alphabet ("-" and "_"), padding optional.
Result<std::string> base64_decode_url_safe(std::string_view text);
// Standard first, then URL-safe; the error is the standard decoder's.
Result<std::string> base64_decode_any(std::string_view text);

}  // namespace qvx
