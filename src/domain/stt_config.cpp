/*
 * Converts speech-to-text options between JSON and SttConfig. Reading is driven by the field
 * tables, which pair each JSON name with a member; the Codec functions at the end hand those
 * tables to read_struct. Writing is spelled out by hand in stt_config_to_json, so the tables and
 * the writer must be kept in step when a member is added or renamed.
 */
#include "domain/stt_config.hpp"
#include "domain/optional_field.hpp"

#include <nlohmann/json.hpp>

namespace qvx::domain {

namespace {

// Both members are required: a language entry without a code or a name is an error, not a blank
// entry.
constexpr std::array<json::Field<SttLanguage>, 2> kSttLanguageFields{
    json::field<&SttLanguage::code>("code", json::kRequired),
    json::field<&SttLanguage::name>("name", json::kRequired),
};

using SC = SttConfig;
// No field is marked required, so an empty object is accepted and leaves stt_languages at the
// built-in list from the member initializer.
constexpr std::array<json::Field<SC>, 11> kSttConfigFields{
    json::field<&SC::stt_languages>("stt_languages"),
    json::field<&SC::selected_input_language>("selected_input_language"),
    json::field<&SC::stt_output_language>("stt_output_language"),
    json::field<&SC::preferred_microphone_id>("preferred_microphone_id"),
    json::field<&SC::sample_rate>("sample_rate"),
    json::field<&SC::noise_suppression>("noise_suppression"),
    json::field<&SC::auto_gain_control>("auto_gain_control"),
    json::field<&SC::stt_retry_count>("stt_retry_count"),
    json::field<&SC::stt_unwrap_json>("stt_unwrap_json"),
    json::field<&SC::stt_fallback_model>("stt_fallback_model"),
    json::field<&SC::stt_fallback_retry_count>("stt_fallback_retry_count"),
};

}  // namespace

Result<std::optional<SttConfig>> read_optional_stt_config(const json::Reader& r, const json::Node& value) {
    std::optional<SttConfig> out;
    if (auto res = json::read_into(r, value, out); !res) return fail(std::move(res.error()));
    return out;
}

nlohmann::ordered_json stt_language_list_to_json(const std::vector<SttLanguage>& languages) {
    // Created as an array up front, because a default-constructed JSON value is null and an empty
    // list would otherwise be written as null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& l : languages) {
        nlohmann::ordered_json entry;
        entry["code"] = l.code;
        entry["name"] = l.name;
        list.push_back(std::move(entry));
    }
    return list;
}

nlohmann::ordered_json stt_config_to_json(const SttConfig& c) {
    nlohmann::ordered_json j;
    j["stt_languages"] = stt_language_list_to_json(c.stt_languages);
    // The two language strings are written even when empty; the fields from
    // preferred_microphone_id on go through put_optional instead.
    j["selected_input_language"] = c.selected_input_language;
    j["stt_output_language"] = c.stt_output_language;
    put_optional(j, "preferred_microphone_id", c.preferred_microphone_id);
    put_optional(j, "sample_rate", c.sample_rate);
    put_optional(j, "noise_suppression", c.noise_suppression);
    put_optional(j, "auto_gain_control", c.auto_gain_control);
    put_optional(j, "stt_retry_count", c.stt_retry_count);
    put_optional(j, "stt_unwrap_json", c.stt_unwrap_json);
    put_optional(j, "stt_fallback_model", c.stt_fallback_model);
    put_optional(j, "stt_fallback_retry_count", c.stt_fallback_retry_count);
    return j;
}

}  // namespace qvx::domain

namespace qvx::json {

Result<void> Codec<domain::SttLanguage>::read(const Reader& r, const Node& n, domain::SttLanguage& out) {
    // Filled in a local first, so a failed read leaves the caller's object unchanged.
    domain::SttLanguage fresh;
    if (auto res = read_struct(r, n, "SttLanguage", std::span<const Field<domain::SttLanguage>>(domain::kSttLanguageFields), fresh); !res) return res;
    out = std::move(fresh);
    return ok();
}

Result<void> Codec<domain::SttConfig>::read(const Reader& r, const Node& n, domain::SttConfig& out) {
    // A fresh record also means absent fields take the defaults of SttConfig, not whatever the
    // caller's object held before.
    domain::SttConfig fresh;
    if (auto res = read_struct(r, n, "SttConfig", std::span<const Field<domain::SttConfig>>(domain::kSttConfigFields), fresh); !res) return res;
    out = std::move(fresh);
    return ok();
}

}  // namespace qvx::json
