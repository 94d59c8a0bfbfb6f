/*
 * Settles which microphone, sample rate and voice processing a recording uses.
 * resolve_capture_options gathers optional overrides from the place the scope points to, an
 * action's own configuration or the prompt-bar or chat settings, and fills each gap from the
 * global audio settings. Each value falls back on its own, so an action may set only its rate and
 * take the rest from the global settings.
 */
#include "infrastructure/audio/capture_options.hpp"

#include <algorithm>

#include "infrastructure/catalogs/action_catalog.hpp"

namespace qvx::infrastructure::audio {

// The match is exact and case-sensitive; other text gives no scope, and the caller decides what
// that means.
std::optional<RecordingScope> parse_recording_scope(std::string_view text) {
    if (text == "action") return RecordingScope::action;
    if (text == "promptbar") return RecordingScope::promptbar;
    if (text == "chat") return RecordingScope::chat;
    if (text == "global") return RecordingScope::global;
    return std::nullopt;
}

std::string_view recording_scope_name(RecordingScope scope) {
    switch (scope) {
        case RecordingScope::action: return "action";
        case RecordingScope::promptbar: return "promptbar";
        case RecordingScope::chat: return "chat";
        case RecordingScope::global: return "global";
    }
    // Reached only by a value outside the enum.
    return "global";
}

bool is_capture_rate(std::uint32_t rate) { return rate == 16000 || rate == 24000 || rate == 32000 || rate == 48000; }

Result<CaptureOptions> resolve_capture_options(Guarded<config::SettingsSchema>& settings,
                                               Guarded<catalogs::ActionCatalogStore>* actions,
                                               RecordingScope scope, const std::optional<std::string>& action_id) {
    std::optional<std::string> mic;
    std::optional<std::uint32_t> rate;
    std::optional<bool> ns, agc;
    // With no action id, no store, an unknown id or an action without stt_config the overrides
    // stay empty and the global settings apply. The values are copied out under the lock, and this
    // guard ends with the block, before the settings are locked, so the two locks are not held
    // together.
    if (scope == RecordingScope::action && action_id && actions) {
        auto guard = actions->lock();
        if (!guard) return fail(guard.error());
        const auto& list = (*guard)->actions;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.id == *action_id; });
        if (it != list.end() && it->stt_config) {
            mic = it->stt_config->preferred_microphone_id;
            rate = it->stt_config->sample_rate;
            ns = it->stt_config->noise_suppression;
            agc = it->stt_config->auto_gain_control;
        }
    }
    auto guard = settings.lock();
    if (!guard) return fail(guard.error());
    const config::SettingsSchema& s = **guard;
    if (scope == RecordingScope::promptbar) {
        mic = s.promptbar_preferred_microphone_id;
        rate = s.promptbar_sample_rate;
        ns = s.promptbar_noise_suppression;
        agc = s.promptbar_auto_gain_control;
    } else if (scope == RecordingScope::chat) {
        mic = s.chat_preferred_microphone_id;
        rate = s.chat_sample_rate;
        ns = s.chat_noise_suppression;
        agc = s.chat_auto_gain_control;
    }
    CaptureOptions options;
    // An override that is set but empty still wins over the global microphone and then leaves
    // device_id unset, which means the default input device.
    std::optional<std::string> device = mic ? mic : s.preferred_microphone_id;
    if (device && !device->empty()) options.device_id = device;
    // An unsupported rate is passed over, not rounded: an override of 44100 with a global 48000
    // gives 48000, and 16000 is used when neither is supported.
    if (rate && is_capture_rate(*rate))
        options.sample_rate = *rate;
    else if (is_capture_rate(s.audio.sample_rate))
        options.sample_rate = s.audio.sample_rate;
    else
        options.sample_rate = 16000;
    // An override of false counts as set, so it turns the processing off even when the global
    // setting is on.
    options.noise_suppression = ns.value_or(s.audio.noise_suppression);
    options.auto_gain_control = agc.value_or(s.audio.auto_gain_control);
    return options;
}

}  // namespace qvx::infrastructure::audio
