/*
 * Reads and writes quick prompts, both as a bare list and as a catalog with a version and the ids
 * of deleted defaults. A catalog is read from JSON text, a list from a JSON value that is already
 * parsed; both end in the codecs at the bottom, driven by the two field tables. The writers nest
 * the same way: catalog, list, single prompt. Member names stand in both a writer and a table, so
 * the two must be changed together.
 */
#include "domain/quick_prompt.hpp"

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "domain/enum_codec.hpp"

namespace qvx::domain {

using json::Reader;

// Fails with the parser's error on malformed JSON and with the reader's error when the content
// does not fit the catalog.
Result<QuickPromptCatalog> read_quick_prompt_catalog(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    QuickPromptCatalog out;
    // The reader and the root node both come from doc, which therefore has to live until the read
    // is over.
    if (auto res = json::read_into(Reader(*doc), doc->root, out); !res) return fail(std::move(res.error()));
    return out;
}

// There is no source text here, so the reader is made without a document and the value is first
// converted to a node. One failure rejects the whole list; no partial list is returned.
Result<std::vector<QuickPromptDefinition>> quick_prompt_list_from_value(const nlohmann::ordered_json& value) {
    std::vector<QuickPromptDefinition> out;
    if (auto res = json::read_into(Reader(), json::from_nlohmann(value), out); !res)
        return fail(std::move(res.error()));
    return out;
}

// Writes all nine members even when they hold defaults, in the order of these statements.
nlohmann::ordered_json quick_prompt_to_json(const QuickPromptDefinition& p) {
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["label"] = p.label;
    j["description"] = p.description;
    j["prompt_text"] = p.prompt_text;
    j["is_default"] = p.is_default;
    j["enabled"] = p.enabled;
    j["for_content_type"] = enum_text(p.for_content_type);
    j["left_action"] = enum_text(p.left_action);
    j["right_action"] = enum_text(p.right_action);
    return j;
}

nlohmann::ordered_json quick_prompt_list_to_json(const std::vector<QuickPromptDefinition>& prompts) {
    // An explicit array, because a default-made JSON value would turn an empty list into null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : prompts) list.push_back(quick_prompt_to_json(p));
    return list;
}

nlohmann::ordered_json quick_prompt_catalog_to_json(const QuickPromptCatalog& catalog) {
    nlohmann::ordered_json root;
    root["catalog_version"] = catalog.catalog_version;
    root["prompts"] = quick_prompt_list_to_json(catalog.prompts);
    root["deleted_default_ids"] = catalog.deleted_default_ids;
    return root;
}

}  // namespace qvx::domain

namespace qvx::json {

using domain::QuickPromptCatalog;
using domain::QuickPromptDefinition;

namespace {

// Only id, label and prompt_text are marked required; a prompt without the other six is still
// accepted.
constexpr std::array<Field<QuickPromptDefinition>, 9> kQuickPromptFields{
    field<&QuickPromptDefinition::id>("id", kRequired),
    field<&QuickPromptDefinition::label>("label", kRequired),
    field<&QuickPromptDefinition::description>("description"),
    field<&QuickPromptDefinition::prompt_text>("prompt_text", kRequired),
    field<&QuickPromptDefinition::is_default>("is_default"),
    field<&QuickPromptDefinition::enabled>("enabled"),
    field<&QuickPromptDefinition::for_content_type>("for_content_type"),
    field<&QuickPromptDefinition::left_action>("left_action"),
    field<&QuickPromptDefinition::right_action>("right_action")};

// Nothing is marked required here, so a catalog may lack its version, prompts or deleted ids.
constexpr std::array<Field<QuickPromptCatalog>, 3> kQuickCatalogFields{
    field<&QuickPromptCatalog::catalog_version>("catalog_version"),
    field<&QuickPromptCatalog::prompts>("prompts"),
    field<&QuickPromptCatalog::deleted_default_ids>("deleted_default_ids")};

}  // namespace

// Reads into a local prompt and moves it over only on success, so a failed read leaves `out`
// untouched.
Result<void> Codec<QuickPromptDefinition>::read(const Reader& r, const Node& n, QuickPromptDefinition& out) {
    QuickPromptDefinition value;
    if (auto res = read_struct(r, n, "QuickPromptDefinition", std::span<const Field<QuickPromptDefinition>>(kQuickPromptFields), value); !res) return res;
    out = std::move(value);
    return ok();
}

// Keeps the same rule for the whole catalog: an error returns before `out` is assigned.
Result<void> Codec<QuickPromptCatalog>::read(const Reader& r, const Node& n, QuickPromptCatalog& out) {
    QuickPromptCatalog value;
    if (auto res = read_struct(r, n, "QuickPromptCatalog", std::span<const Field<QuickPromptCatalog>>(kQuickCatalogFields), value); !res) return res;
    out = std::move(value);
    return ok();
}

}  // namespace qvx::json
