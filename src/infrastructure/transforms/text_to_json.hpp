#pragma once
// Structured text made into pretty JSON (two-space indent, members sorted by name):
// JSON as it is, XML through a generic binding, INI sections, CSV/TSV rows, else the
// lines as an array of strings.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace qvx::infrastructure::transforms {

// The JSON text, or a failure detail (only a writer failure fails).
Result<std::string> text_to_json(std::string_view text);

// An object whose only member is "$text" becomes that member's value, all the way down.
nlohmann::json clean_xml_json(const nlohmann::json& value);

// The fields of one delimited line; double quotes group, "" inside quotes is one quote;
// every field trimmed.
std::vector<std::string> split_delimited_row(std::string_view line, char delimiter);

}  // namespace qvx::infrastructure::transforms
