/*
 * Turns the text of a prompt library into a generic JSON value and picks members out of it, where
 * a missing member, a wrong type or a non-object gives an empty or false result instead of an
 * exception.
 */
#include "infrastructure/catalogs/legacy_prompt_library.hpp"

#include "core/json/node.hpp"

namespace qvx::infrastructure::catalogs {

bool path_metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    // status follows symbolic links, so a link whose target is gone counts as unreadable.
    auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

Result<nlohmann::json> parse_legacy_prompt_library(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    return json::to_nlohmann(json::to_value_form(std::move(doc->root)));
}

std::string legacy_text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    // The type test must come first, since get throws on a value of another type.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool legacy_bool_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool legacy_entry_has_category(const nlohmann::json& entry, std::string_view category) {
    if (!entry.is_object()) return false;
    auto it = entry.find("category");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == category;
}

}  // namespace qvx::infrastructure::catalogs
