#pragma once
// Text forms of the few cryptographic values the adapters send (OpenSSL libcrypto).
#include <string>
#include <string_view>

namespace qvx::infrastructure::maintenance {

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string base64_encode(std::string_view bytes);

// The 32-byte HMAC-SHA256 of the message under the key.
std::string hmac_sha256(std::string_view key, std::string_view message);

}  // namespace qvx::infrastructure::maintenance
