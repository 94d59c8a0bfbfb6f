#pragma once
// The two document forms of the settings record.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/settings_schema.hpp"
#include "core/result.hpp"

namespace qvx::config {

// Value form: a JSON object whose members are sorted by name at every level
// (includes curated_stt_languages; save_settings removes it).
Result<nlohmann::json> settings_to_json_value(const SettingsSchema& settings);

// Reply form: members in record order.
nlohmann::ordered_json settings_to_ordered_json(const SettingsSchema& settings);
// The reply form as compact JSON text.
std::string settings_to_reply_text(const SettingsSchema& settings);

}  // namespace qvx::config
