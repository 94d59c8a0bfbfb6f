/*
 * Reads prompt library entries from a generic JSON value and writes them back. Reading turns the
 * value into the reader's node tree, from which the entry codec at the end fills each entry by its
 * field table. Writing goes member by member, so a new member has to be added both to the writer
 * and to the table.
 */
#include "domain/prompt_library_entry.hpp"

#include "core/json/node.hpp"
#include "domain/enum_codec.hpp"

namespace qvx::domain {

Result<std::vector<PromptLibraryEntry>> prompt_library_entries_from_value(const nlohmann::ordered_json& value) {
    std::vector<PromptLibraryEntry> out;
    if (auto res = json::read_into(json::Reader(), json::from_nlohmann(value), out); !res)
        return fail(std::move(res.error()));
    return out;
}

nlohmann::ordered_json prompt_library_entry_to_json(const PromptLibraryEntry& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["category"] = enum_text(e.category);
    j["label"] = e.label;
    j["prompt_text"] = e.prompt_text;
    j["is_default"] = e.is_default;
    // Metadata is the sorted JSON type and the result the ordered one, so it is converted through
    // text; its keys keep their sorted order.
    j["metadata"] = nlohmann::ordered_json::parse(e.metadata.dump());
    return j;
}

nlohmann::ordered_json prompt_library_to_json(const std::vector<PromptLibraryEntry>& entries) {
    // Starting from an explicit array makes an empty library come out as [] instead of null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries) list.push_back(prompt_library_entry_to_json(e));
    return list;
}

}  // namespace qvx::domain

namespace qvx::json {

using domain::PromptLibraryEntry;

namespace {

// Takes metadata of whatever JSON shape, without checking it against a structure.
Result<nlohmann::json> read_any(const Reader&, const Node& n) { return to_nlohmann(n); }

constexpr std::array<Field<PromptLibraryEntry>, 6> kEntryFields{
    field<&PromptLibraryEntry::id>("id", kRequired),
    field<&PromptLibraryEntry::category>("category", kRequired),
    field<&PromptLibraryEntry::label>("label", kRequired),
    field<&PromptLibraryEntry::prompt_text>("prompt_text", kRequired),
    field<&PromptLibraryEntry::is_default>("is_default"),
    field_with<&PromptLibraryEntry::metadata, &read_any>("metadata")};

}  // namespace

// Fills a local entry first, so `out` keeps its old content when reading fails.
Result<void> Codec<PromptLibraryEntry>::read(const Reader& r, const Node& n, PromptLibraryEntry& out) {
    PromptLibraryEntry value;
    if (auto res = read_struct(r, n, "PromptLibraryEntry", std::span<const Field<PromptLibraryEntry>>(kEntryFields), value); !res) return res;
    out = std::move(value);
    return ok();
}

}  // namespace qvx::json
