/*
 * Reads and writes the catalog of user prompts. JSON text and generic JSON values enter through
 * separate functions but meet in the same Codec, so both forms obey the same field tables. The
 * writers build ordered JSON by hand and must name the same members as those tables.
 */
#include "domain/user_prompt.hpp"

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"

namespace qvx::domain {

using json::Reader;

Result<UserPromptCatalog> read_user_prompt_catalog(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    UserPromptCatalog out;
    // The Reader is built over the parsed document here, whereas the generic value below is read
    // with a default Reader.
    if (auto res = json::read_into(Reader(*doc), doc->root, out); !res) return fail(std::move(res.error()));
    return out;
}

Result<UserPromptCatalog> user_prompt_catalog_from_value(const nlohmann::ordered_json& value) {
    UserPromptCatalog out;
    if (auto res = json::read_into(Reader(), json::from_nlohmann(value), out); !res)
        return fail(std::move(res.error()));
    return out;
}

nlohmann::ordered_json user_prompt_to_json(const UserPromptDefinition& p) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // members in the output.
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["label"] = p.label;
    j["prompt_text"] = p.prompt_text;
    j["is_default"] = p.is_default;
    return j;
}

nlohmann::ordered_json user_prompt_catalog_to_json(const UserPromptCatalog& catalog) {
    nlohmann::ordered_json root;
    root["catalog_version"] = catalog.catalog_version;
    // Set to an array before the loop so that an empty catalog writes [] and not null.
    root["prompts"] = nlohmann::ordered_json::array();
    for (const auto& p : catalog.prompts) root["prompts"].push_back(user_prompt_to_json(p));
    return root;
}

}  // namespace qvx::domain

namespace qvx::json {

using domain::UserPromptCatalog;
using domain::UserPromptDefinition;

namespace {

// A prompt must carry id, label and prompt_text; without is_default it counts as not default.
constexpr std::array<Field<UserPromptDefinition>, 4> kUserPromptFields{
    field<&UserPromptDefinition::id>("id", kRequired),
    field<&UserPromptDefinition::label>("label", kRequired),
    field<&UserPromptDefinition::prompt_text>("prompt_text", kRequired),
    field<&UserPromptDefinition::is_default>("is_default")};

// Both members may be absent: an empty object reads as version 1 with no prompts.
constexpr std::array<Field<UserPromptCatalog>, 2> kUserCatalogFields{
    field<&UserPromptCatalog::catalog_version>("catalog_version"),
    field<&UserPromptCatalog::prompts>("prompts")};

}  // namespace

Result<void> Codec<UserPromptDefinition>::read(const Reader& r, const Node& n, UserPromptDefinition& out) {
    // Read into a local and moved out at the end, so an error partway leaves the caller's prompt
    // as it was.
    UserPromptDefinition value;
    if (auto res = read_struct(r, n, "UserPromptDefinition", std::span<const Field<UserPromptDefinition>>(kUserPromptFields), value); !res) return res;
    out = std::move(value);
    return ok();
}

Result<void> Codec<UserPromptCatalog>::read(const Reader& r, const Node& n, UserPromptCatalog& out) {
    // One bad prompt fails the whole catalog, and out then keeps its former contents.
    UserPromptCatalog value;
    if (auto res = read_struct(r, n, "UserPromptCatalog", std::span<const Field<UserPromptCatalog>>(kUserCatalogFields), value); !res) return res;
    out = std::move(value);
    return ok();
}

}  // namespace qvx::json
