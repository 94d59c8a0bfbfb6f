#pragma once
// The per-action speech-to-text record (an action's stt_config member). The record and
// its reader live with the action records; the settings read it by this name.
#include <optional>

#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "domain/stt_config.hpp"

namespace qvx::config {

using SttConfig = domain::SttConfig;

// null gives none; an object or array gives the record (absent fields take their
// defaults); anything else fails "expected struct SttConfig".
Result<std::optional<SttConfig>> audio_config_from_json_value(const json::Reader& r, const json::Node& value);

}  // namespace qvx::config
