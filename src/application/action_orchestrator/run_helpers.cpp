/*
 * Small decisions and lookups around an action run: whether other work blocks it, whether its
 * chain reaches an AI step, which connection and speech-to-text options apply, and what format
 * audio bytes have. The functions keep no state of their own. Those that read shared stores lock
 * them for the call and, when the lock cannot be had, return an empty or default answer instead of
 * an error.
 */
#include "application/action_orchestrator/run_helpers.hpp"

#include <set>

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::action_orchestrator {

using infrastructure::locale::translate_key;

// Dictation is tested before the AI run. An armed cancel hotkey is the sign of running work: with
// dictation as the target but neither cancel armed, the answer is Nothing. An unknown state also
// counts as Nothing, so it does not block the run.
RunningWork running_hotkey_work_state(const std::optional<HotkeyRunState>& state, bool is_ai_run) {
    if (!is_ai_run || !state) return RunningWork::Nothing;
    if (state->cancel_target_is_dictation && (state->recording_cancel_armed || state->processing_cancel_armed))
        return RunningWork::Dictation;
    if (is_ai_run_active(state)) return RunningWork::AiRun;
    return RunningWork::Nothing;
}

bool is_ai_run_active(const std::optional<HotkeyRunState>& state) {
    return state && state->processing_cancel_armed && !state->cancel_target_is_dictation;
}

std::optional<RunRefusal> refuse_ai_run_during_dictation(const std::optional<HotkeyRunState>& state, bool is_ai_run) {
    const RunningWork work = running_hotkey_work_state(state, is_ai_run);
    if (work == RunningWork::Nothing) return std::nullopt;
    const bool dictation = work == RunningWork::Dictation;
    log::info("[cmd] AI run refused: a hotkey dictation (={}) or another AI run (={}) is still running", dictation,
              !dictation);
    return RunRefusal{translate_key(dictation ? "error.action_during_dictation" : "error.dictation_during_action"),
                      ActionNoticeKind::DictationRunning};
}

// Walks the followers, not the action itself, and answers true at the first enabled AI or audio
// generation step that can be reached. The catalog stays locked for the whole walk because find
// returns pointers into its list.
bool chain_has_ai_step(const domain::ActionDefinition& action, Guarded<infrastructure::catalogs::ActionCatalogStore>& catalog) {
    auto guard = catalog.lock();
    if (!guard) return false;
    const auto& actions = (*guard)->actions;
    auto find = [&](const std::string& id) -> const domain::ActionDefinition* {
        for (const auto& a : actions)
            if (a.id == id) return &a;
        return nullptr;
    };
    // Seeded with the starting action, so a chain that loops back to it, or to any earlier
    // follower, ends the walk instead of running forever.
    std::set<std::string> visited{action.id};
    std::optional<std::string> next = action.chained_action_id;
    int counted = 0;
    while (next) {
        const domain::ActionDefinition* follower = find(*next);
        if (!follower || !visited.insert(follower->id).second) return false;
        next = follower->chained_action_id;
        // Disabled followers are passed through: their own successor is still looked at, and they
        // do not use up the limit of 20.
        if (!follower->enabled) continue;
        // After 20 enabled followers without a result, the 21st is not considered, even if it is
        // an AI step.
        if (counted == 20) return false;  // a chain runs at most 20 followers
        using domain::ActionMode;
        using domain::AudioGenerationType;
        // A missing audio config is treated as needing audio input, like the voice changer and
        // isolation.
        const bool audio_input =
            follower->mode == ActionMode::AudioGeneration &&
            (!follower->audio_gen_config ||
             follower->audio_gen_config->generation_type == AudioGenerationType::VoiceChanger ||
             follower->audio_gen_config->generation_type == AudioGenerationType::AudioIsolation);
        bool needs_stt = false;
        for (const auto& r : follower->capability_requirements)
            needs_stt = needs_stt || r.capability == domain::Capability::Stt;
        // A follower that needs audio or speech-to-text ends the search with false, so AI steps
        // behind it do not count. This test must come before the mode test, since a voice changer
        // also has the AudioGeneration mode.
        if (audio_input || needs_stt) return false;
        if (follower->mode == ActionMode::AiTransform || follower->mode == ActionMode::AudioGeneration) return true;
        ++counted;
    }
    return false;
}

std::optional<std::string> connection_id_or_default(Guarded<config::SettingsSchema>& settings,
                                                    const std::optional<std::string>& connection_id) {
    auto guard = settings.lock();
    if (!guard) return std::nullopt;
    // Only presence is tested: a given but empty id wins over the default, and describe_connection
    // then treats it as no connection.
    return connection_id ? connection_id : (*guard)->routing_defaults.default_stt_connection_id;
}

ConnectionDisplay describe_connection(Guarded<domain::ConnectionCatalog>& catalog, providers::ProviderRegistrySlot& registry,
                                      const std::optional<std::string>& connection_id) {
    ConnectionDisplay display;
    if (!connection_id || connection_id->empty()) return display;
    auto guard = catalog.lock();
    if (!guard) return display;
    for (const auto& c : (*guard)->connections) {
        if (c.connection_id != *connection_id) continue;
        display.display_name = c.display_name;
        display.model_id = c.model_id;
        // Other code taking both locks must keep this order, or the two can deadlock. If the
        // registry cannot be locked or lacks the preset, name and model are still returned and
        // is_local keeps its default.
        if (auto reg = providers::lock_provider_registry(registry)) {  // catalog first, then the registry
            if (const auto* preset = (*reg)->find_provider_preset(c.provider_id)) display.is_local = preset->is_local;
        }
        break;
    }
    return display;
}

bool is_language_code(std::string_view text) {
    if (text.size() < 2 || text.size() > 3) return false;
    for (char c : text)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// Layers the options: the global audio settings first, then the overrides of the action or,
// without an action, of the chat or quick prompt trigger. An action without an stt_config keeps
// the global values, and trigger_id is not consulted.
SttRunOptions build_stt_run_options(const config::SettingsSchema& settings, bool omit_output_language,
                                    const domain::ActionDefinition* action, std::string_view trigger_id) {
    const auto& audio = settings.audio;
    SttRunOptions options;
    options.retry_count = audio.stt_retry_count;
    options.unwrap_json = audio.stt_unwrap_json;
    options.fallback_model = audio.stt_fallback_model.value_or("");
    options.fallback_retry_count = audio.stt_fallback_retry_count;
    options.filter_cjk_hallucinations = audio.stt_filter_cjk_hallucinations;
    options.background_transcription = audio.stt_background_transcription;
    // Overrides only what is set. A fallback model that is set but empty still replaces the global
    // one.
    auto apply = [&](const std::optional<std::uint32_t>& retry, const std::optional<bool>& unwrap,
                     const std::optional<std::string>& fallback, const std::optional<std::uint32_t>& fallback_retry) {
        if (retry) options.retry_count = *retry;
        if (unwrap) options.unwrap_json = *unwrap;
        if (fallback) options.fallback_model = *fallback;
        if (fallback_retry) options.fallback_retry_count = fallback_retry;
    };
    if (action) {
        if (const auto& stt = action->stt_config) {
            apply(stt->stt_retry_count, stt->stt_unwrap_json, stt->stt_fallback_model, stt->stt_fallback_retry_count);
            if (stt->selected_input_language != "all") options.input_language = stt->selected_input_language;
            // Input "de" with output "de" leaves the output language unset, while "all" with "en"
            // sets it to "en".
            if (!omit_output_language && !stt->stt_output_language.empty() &&
                stt->stt_output_language != stt->selected_input_language)
                options.output_language = stt->stt_output_language;
        }
    } else if (trigger_id == kChatSttTriggerId) {
        apply(settings.chat_stt_retry_count, settings.chat_stt_unwrap_json, settings.chat_stt_fallback_model,
              settings.chat_stt_fallback_retry_count);
    } else if (trigger_id == kQuickPromptTriggerId) {
        apply(settings.promptbar_stt_retry_count, settings.promptbar_stt_unwrap_json,
              settings.promptbar_stt_fallback_model, settings.promptbar_stt_fallback_retry_count);
    }
    return options;
}

// Goes by the leading signature bytes, with a length check before each read so short or empty
// input is safe to pass; whatever matches nothing is reported as "wav".
std::string detect_audio_format(std::string_view b) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return "wav";
    if (b.size() >= 3 && b.substr(0, 3) == "ID3") return "mp3";
    // An MP3 frame without an ID3 tag: eleven sync bits, then non-zero layer bits. FF FB passes
    // (FB & 06 = 02), whereas FF F1, an AAC ADTS header, gives 0 and is not taken for MP3.
    if (b.size() >= 2 && at(0) == 0xFF && at(1) >= 0xE0 && (at(1) & 0x06) != 0) return "mp3";
    if (b.size() >= 4 && b.substr(0, 4) == "OggS") return "ogg";
    if (b.size() >= 4 && b.substr(0, 4) == "fLaC") return "flac";
    // MP4 containers start with a four-byte box size, so the marker sits at offset 4.
    if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return "m4a";
    if (b.size() >= 4 && at(0) == 0x1A && at(1) == 0x45 && at(2) == 0xDF && at(3) == 0xA3) return "webm";
    return "wav";
}

// Success passes through unchanged; a failure gets the translated text in front of the decoder's
// own message.
Result<std::string> map_base64_decode_error(const Result<std::string>& decoded) {
    if (decoded) return *decoded;
    return fail(translate_key("error.base64_decode") + ": " + decoded.error());
}

// Copies the first n entries in the store's own order, so the result stays valid after the lock is
// released. Fewer come back when the history is shorter, and none when n is 0.
std::vector<domain::HistoryEntry> recent_history_entries(infrastructure::catalogs::HistorySlot& history, std::size_t n) {
    std::vector<domain::HistoryEntry> out;
    auto guard = history.lock();
    if (!guard) return out;
    for (const auto& entry : (*guard)->entries()) {
        if (out.size() >= n) break;
        out.push_back(entry);
    }
    return out;
}

}  // namespace qvx::application::action_orchestrator
