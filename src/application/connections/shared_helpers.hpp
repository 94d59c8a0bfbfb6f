#pragma once
// Small rules several parts of the program share: capability names and flags,
// the slots of connection reordering, and the readers of model lists.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/action_definition.hpp"
#include "domain/capability.hpp"
#include "domain/connection_definition.hpp"

namespace qvx::application::connections {

// "stt", "llm", "vision", "tts", "sts" exactly; anything else (also another case) is none.
std::optional<domain::Capability> capability_from_str(std::string_view text);

// The action's auto-enable flag for the capability ("llm", "stt", "tts", "sts"); false otherwise.
bool capability_flag(std::string_view capability, const domain::ActionDefinition& action);

// A child of `parent_id` not yet placed (in neither `placed` nor `queued`).
bool connection_matches_slot(const domain::ConnectionDefinition& connection, std::string_view parent_id,
                             const std::set<std::string>& placed, const std::vector<std::string>& queued);
// `id` names a child of `parent_id` in `by_id` that is not in `placed`.
bool map_contains_name(const std::string& id, const std::map<std::string, domain::ConnectionDefinition>& by_id,
                       std::string_view parent_id, const std::set<std::string>& placed);

// Readers of model lists.
std::optional<std::string> json_model_id(const nlohmann::json& value);
std::vector<std::string> collect_model_ids(const std::vector<nlohmann::json>& values);
std::optional<std::string> json_string_value(const nlohmann::json& value);
std::optional<std::string> json_id_field(const nlohmann::json& value);
// The names of the entries that support "generateContent", without a leading "models/".
std::vector<std::string> filter_models_by_generation_method(const nlohmann::json& entries);

// The file name of a path as text; none when the path has none.
std::optional<std::string> path_file_name(const std::filesystem::path& path);

}  // namespace qvx::application::connections
