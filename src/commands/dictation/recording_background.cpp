/*
 * Starts transcription of a recording while it is still being made, and connects the recording
 * code to the background slot. The begin step works through request, run options, pipeline context
 * and speech-to-text target in that order, since later stages use results of earlier ones. It then
 * gathers facts about the run and leaves the decision to begin_background_session. The hooks
 * installed here let the recording sink feed samples into the session and cancel it by id.
 */
#include "commands/dictation/recording_background.hpp"

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/run_helpers.hpp"
#include "application/speech/background_stt_source.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "commands/dictation/recording_sink.hpp"
#include "commands/dictation/transcription_request.hpp"

namespace qvx::commands::dictation {

namespace pipeline = application::pipeline;
namespace speech = application::speech;

namespace {

// Translates between two enums so that the recording code needn't know the speech one. The return
// after the switch covers a value outside the enum.
speech::CancelReason pipeline_cancel_reason(BackgroundCancelReason reason) {
    switch (reason) {
        case BackgroundCancelReason::User: return speech::CancelReason::user;
        case BackgroundCancelReason::Replaced: return speech::CancelReason::replaced;
        case BackgroundCancelReason::Disposed: return speech::CancelReason::disposed;
    }
    return speech::CancelReason::disposed;
}

}  // namespace

std::optional<std::string> begin_recording_background(speech::BackgroundSlot& slot, const state::AppState& state,
                                                      const BackgroundBeginRequest& request) {
    // The prompt bar resolves its request and options differently, so the flag goes to both
    // resolvers.
    const bool promptbar = request.scope == "promptbar";
    auto resolved = resolve_transcription_request(state, request.action_id, std::nullopt, promptbar);
    if (!resolved) {
        speech::log_background_begin_unavailable("config");
        return std::nullopt;
    }
    auto options = resolve_run_capture_options(state, resolved->action, promptbar);
    if (!options) {
        speech::log_background_begin_unavailable("audio_settings");
        return std::nullopt;
    }
    // These four pointers are dereferenced further down, so they must be checked before anything
    // is built from them.
    if (!state.settings || !state.connection_catalog || !state.provider_registry || !state.api_call_counter) {
        speech::log_background_begin_unavailable("pipeline");
        return std::nullopt;
    }
    pipeline::PipelineContext context = pipeline::pipeline_context_from_state(state);

    // The same fields transcribe_audio gives the audio pipeline for this recording, so the
    // finishing step finds the session's target equal to the final run's.
    speech::SttRequestFields fields;
    fields.action_id = resolved->request_id;
    fields.connection_override = resolved->stt_connection_id;
    fields.languages = resolved->stt_languages;
    // An empty language means none was given; the field is then left unset so that it doesn't
    // count as a choice.
    if (!request.language.empty()) fields.input_language = request.language;
    if (!request.output_language.empty()) fields.output_language = request.output_language;
    fields.retry = stt_retry_settings_of(*options);
    if (resolved->action) fields.audio_mode = resolved->action->audio_mode;

    const std::uint32_t rate = request.options.sample_rate;
    // The target is resolved for the recording's own sample rate, the same rate reported in the
    // facts below.
    auto target = speech::resolve_stt_connection(context, fields, rate);
    if (!target) {
        speech::log_background_begin_unavailable(
            "profile", application::action_orchestrator::action_error_kind_variant_name(target.error().kind));
        return std::nullopt;
    }

    const auto connection_id =
        application::action_orchestrator::connection_id_or_default(*state.settings, resolved->stt_connection_id);
    // A connection whose locality is unknown counts as not local, so the daily call limit applies
    // to it.
    const bool exempt =
        application::action_orchestrator::describe_connection(*state.connection_catalog, *state.provider_registry,
                                                              connection_id)
            .is_local.value_or(false);

    // Nothing is refused while these are filled in: a switched-off setting or an audio-generation
    // action is passed on as a fact, and begin_background_session weighs it.
    speech::BackgroundBeginFacts facts;
    facts.setting_on = options->background_transcription;
    facts.audio_generation_action = resolved->action && resolved->action->mode == domain::ActionMode::AudioGeneration;
    facts.audio_chat = target->audio_input;
    // Plain transcription is the opposite of an instructed one, hence the negation.
    facts.audio_chat_plain_transcription = !target->instruct;
    facts.language = request.language;
    facts.output_language = request.output_language;
    facts.sample_rate = rate;
    // For a local connection remaining_calls keeps its initial value, because its calls aren't
    // counted against the daily limit.
    if (!exempt) facts.remaining_calls = speech::remaining_daily_calls(*state.settings, *state.api_call_counter);
    facts.request_id = resolved->request_id;
    facts.profile = *target;
    // The factory captures locals by reference, so it must run before this function returns.
    // Anything that outlives the call has to copy context and fields.
    return speech::begin_background_session(slot, facts, [&] {
        return speech::make_pipeline_segment_transcriber(context, fields, resolved->request_id, exempt);
    });
}

void install_recording_background(speech::BackgroundSlotPtr slot) {
    // The hooks hold the slot weakly so that these long-lived callbacks don't keep it alive. Once
    // it is gone, feeding returns false, cancelling does nothing and beginning gives no session.
    std::weak_ptr<speech::BackgroundSlot> weak = slot;
    RecordingBackgroundHooks hooks;
    hooks.feed_samples = [weak](const std::string& session_id, std::uint64_t chunk_seq,
                                std::span<const std::int16_t> samples, std::span<const float> gain, bool discontinuity) {
        // Locking yields an owning pointer that keeps the slot alive for the length of this call,
        // even if its owner lets go meanwhile.
        auto held = weak.lock();
        return held && speech::feed_background_segmenter(*held, session_id, chunk_seq, samples, discontinuity, gain);
    };
    hooks.cancel_session = [weak](const std::string& session_id, BackgroundCancelReason reason) {
        if (auto held = weak.lock()) speech::cancel_background_transcription(*held, session_id, pipeline_cancel_reason(reason));
    };
    set_recording_background_hooks(std::move(hooks));
    set_background_begin([weak](const std::shared_ptr<state::AppState>& state, const BackgroundBeginRequest& request)
                             -> std::optional<std::string> {
        auto held = weak.lock();
        // Both the slot and the state are dereferenced below; if either is missing, the recording
        // goes on without background transcription.
        if (!held || !state) return std::nullopt;
        return begin_recording_background(*held, *state, request);
    });
}

}  // namespace qvx::commands::dictation
