#pragma once
// The layout of the locale files: members sorted by name in byte order, two spaces of
// indent per level, one member per line, no line break after the closing brace; strings
// escape only the quotation mark, the backslash and control characters (\n, \t, others as
// \u00xx), every other character is written as UTF-8.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qvx::infrastructure::locale {

std::string write_locale_json(const nlohmann::json& value);

}  // namespace qvx::infrastructure::locale
