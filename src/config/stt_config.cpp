#include "config/stt_config.hpp"

#include "config/settings_read.hpp"

namespace qvx::config {

namespace {

using C = SttConfig;
constexpr std::array<json::Field<C>, 11> kSttConfigFields{
    json::field<&C::stt_languages>("stt_languages"),
    json::field<&C::selected_input_language>("selected_input_language"),
    json::field<&C::stt_output_language>("stt_output_language"),
    json::field<&C::preferred_microphone_id>("preferred_microphone_id"),
    json::field<&C::sample_rate>("sample_rate"),
    json::field<&C::noise_suppression>("noise_suppression"),
    json::field<&C::auto_gain_control>("auto_gain_control"),
    json::field<&C::stt_retry_count>("stt_retry_count"),
    json::field<&C::stt_unwrap_json>("stt_unwrap_json"),
    json::field<&C::stt_fallback_model>("stt_fallback_model"),
    json::field<&C::stt_fallback_retry_count>("stt_fallback_retry_count"),
};

}  // namespace

Result<std::optional<SttConfig>> audio_config_from_json_value(const json::Reader& r, const json::Node& value) {
    if (value.is_null()) return std::optional<SttConfig>();
    SttConfig out;
    if (auto res = json::read_struct(r, value, "SttConfig", std::span<const json::Field<C>>(kSttConfigFields), out);
        !res)
        return fail(std::move(res.error()));
    return std::optional<SttConfig>(std::move(out));
}

}  // namespace qvx::config
