#pragma once
// Byte limits on run texts, cut on character boundaries, and a case-blind comparison.
#include <cstddef>
#include <string>
#include <string_view>

namespace qvx::application::pipeline {

// The input limit of AI runs (decimal bytes).
inline constexpr std::size_t kRunTextLimitBytes = 500000;

// Equal when ASCII letters are compared without case (other bytes exactly).
bool equals_ascii_ci(std::string_view a, std::string_view b);

// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view cut_to_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace qvx::application::pipeline
