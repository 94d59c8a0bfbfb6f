/*
 * Wraps OpenSSL's Base64 and HMAC calls so that results come back as std::string; the HMAC result
 * is raw bytes, not text.
 */
#include "infrastructure/maintenance/crypto_text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qvx::infrastructure::maintenance {

std::string base64_encode(std::string_view bytes) {
    // Four characters per started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
    // writes a zero after them, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace qvx::infrastructure::maintenance
