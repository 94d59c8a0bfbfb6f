#pragma once
#include <string>
#include <string_view>

namespace qvx {

// Replaces API keys, Bearer tokens, OAuth tokens, long hex secrets and JWTs by
// "[REDACTED]". Every provider or user text passes this before it is logged.
std::string redact_secrets(std::string_view text);

}  // namespace qvx
