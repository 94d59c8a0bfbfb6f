#pragma once
// One entry of the prompt library (and of the older prompt_library.json).
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"
#include "domain/enum_names.hpp"

namespace qvx::domain {

enum class PromptLibraryCategory { Quick, Action, Connection, User };

template <>
struct EnumNames<PromptLibraryCategory> {
    static constexpr std::array<std::string_view, 4> names{"quick", "action", "connection", "user"};
};

struct PromptLibraryEntry {
    std::string id;
    PromptLibraryCategory category = PromptLibraryCategory::User;  // required when read
    std::string label;
    std::string prompt_text;
    bool is_default = false;
    // Source-specific details; a generic value, so its members come out sorted by name.
    nlohmann::json metadata;
    bool operator==(const PromptLibraryEntry&) const = default;
};

// The `entries` argument of update_prompt_library (a generic JSON value).
Result<std::vector<PromptLibraryEntry>> prompt_library_entries_from_value(const nlohmann::ordered_json& value);

// All six members in declaration order.
nlohmann::ordered_json prompt_library_entry_to_json(const PromptLibraryEntry& entry);
nlohmann::ordered_json prompt_library_to_json(const std::vector<PromptLibraryEntry>& entries);

}  // namespace qvx::domain

namespace qvx::json {

template <>
struct Codec<domain::PromptLibraryEntry> {
    static Result<void> read(const Reader& r, const Node& n, domain::PromptLibraryEntry& out);
};

}  // namespace qvx::json
