/*
 * Hands the node straight to the domain reader and returns its result unchanged.
 */
#include "config/stt_config.hpp"

namespace qvx::config {

Result<std::optional<SttConfig>> audio_config_from_json_value(const json::Reader& r, const json::Node& value) {
    return domain::read_optional_stt_config(r, value);
}

}  // namespace qvx::config
