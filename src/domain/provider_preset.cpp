/*
 * Picks one recommended model for a preset, giving none when it has no recommendations or all are
 * unset.
 */
#include "domain/provider_preset.hpp"

namespace qvx::domain {

std::optional<std::string> preset_recommended_model(const ProviderPreset& preset) {
    if (!preset.recommended_models) return std::nullopt;
    const auto& r = *preset.recommended_models;
    if (r.llm) return r.llm;
    if (r.stt) return r.stt;
    return r.audio;
}

}  // namespace qvx::domain
