/*
 * Collects small stateless rules for capabilities, for placing child connections in order, and for
 * reading model lists from JSON. The functions work only on their arguments and report unsuitable
 * input as none, false or a shorter list, not as an error. The JSON readers check a value's type
 * before converting it, because nlohmann's get throws on a mismatch.
 */
#include "application/connections/shared_helpers.hpp"

#include <algorithm>

#include "application/connections/connection_routing.hpp"

namespace qvx::application::connections {

std::optional<domain::Capability> capability_from_str(std::string_view text) { return capability_from_name(text); }

// "vision" is a capability name too, but it has no flag here and so gives false, like unknown
// text.
bool capability_flag(std::string_view capability, const domain::ActionDefinition& action) {
    if (capability == "llm") return action.auto_enable_on_first_llm;
    if (capability == "stt") return action.auto_enable_on_first_stt;
    if (capability == "tts") return action.auto_enable_on_first_tts;
    if (capability == "sts") return action.auto_enable_on_first_sts;
    return false;
}

bool connection_matches_slot(const domain::ConnectionDefinition& connection, std::string_view parent_id,
                             const std::set<std::string>& placed, const std::vector<std::string>& queued) {
    // A connection without a parent never matches, not even for an empty parent_id.
    if (!connection.parent_id || *connection.parent_id != parent_id) return false;
    if (placed.count(connection.connection_id)) return false;
    return std::find(queued.begin(), queued.end(), connection.connection_id) == queued.end();
}

bool map_contains_name(const std::string& id, const std::map<std::string, domain::ConnectionDefinition>& by_id,
                       std::string_view parent_id, const std::set<std::string>& placed) {
    // Applies the same parent rule as connection_matches_slot, but starts from an id that may be
    // unknown and does not consider queued entries.
    auto it = by_id.find(id);
    if (it == by_id.end()) return false;
    if (!it->second.parent_id || *it->second.parent_id != parent_id) return false;
    return placed.count(id) == 0;
}

std::optional<std::string> json_model_id(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        auto it = value.find("model_id");
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::vector<std::string> collect_model_ids(const std::vector<nlohmann::json>& values) {
    std::vector<std::string> ids;
    // Order and duplicates are kept and unreadable entries dropped: "a", {"model_id":"b"} and 3
    // give "a" and "b".
    for (const auto& v : values)
        if (auto id = json_model_id(v)) ids.push_back(std::move(*id));
    return ids;
}

std::optional<std::string> json_string_value(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> json_id_field(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("id");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> filter_models_by_generation_method(const nlohmann::json& entries) {
    std::vector<std::string> names;
    if (!entries.is_array()) return names;
    // An entry lacking a usable method list or name is skipped alone, so one malformed entry does
    // not cost the rest of the list.
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        auto methods = e.find("supportedGenerationMethods");
        if (methods == e.end() || !methods->is_array()) continue;
        if (std::find(methods->begin(), methods->end(), nlohmann::json("generateContent")) == methods->end()) continue;
        auto name = e.find("name");
        if (name == e.end() || !name->is_string()) continue;
        std::string text = name->get<std::string>();
        // rfind with position 0 matches only at the start, and 7 is the length of "models/".
        // "models/abc" becomes "abc", while "x/models/abc" stays whole.
        if (text.rfind("models/", 0) == 0) text.erase(0, 7);
        names.push_back(std::move(text));
    }
    return names;
}

std::optional<std::string> path_file_name(const std::filesystem::path& path) {
    // A path ending in a separator, such as "dir/", has no file name and gives none.
    if (!path.has_filename()) return std::nullopt;
    return path.filename().string();
}

}  // namespace qvx::application::connections
