/*
 * Converts bytes to Base64 text and back. Both strict decoders share one routine that differs only
 * in the alphabet and in whether padding is required, and base64_decode_any tries them in turn.
 * Failures come back as a Result with a message, never as partial output.
 */
#include "core/base64.hpp"

#include <array>
#include <string>

namespace qvx {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit value, or -1 when it is outside the alphabet; '=' is therefore
// rejected anywhere but in the stripped padding.
std::array<int, 256> table_of(std::string_view alphabet) {
    std::array<int, 256> table{};
    table.fill(-1);
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}

Result<std::string> decode(std::string_view text, std::string_view alphabet, bool padding_required) {
    static const auto standard = table_of(kStandard);
    static const auto url_safe = table_of(kUrlSafe);
    const auto& table = alphabet == kStandard ? standard : url_safe;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    if (padding_required && text.size() % 4 != 0) return fail("Invalid input length");
    if (pad > 0 && text.size() % 4 != 0) return fail("Invalid padding");
    // One leftover symbol carries 6 bits, too few for a byte.
    if (body.size() % 4 == 1) return fail("Invalid input length");
    std::string out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const int v = table[static_cast<unsigned char>(body[i])];
        if (v < 0) return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(body[i])) +
                               ", offset " + std::to_string(i) + ".");
        // Old bits may fall off the top of acc, since at most 12 are still pending. For "TQ==", T
        // is 19 and Q is 16: 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, 'M'.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The leftover 2 or 4 bits must be zero, so each byte string has one spelling: "TR==" leaves a
    // 1 and fails, where "TQ==" passes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("Invalid last symbol");
    if (pad > 0 && (body.size() + pad) % 4 != 0) return fail("Invalid padding");
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kStandard[(n >> 18) & 63];
        out += kStandard[(n >> 12) & 63];
        out += kStandard[(n >> 6) & 63];
        out += kStandard[n & 63];
    }
    // One or two bytes remain; the missing ones count as zero bits and their symbols become '='. A
    // single 'M' gives "TQ==".
    if (i < bytes.size()) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kStandard[(n >> 18) & 63];
        out += kStandard[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kStandard[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) { return decode(text, kStandard, true); }

Result<std::string> base64_decode_url_safe(std::string_view text) { return decode(text, kUrlSafe, false); }

Result<std::string> base64_decode_any(std::string_view text) {
    auto standard = base64_decode(text);
    if (standard) return standard;
    // This also accepts unpadded text without '+' or '/', such as "TQ".
    if (auto url = base64_decode_url_safe(text)) return url;
    return standard;
}

}  // namespace qvx
