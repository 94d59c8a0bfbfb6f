#pragma once
// Quick prompts: short named instructions for one kind of input, with what the
// primary and secondary click do, and the root record of quick_prompts.json.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/reader.hpp"
#include "domain/enum_names.hpp"

namespace qvx::domain {

enum class QuickPromptContentType { Image, TextLanguage, TextGeneral, Audio };
enum class QuickPromptAction { Fill, ExecuteCopy, ExecutePaste };

template <>
struct EnumNames<QuickPromptContentType> {
    static constexpr std::array<std::string_view, 4> names{"image", "text_language", "text_general", "audio"};
};
template <>
struct EnumNames<QuickPromptAction> {
    static constexpr std::array<std::string_view, 3> names{"fill", "execute_copy", "execute_paste"};
};

struct QuickPromptDefinition {
    std::string id;
    std::string label;
    std::string description;
    std::string prompt_text;
    bool is_default = false;
    bool enabled = false;
    QuickPromptContentType for_content_type = QuickPromptContentType::Image;
    QuickPromptAction left_action = QuickPromptAction::Fill;
    QuickPromptAction right_action = QuickPromptAction::ExecuteCopy;
    bool operator==(const QuickPromptDefinition&) const = default;
};

struct QuickPromptCatalog {
    std::int32_t catalog_version = 1;
    std::vector<QuickPromptDefinition> prompts;
    std::vector<std::string> deleted_default_ids;
    bool operator==(const QuickPromptCatalog&) const = default;
};

// The whole text of quick_prompts.json (object or array form; only white space may follow).
Result<QuickPromptCatalog> read_quick_prompt_catalog(std::string_view text);
// The `prompts` argument of update_quick_prompts (a generic JSON value).
Result<std::vector<QuickPromptDefinition>> quick_prompt_list_from_value(const nlohmann::ordered_json& value);

// All nine members in declaration order.
nlohmann::ordered_json quick_prompt_to_json(const QuickPromptDefinition& prompt);
nlohmann::ordered_json quick_prompt_list_to_json(const std::vector<QuickPromptDefinition>& prompts);
// catalog_version, prompts, deleted_default_ids.
nlohmann::ordered_json quick_prompt_catalog_to_json(const QuickPromptCatalog& catalog);

}  // namespace qvx::domain

namespace qvx::json {

template <>
struct Codec<domain::QuickPromptDefinition> {
    static Result<void> read(const Reader& r, const Node& n, domain::QuickPromptDefinition& out);
};
template <>
struct Codec<domain::QuickPromptCatalog> {
    static Result<void> read(const Reader& r, const Node& n, domain::QuickPromptCatalog& out);
};

}  // namespace qvx::json
