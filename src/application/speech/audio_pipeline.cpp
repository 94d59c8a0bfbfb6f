/*
 * Takes one recording through size checks, transcription and translation, and builds either a
 * success with its notices or a failure with its recording. The text comes from a background
 * session when one finished, else from the whole recording. Each step fills `outcome` or `error`,
 * and later steps are skipped once `error` is set, so failures after the size checks meet at one
 * exit near the end. The two background hooks are process-wide, guarded by one mutex, and copied
 * out under it so that they run without the lock.
 */
#include "application/speech/audio_pipeline.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "application/speech/audio_convert.hpp"
#include "application/pipeline/run_routing.hpp"
#include "application/speech/stt_reply.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/locale/siphash.hpp"
#include "state/app_state.hpp"

namespace qvx::application::speech {

using domain::ActionErrorKind;
using infrastructure::locale::translate_key;
using AudioRunFailure = tl::unexpected<AudioPipelineFailure>;

namespace {

// Function-local statics are built on first use, so a hook can be installed during start-up
// whatever the initialisation order of other units. This one mutex guards both hooks.
std::mutex& background_source_mutex() {
    static std::mutex m;
    return m;
}
BackgroundTranscriptSource& background_source() {
    static BackgroundTranscriptSource source;
    return source;
}
BackgroundSessionCanceller& background_canceller() {
    static BackgroundSessionCanceller canceller;
    return canceller;
}

// A run that ends before it would finish its background session ends the session too.
void cancel_background_session(const AudioPipelineRequest& request, bool by_user) {
    if (!request.background_session_id) return;
    // The hook is copied under the lock and called after it is released, so a slow canceller, or
    // one that installs a hook itself, does not block on this mutex.
    BackgroundSessionCanceller canceller;
    {
        std::lock_guard lock(background_source_mutex());
        canceller = background_canceller();
    }
    if (canceller) canceller(*request.background_session_id, by_user);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    // The monotonic clock keeps the duration right when the system time is changed during a run.
    return std::chrono::duration<double>(default_clock().monotonic_now() - t0).count();
}

AudioPipelineFailure cancelled_failure(double elapsed) {
    AudioPipelineFailure f;
    f.message = translate_key("status.processing_cancelled");
    f.was_cancelled = true;
    f.elapsed_secs = elapsed;
    return f;
}

// Hashes the length as eight little-endian bytes followed by the audio; a 1000-byte take starts
// with e8 03 and six zero bytes. It copies the whole recording to do so, and the result is only
// logged.
std::uint64_t recording_log_hash(std::string_view bytes) {
    std::string keyed(8, '\0');
    const std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i) keyed[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    keyed.append(bytes);
    return infrastructure::locale::siphash13(keyed);
}

const char* effective_mode_name(const PreparedSttRequest& p, const std::optional<domain::AudioMode>& requested) {
    // For the log only. A dedicated transcription ignores both mode settings; for an audio chat
    // the request's mode wins over the connection's, and "none" means that neither is set.
    if (!p.audio_chat) return "transcribe";
    if (requested) return *requested == domain::AudioMode::Instruct ? "instruct" : "transcribe";
    if (p.connection.audio_mode)
        return *p.connection.audio_mode == domain::ConnectionAudioMode::Instruct ? "instruct" : "transcribe";
    return "none";
}

SttRequestFields stt_fields_of(const AudioPipelineRequest& r) {
    // The values are matched by position, so this order must follow the field order of
    // SttRequestFields.
    return SttRequestFields{r.action_id,       r.stt_connection_override, r.languages, r.input_language,
                            r.output_language, r.retry,                   r.audio_mode};
}

}  // namespace

void set_background_transcript_source(BackgroundTranscriptSource source) {
    // Replaces any earlier source. Installing an empty function makes later sessions fall back to
    // the whole recording.
    std::lock_guard lock(background_source_mutex());
    background_source() = std::move(source);
}

void set_background_session_canceller(BackgroundSessionCanceller canceller) {
    std::lock_guard lock(background_source_mutex());
    background_canceller() = std::move(canceller);
}

std::uint32_t wav_header_sample_rate(std::string_view recording) {
    // The four-byte field starts at offset 24, hence the minimum of 28. The bytes are read lowest
    // first: 80 3e 00 00 gives 16000. The cast to unsigned char stops bytes from 0x80 up from
    // being sign-extended into the higher bits. The RIFF marker is not checked, so the caller must
    // know that this is a WAV.
    if (recording.size() < 28) return 0;
    std::uint32_t rate = 0;
    for (int i = 0; i < 4; ++i) rate |= static_cast<std::uint32_t>(static_cast<unsigned char>(recording[24 + i])) << (8 * i);
    return rate;
}

AudioPipelineResult run_audio_pipeline(const AudioPipelineRequest& request, pipeline::PipelineContext context,
                                       state::AppHandle* app) {
    const std::string& label = request.label;
    const std::string& audio = *request.audio;
    // This exit and the two size checks come before the session's transcript is requested, so each
    // must end the session itself. They also return no recording.
    if (context.is_cancelled()) {
        log::info("[{}] cancelled by user before processing", label);
        cancel_background_session(request, true);
        return AudioRunFailure(cancelled_failure(0));
    }
    // A take of exactly 25165824 bytes still passes.
    if (audio.size() > kLargestRecordingBytes) {
        log::warn("[{}] audio too large: {:.1f} MB", label, static_cast<double>(audio.size()) / 1048576.0);
        AudioPipelineFailure f;
        f.message = audio_too_large_text(audio.size());
        cancel_background_session(request, false);
        f.kind = ActionErrorKind::Unknown;
        return AudioRunFailure(std::move(f));
    }
    // The limit counts the whole file, header included: 999 bytes are refused and 1000 pass.
    if (audio.size() < kSmallestRecordingBytes) {
        log::warn("[{}] audio too small (empty recording): {} bytes", label, audio.size());
        AudioPipelineFailure f;
        f.message = translate_key("error.audio.too_small");
        cancel_background_session(request, false);
        return AudioRunFailure(std::move(f));
    }
    pipeline::log_connection_routing(*context.settings, label, request.stt_connection_override, "default_stt_connection_id");
    const auto t0 = default_clock().monotonic_now();
    // Encoded once, then shared by the transcription and the returned result.
    auto base64 = std::make_shared<const std::string>(base64_encode(audio));

    std::optional<SttOutcome> outcome;
    std::optional<ActionError> error;
    std::uint8_t history_flag = 0;
    if (request.background_session_id) {
        BackgroundTranscriptSource source;
        {
            std::lock_guard lock(background_source_mutex());
            source = background_source();
        }
        if (!source) {
            log::info("[bg_stt] fallback session={} reason={}", *request.background_session_id, "no_session");
        } else {
            BackgroundTranscript bg = source(*request.background_session_id, context, request);
            // Stored as an error so that neither the whole-recording transcription nor the
            // translation starts.
            if (bg.outcome == BackgroundTranscript::Outcome::Cancelled) {
                ActionError e = action_orchestrator::action_error(translate_key("status.processing_cancelled"),
                                                                  ActionErrorKind::Unknown);
                error = std::move(e);
            } else if (bg.outcome == BackgroundTranscript::Outcome::Finished) {
                SttOutcome o;
                o.text = std::move(bg.text);
                o.token_usage = bg.usage;
                o.retries = bg.retries;
                o.fallback_attempt = bg.fallback_attempt;
                // A session that produced any text is not reported as silent, even when its
                // no_speech flag is set.
                o.no_speech = o.text.empty() && bg.no_speech;
                outcome = std::move(o);
                history_flag = 1;
            }
        }
    }
    std::optional<domain::TokenUsage> usage;
    std::string transcript;
    // Reached with both empty when there is no session, no source, or the session answered
    // FallBack. Afterwards exactly one of the two is set.
    if (!outcome && !error) {
        auto prepared = prepare_stt_request(context, stt_fields_of(request));
        if (!prepared) {
            error = std::move(prepared.error());
        } else {
            if (request.instruction_override) {
                const std::string trimmed = infrastructure::catalogs::trim_unicode(*request.instruction_override);
                // A blank override is ignored and the prepared instruction stays.
                if (!trimmed.empty()) prepared->base_instruction = trimmed;
            }
            log::info("[pipeline/audio] start — provider={}, model={}, conn={}, audio={:.1f}KB, audio_hash={:016x}, "
                      "mode={}, effective_audio_mode={}",
                      prepared->connection.provider_id, prepared->connection.model_id,
                      prepared->connection.connection_id, static_cast<double>(audio.size()) / 1024.0,
                      recording_log_hash(audio), prepared->audio_chat ? "audio_chat" : "dedicated_stt",
                      effective_mode_name(*prepared, request.audio_mode));
            auto result = transcribe_with_retries(context, *prepared, request.retry, request.audio, base64);
            if (result) outcome = std::move(*result);
            else error = std::move(result.error());
        }
    }
    std::string final_text;
    if (outcome && !error) {
        // Copied before translation, so the success carries both the original transcript and the
        // final text.
        transcript = outcome->text;
        usage = outcome->token_usage;
        auto translated = translate_transcript(context, outcome->text, request.output_language, request.languages,
                                               outcome->translated, outcome->instruct_answer);
        if (!translated) {
            error = std::move(translated.error());
        } else {
            final_text = std::move(translated->text);
            if (translated->usage) {
                // Token counts of both steps are added: 100 for the transcript and 40 for the
                // translation give 140. When only one step reports usage, that one stands alone.
                if (!usage) usage = translated->usage;
                else {
                    usage->prompt_tokens += translated->usage->prompt_tokens;
                    usage->completion_tokens += translated->usage->completion_tokens;
                    usage->total_tokens += translated->usage->total_tokens;
                }
            }
        }
    }
    const double elapsed = seconds_since(t0);
    // Checked before `error`, because a cancelled run may also have failed on the way and should
    // be reported as cancelled. A finished text is discarded here too, and the failure carries no
    // recording.
    if (context.is_cancelled()) {
        log::info("[{}] cancelled by user during processing", label);
        return AudioRunFailure(cancelled_failure(elapsed));
    }
    if (error) {
        log::error("[{}] failed after {:.1f}s: category={}, error={}", label, elapsed,
                   action_orchestrator::action_error_category(error->kind), error->message);
        AudioPipelineFailure f;
        f.message = std::move(error->message);
        f.kind = error->kind;
        f.elapsed_secs = elapsed;
        f.input_text = std::move(error->input_text);
        // A locked keyring gets its own notice kind, so the caller can tell it from a failed
        // transcription.
        if (f.kind == ActionErrorKind::KeyringLocked) {
            f.notice_kind = action_orchestrator::ActionNoticeKind::KeyringLocked;
            f.skip_history = true;
        }
        // The take goes back with every failure: a caller that keeps it lets the user run it again.
        f.recording_base64 = *base64;
        return AudioRunFailure(std::move(f));
    }
    AudioPipelineSuccess s;
    s.text = std::move(final_text);
    s.transcript = std::move(transcript);
    // Dereferencing is valid here: without an error, either the background session or the
    // transcription has set `outcome`.
    s.retries = outcome->retries;
    s.fallback_attempt = outcome->fallback_attempt;
    s.no_speech = outcome->no_speech;
    // Comes from the transcription alone, so it does not tell whether the translation step above
    // changed the text.
    s.translated = outcome->translated;
    s.instruct_answer = outcome->instruct_answer;
    s.token_usage = usage;
    s.elapsed_secs = elapsed;
    s.recording_base64 = base64;
    s.history_flag = history_flag;
    // Trimming serves only this test; the delivered text keeps its whitespace. With
    // report_empty_result the notice is also sent as a warning through `app`, otherwise only its
    // text is built.
    if (infrastructure::catalogs::trim_unicode(s.text).empty()) {
        SttFigures figures{s.retries, s.fallback_attempt, s.token_usage, s.no_speech};
        s.empty_notice = request.report_empty_result ? emit_empty_transcription_warning(app, request.action_id, figures)
                                                     : stt_empty_result_notice(figures);
    }
    // Built even when the text is empty; notice() then prefers the empty-result notice.
    s.outcome_notice = stt_outcome_notice(s.retries, s.fallback_attempt, s.text);
    log::info("[{}] success — {} chars in {:.1f}s", label, s.text.size(), elapsed);
    return s;
}

AudioPipelineResult run_audio_pipeline_in_action_scope(const AudioPipelineRequest& request,
                                                       const std::shared_ptr<state::AppState>& state) {
    pipeline::PipelineContext context = pipeline::pipeline_context_from_state(*state);
    // The epoch belongs to the calling thread, so this function must run on the thread whose
    // cancellation should stop the run, not on a worker started from it.
    const auto epoch = action_orchestrator::thread_cancel_epoch();
    context.cancellation = action_orchestrator::new_run_cancellation_at(
        epoch ? *epoch : action_orchestrator::cancel_fallback_mark());
    return run_audio_pipeline(request, std::move(context), state->app_handle.get());
}

}  // namespace qvx::application::speech
