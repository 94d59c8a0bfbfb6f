#pragma once
#include <string_view>

namespace qvx::infrastructure::locale {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace qvx::infrastructure::locale
