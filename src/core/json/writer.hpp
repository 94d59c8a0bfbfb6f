#pragma once
// JSON writers for stored files and replies.
//
// - Pretty form: two-space indent, every member and element on its own line,
//   "key": value, "[]" and "{}" for empty containers, no line break at the end.
// - Compact form: no blanks or line breaks.
// Strings are escaped as JSON requires (quote, backslash, control characters as
// \b \t \n \f \r or \u00xx); other characters are written as UTF-8 (an invalid
// UTF-8 sequence becomes U+FFFD). Floating-point numbers use `format_f64`; a
// value that is not finite is written as null. Members are written in the order
// the value holds them: nlohmann::json sorts by name, ordered_json keeps insertion.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qvx::json {

// Shortest text that reads back to the same double, with ".0" for whole values
// and an exponent only outside 1e-5 ... 1e16: 1.0, 1.4, 3.5, 0.0001, 1e-7, 1e16,
// 1.5e300. Not finite: "null".
std::string format_f64(double value);

// A double as the reader's messages name it: positional digits (no exponent),
// ".0" appended when there is no decimal point: 16000.0, 0.5, -0.0.
std::string display_f64(double value);

std::string write_pretty(const nlohmann::json& value);
std::string write_pretty(const nlohmann::ordered_json& value);
std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);

// Appends `text` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view text);

}  // namespace qvx::json
