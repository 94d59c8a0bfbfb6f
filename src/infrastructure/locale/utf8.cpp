/*
 * Checks text by decoding it one code point at a time with ICU; empty text passes.
 */
#include "infrastructure/locale/utf8.hpp"

#include <cstdint>

#include <unicode/utf8.h>

namespace qvx::infrastructure::locale {

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    if (static_cast<std::size_t>(length) != bytes.size()) return false;  // beyond 2 GiB: not a locale text
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Advances i past the sequence and sets c negative when it is ill-formed.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace qvx::infrastructure::locale
