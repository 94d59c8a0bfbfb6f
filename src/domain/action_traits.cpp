/*
 * Answers yes-or-no questions from an action's own data and removes chain links from a list.
 */
#include "domain/action_traits.hpp"

#include <algorithm>

namespace qvx::domain {

bool is_audio_input_action(const ActionDefinition& action) {
    if (action.mode != ActionMode::AudioGeneration) return false;
    // Missing settings count as audio input, whereas default settings do not, since their type is
    // TextToSpeech.
    if (!action.audio_gen_config) return true;
    auto type = action.audio_gen_config->generation_type;
    return type == AudioGenerationType::VoiceChanger || type == AudioGenerationType::AudioIsolation;
}

bool action_needs_stt(const ActionDefinition& action) {
    return std::any_of(action.capability_requirements.begin(), action.capability_requirements.end(),
                       [](const CapabilityRequirement& r) { return r.capability == Capability::Stt; });
}

bool action_needs_audio(const ActionDefinition& action) { return is_audio_input_action(action) || action_needs_stt(action); }

// `id` must not view a chained_action_id in this list, because reset() would destroy that text
// while it is still being compared.
std::size_t clear_chain_links_to(std::vector<ActionDefinition>& actions, std::string_view id) {
    std::size_t cleared = 0;
    for (auto& a : actions) {
        if (a.chained_action_id && *a.chained_action_id == id) {
            a.chained_action_id.reset();
            ++cleared;
        }
    }
    return cleared;
}

}  // namespace qvx::domain
