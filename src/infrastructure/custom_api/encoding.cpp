/*
 * Converts between raw bytes and padded Base64 text through OpenSSL's block functions, with strict
 * checks of the text before decoding and a correction of the decoded length after it.
 */
#include "infrastructure/custom_api/encoding.hpp"

#include <openssl/evp.h>

namespace qvx::infrastructure::custom_api {

std::string base64_encode(std::string_view bytes) {
    // Every started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail(std::string("Invalid input length"));
    // EVP_DecodeBlock skips some surrounding white space by itself, so each character is checked
    // first, which also gives the error its offset.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        // "=" may stand only in the last two places, and in the second to last only if another "="
        // follows: "TQ=A" fails at offset 2.
        const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alpha && !pad) return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                                        ", offset " + std::to_string(i) + ".");
    }
    std::string out(3 * text.size() / 4, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return fail(std::string("Invalid padding"));
    // The returned length counts padding as zero bytes. "TQ==" yields 3, and the two "=" bring it
    // down to the single byte "M".
    std::size_t size = static_cast<std::size_t>(written);
    if (!text.empty() && text.back() == '=') --size;
    if (text.size() > 1 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

}  // namespace qvx::infrastructure::custom_api
