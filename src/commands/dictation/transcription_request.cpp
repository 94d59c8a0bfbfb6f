/*
 * Settles what a transcription runs with before any audio is sent. One function builds the request
 * from a catalog action or from the built-in dictation, another picks the speech-to-text options
 * for the same trigger, and a third turns those options into retry settings. The settings and
 * catalog are read under their locks, and a failed lock comes back as an error, not as a default
 * request.
 */
#include "commands/dictation/transcription_request.hpp"

#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::dictation {

using infrastructure::locale::translate_key;

TranscriptionRequest make_stt_paste_request(std::optional<std::string> stt_connection_id) {
    TranscriptionRequest r;
    r.request_id = kSttPasteRequestId;
    r.label = translate_key("builtin.paste_audio_microphone_to_text");
    r.stt_connection_id = std::move(stt_connection_id);
    return r;
}

Result<TranscriptionRequest> resolve_transcription_request(const state::AppState& state,
                                                           const std::optional<std::string>& action_id,
                                                           const std::optional<std::string>& stt_connection_id,
                                                           bool is_promptbar) {
    // Without an action id the built-in request is used. For the prompt bar, a connection passed
    // by the caller wins over the one in the settings, and the request id is replaced so that the
    // run counts as a quick prompt.
    if (!action_id) {
        if (!is_promptbar) return make_stt_paste_request(stt_connection_id);
        auto guard = state.settings->lock();
        if (!guard) return fail(guard.error());
        TranscriptionRequest r =
            make_stt_paste_request(stt_connection_id ? stt_connection_id : (*guard)->promptbar_stt_connection_id);
        r.request_id = std::string(application::action_orchestrator::kQuickPromptTriggerId);
        return r;
    }
    auto guard = state.action_catalog->lock();
    if (!guard) return fail(translate_key("error.catalog_lock") + ": " + guard.error());
    for (const auto& a : (*guard)->actions) {
        if (a.id != *action_id) continue;
        TranscriptionRequest r;
        r.action = a;
        r.request_id = a.id;
        r.label = a.name;
        r.stt_connection_id = a.stt_connection_id;
        // An action without its own speech-to-text configuration leaves the language list unset,
        // which differs from an empty list.
        if (a.stt_config) r.stt_languages = a.stt_config->stt_languages;
        r.overlay_duration_secs = a.overlay_duration_secs;
        r.overlay_timer_style = a.overlay_timer_style;
        r.auto_enter = a.auto_enter;
        r.overlay_mode = a.overlay_mode;
        r.overlay_display_type = a.overlay_display_type;
        r.overlay_position = a.overlay_position;
        return r;
    }
    // An id that matches no catalog entry is not an error: the run becomes the built-in dictation
    // with no connection id.
    return make_stt_paste_request(std::nullopt);
}

Result<application::action_orchestrator::SttRunOptions> resolve_run_capture_options(
    const state::AppState& state, const std::optional<domain::ActionDefinition>& action, bool is_promptbar) {
    auto guard = state.settings->lock();
    if (!guard) return fail(guard.error());
    // An action takes precedence over the prompt bar, so the trigger id is passed only when there
    // is no action and the prompt bar started the run.
    const std::string_view trigger = action ? std::string_view{}
                                     : is_promptbar ? application::action_orchestrator::kQuickPromptTriggerId
                                                    : std::string_view{};
    return application::action_orchestrator::build_stt_run_options(**guard, true, action ? &*action : nullptr, trigger);
}

application::speech::SttRetrySettings stt_retry_settings_of(const application::action_orchestrator::SttRunOptions& o) {
    application::speech::SttRetrySettings r;
    // An empty model name means no fallback, so the field keeps its default.
    if (!o.fallback_model.empty()) r.stt_fallback_model = o.fallback_model;
    r.stt_fallback_retry_count = o.fallback_retry_count;
    r.stt_retry_count = o.retry_count;
    r.stt_unwrap_json = o.unwrap_json;
    r.stt_filter_cjk_hallucinations = o.filter_cjk_hallucinations;
    return r;
}

std::optional<std::string> non_empty_string(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace qvx::commands::dictation
