#pragma once
// The per-action speech-to-text record (an action's stt_config member).
#include <optional>
#include <string>
#include <vector>

#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "domain/stt_language.hpp"

namespace qvx::config {

struct SttConfig {
    std::vector<domain::SttLanguage> stt_languages = domain::default_stt_languages();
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
};

// null gives none; an object or array gives the record (absent fields take their
// defaults); anything else fails "expected struct SttConfig".
Result<std::optional<SttConfig>> audio_config_from_json_value(const json::Reader& r, const json::Node& value);

}  // namespace qvx::config
