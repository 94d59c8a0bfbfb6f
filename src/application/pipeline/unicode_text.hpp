#pragma once
// Small Unicode helpers over UTF-8 text (ICU character properties).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::application::pipeline {

// The code points of the text (invalid bytes become U+FFFD).
std::vector<char32_t> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::size_t count_code_points(std::string_view text);
// count_code_points(text) > limit, reading no further than the code point past the limit.
bool has_more_code_points_than(std::string_view text, std::size_t limit);

bool is_letter_or_digit(char32_t c);  // alphabetic or numeric
bool is_white_space(char32_t c);      // White_Space
bool is_ascii_punctuation(char32_t c);

}  // namespace qvx::application::pipeline
