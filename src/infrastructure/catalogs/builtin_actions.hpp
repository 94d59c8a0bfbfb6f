#pragma once
// The thirty built-in actions the catalog is seeded with.
#include <optional>
#include <string>
#include <vector>

#include "domain/action_definition.hpp"

namespace qvx::infrastructure::catalogs {

// A fresh list of the built-ins in production order (not sequence order), all stamped
// with one current instant. Names and descriptions are the English table's texts.
// `desktop_folder` becomes save_to_file's folder_path (absent when unknown).
std::vector<domain::ActionDefinition> default_action_set(const std::optional<std::string>& desktop_folder);

// Whether the id is one of the built-ins.
bool is_builtin_action_id(std::string_view id);

}  // namespace qvx::infrastructure::catalogs
