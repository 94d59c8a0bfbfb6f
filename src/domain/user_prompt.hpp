#pragma once
// The user's own reusable prompts and the root record of user_prompts.json.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/reader.hpp"

namespace qvx::domain {

struct UserPromptDefinition {
    std::string id;
    std::string label;
    std::string prompt_text;
    bool is_default = false;
    bool operator==(const UserPromptDefinition&) const = default;
};

struct UserPromptCatalog {
    std::int32_t catalog_version = 1;
    std::vector<UserPromptDefinition> prompts;
    bool operator==(const UserPromptCatalog&) const = default;
};

// The whole text of user_prompts.json (object or array form; only white space may follow).
Result<UserPromptCatalog> read_user_prompt_catalog(std::string_view text);
// The catalog as a generic JSON value (data bundles).
Result<UserPromptCatalog> user_prompt_catalog_from_value(const nlohmann::ordered_json& value);

// The four members in declaration order.
nlohmann::ordered_json user_prompt_to_json(const UserPromptDefinition& prompt);
// catalog_version, prompts.
nlohmann::ordered_json user_prompt_catalog_to_json(const UserPromptCatalog& catalog);

}  // namespace qvx::domain

namespace qvx::json {

template <>
struct Codec<domain::UserPromptDefinition> {
    static Result<void> read(const Reader& r, const Node& n, domain::UserPromptDefinition& out);
};
template <>
struct Codec<domain::UserPromptCatalog> {
    static Result<void> read(const Reader& r, const Node& n, domain::UserPromptCatalog& out);
};

}  // namespace qvx::json
