#pragma once
// The per-action speech-to-text options (an action's stt_config member) and the
// language entries they list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/reader.hpp"
#include "domain/stt_language.hpp"

namespace qvx::domain {

struct SttConfig {
    std::vector<SttLanguage> stt_languages = default_stt_languages();
    std::string selected_input_language;
    std::string stt_output_language;
    std::optional<std::string> preferred_microphone_id;
    std::optional<std::uint32_t> sample_rate;
    std::optional<bool> noise_suppression;
    std::optional<bool> auto_gain_control;
    std::optional<std::uint32_t> stt_retry_count;
    std::optional<bool> stt_unwrap_json;
    std::optional<std::string> stt_fallback_model;
    std::optional<std::uint32_t> stt_fallback_retry_count;
    bool operator==(const SttConfig&) const = default;
};

// null gives none; an object or array gives the record (absent fields take their
// defaults); anything else fails "expected struct SttConfig". Text or value form by `r`.
Result<std::optional<SttConfig>> read_optional_stt_config(const json::Reader& r, const json::Node& value);

// The record's members in declaration order; optional members only when present.
nlohmann::ordered_json stt_config_to_json(const SttConfig& config);
// [{"code":…,"name":…}, …]
nlohmann::ordered_json stt_language_list_to_json(const std::vector<SttLanguage>& languages);

}  // namespace qvx::domain

namespace qvx::json {

template <>
struct Codec<domain::SttLanguage> {
    static Result<void> read(const Reader& r, const Node& n, domain::SttLanguage& out);
};
template <>
struct Codec<domain::SttConfig> {
    static Result<void> read(const Reader& r, const Node& n, domain::SttConfig& out);
};

}  // namespace qvx::json
