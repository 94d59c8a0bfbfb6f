/*
 * Turns one recording into text, trying a primary model several times and then, if needed, a
 * fallback model. transcribe_with_retries describes each model as an SttPhase and hands both to
 * the same SttRun, whose loop makes the calls and judges the replies. The SttRun carries the last
 * reply, the summed token usage, the counters and a kept error from the first phase into the
 * second. Its recording format and phrases have to be set before the first loop, and finish turns
 * what has gathered into the outcome.
 */
#include "application/speech/stt_transcribe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "application/action_orchestrator/run_helpers.hpp"
#include "application/connections/connection_test.hpp"
#include "application/speech/audio_convert.hpp"
#include "application/pipeline/provider_build.hpp"
#include "application/pipeline/provider_calls.hpp"
#include "application/speech/stt_reply.hpp"
#include "application/speech/temp_audio_file.hpp"
#include "application/pipeline/transcript_filters.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/audio/audio_transform.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::application::speech {

using domain::ActionErrorKind;
using infrastructure::audio::apply_audio_transform;
using infrastructure::audio::audio_transform_name;
using infrastructure::catalogs::trim_unicode;
using SttRunFailure = tl::unexpected<ActionError>;

namespace {

// Text made up of blanks alone counts as absent, so a hint of a few spaces leaves the prompt unset
// instead of sending an empty one.
std::optional<std::string> trimmed_nonempty_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// Gives for example "12+30=42" for the log. The total is the reported figure, not a sum made here.
std::string stt_usage_shown(const std::optional<domain::TokenUsage>& u) {
    if (!u) return "None";
    return fmt::format("{}+{}={}", u->prompt_tokens, u->completion_tokens, u->total_tokens);
}

// The sum stays empty until some reply reports usage, which keeps "unknown" apart from zero.
// Prompt counts of 10 and then 12 add up to 22.
void add_usage(std::optional<domain::TokenUsage>& sum, const std::optional<domain::TokenUsage>& add) {
    if (!add) return;
    if (!sum) {
        sum = add;
        return;
    }
    sum->prompt_tokens += add->prompt_tokens;
    sum->completion_tokens += add->completion_tokens;
    sum->total_tokens += add->total_tokens;
}

// One model's attempts: the primary or the fallback.
struct SttPhase {
    // The provider, its configuration and the connection belong to the same model; errors and log
    // lines take their ids from the connection.
    std::shared_ptr<domain::AiProvider> provider;
    domain::ProviderConfig config;
    domain::ConnectionDefinition connection;
    // Chooses the way of calling: a chat message that carries the audio and the instruction, or a
    // transcription call that reads a temporary file.
    bool audio_chat = false;
    bool fallback = false;
    bool dedicated_fallback_next = false;  // primary audio chat: an assistant answer hands over
    // Counts the first try too, so one retry means 2. With 0 the loop makes no call and returns
    // RanOut.
    std::uint32_t attempts = 0;
    // The audio before any transform.
    std::shared_ptr<const std::string> source;
    // The encoded form of exactly the bytes in source. It may be null, in which case the loop
    // encodes them itself; whoever replaces source must replace this and source_format with it.
    std::shared_ptr<const std::string> source_base64;
    std::string source_format;
    std::string instruction;
};

// Accepted ends the run with the last reply. After RanOut or HandedToDedicated that reply gets one
// more review before a fallback is sought, whereas StoppedUnavailable goes straight to the
// fallback with the error kept.
enum class LoopEnd { Accepted, RanOut, StoppedUnavailable, HandedToDedicated };

// State of one transcription across both phases. It holds references to the context, request and
// settings, so these must outlive it.
class SttRun {
public:
    SttRun(const pipeline::PipelineContext& context, const PreparedSttRequest& request, const SttRetrySettings& retry,
           std::shared_ptr<const std::string> recording)
        : context_(context), request_(request), retry_(retry), recording_(std::move(recording)) {}

    // Copies the phrases while the lock is held and lets it go before any model is called, since
    // attempts and pauses can take long. Without a phrase store the list stays empty and the
    // length limit stays at 100.
    tl::expected<void, ActionError> read_phrases() {
        if (context_.retry_phrases) {
            auto guard = context_.retry_phrases->lock();
            if (!guard)
                return SttRunFailure(action_orchestrator::action_error(guard.error(), ActionErrorKind::Unknown));
            for (const auto& p : (*guard)->data.phrases) retry_phrases_.push_back(p.phrase);
            // The stored limit is 64 bits wide; a value such as 5000000000 becomes 4294967295
            // instead of wrapping to a small number.
            max_response_length_ = static_cast<std::uint32_t>(
                std::min<std::uint64_t>((*guard)->data.max_response_length.value_or(100), UINT32_MAX));
        }
        env_.strip_phrases = pipeline::strip_phrase_texts(context_.strip_phrases);
        env_.filter_cjk_hallucinations = retry_.stt_filter_cjk_hallucinations;
        env_.request = &request_;
        return {};
    }

    // Makes up to phase.attempts calls, one after the other. An empty or rejected reply leads to
    // the next attempt, whereas a provider error is not retried with the same model. The returned
    // error ends the whole run; every other ending is reported as a LoopEnd for the caller to act
    // on.
    tl::expected<LoopEnd, ActionError> loop(SttPhase& phase) {
        const std::string stage = phase.fallback ? "pipeline/audio/fallback" : "pipeline/audio";
        const double kib = static_cast<double>(recording_->size()) / 1024.0;
        for (std::uint32_t k = 1; k <= phase.attempts; ++k) {
            std::shared_ptr<const std::string> audio = phase.source;
            std::shared_ptr<const std::string> audio_base64 = phase.source_base64;
            const std::string_view transform = audio_transform_name(k - 1);
            // The first attempt sends the audio as it is. Later ones wait and then send a changed
            // version, so that the model does not get the identical input again.
            if (k >= 2) {
                if (auto cancelled = pipeline::check_cancelled_before_attempt(context_, stage, k, phase.attempts))
                    return SttRunFailure(std::move(*cancelled));
                if (phase.fallback)
                    log::warn("[pipeline/audio/fallback] empty on attempt {}/{}, retrying in {}ms", k - 1,
                              phase.attempts, kSttRetryPauseMs);
                else
                    log::warn("[pipeline/audio] empty transcription on attempt {}/{}, retrying in {}ms", k - 1,
                              phase.attempts, kSttRetryPauseMs);
                default_clock().sleep_for(std::chrono::milliseconds(kSttRetryPauseMs));
                // Each transform starts from the phase's untouched source, so changes do not pile
                // up: attempt 3 applies transform 2 to the source and not to the audio of attempt
                // 2.
                audio = std::make_shared<const std::string>(apply_audio_transform(*phase.source, k - 1, phase.source_format));
                log::info("[{}] retry transform: {} (attempt {}/{}), size: {} -> {} bytes", stage, transform, k,
                          phase.attempts, phase.source->size(), audio->size());
                log::debug("[pipeline/audio] {} retry {}/{} starting — transform={}, audio_size={}B",
                           phase.audio_chat ? "audio-chat" : "STT", k, phase.attempts, transform, audio->size());
                // The stored encoding belongs to the unchanged audio. Without this reset an
                // audio-chat retry would send the first attempt's audio again.
                audio_base64.reset();
            }
            if (phase.fallback) fallback_attempt_ = k;
            std::string reply_text;
            std::optional<domain::ProviderError> error;
            const std::uint32_t limit = connections::daily_api_call_limit(*context_.settings);
            if (!phase.audio_chat) {
                auto file = persist_temp_audio_file(*audio, recording_format_);
                if (!file) {
                    ActionError e = action_orchestrator::action_error(file.error(), ActionErrorKind::Unknown);
                    e.connection_id = phase.connection.connection_id;
                    e.provider_id = phase.connection.provider_id;
                    return SttRunFailure(std::move(e));
                }
                // The call below gets just the file's path, so the guard has to stay in scope
                // until the call has returned.
                TempAudioFileGuard guard(std::move(*file));
                // Asked again right before the call, because the user may have cancelled during
                // the pause, the transform or the writing of the file.
                if (auto cancelled = pipeline::check_cancelled_before_attempt(context_, stage, k, phase.attempts))
                    return SttRunFailure(std::move(*cancelled));
                auto r = pipeline::provider_transcribe(*phase.provider, guard.path(), phase.config, *context_.api_call_counter, limit);
                if (r) reply_text = std::move(*r);
                else error = std::move(r.error());
            } else {
                domain::ProviderMessage m;
                m.role = "user";
                m.content = phase.instruction;
                m.audio = audio_base64 ? *audio_base64 : base64_encode(*audio);
                m.audio_format = phase.source_format;
                if (auto cancelled = pipeline::check_cancelled_before_attempt(context_, stage, k, phase.attempts))
                    return SttRunFailure(std::move(*cancelled));
                auto r = pipeline::provider_chat({std::move(m)}, *phase.provider, phase.config, *context_.api_call_counter, limit);
                if (r) {
                    add_usage(usage_, r->usage);
                    reply_text = std::move(r->text);
                } else {
                    error = std::move(r.error());
                }
            }
            if (error) {
                // Secrets are removed from the provider's message here, before it reaches the log
                // or the returned error.
                ActionError e = action_orchestrator::action_error(redact_secrets(error->message), error->kind);
                e.connection_id = phase.connection.connection_id;
                e.provider_id = phase.connection.provider_id;
                // An unavailable primary is the one failure that still lets a fallback try, so its
                // error is kept and not returned. The same failure in the fallback phase ends the
                // run, as no further model follows.
                if (!phase.fallback && e.kind == ActionErrorKind::ProviderUnavailable) {
                    log::warn("[pipeline/audio] provider unavailable on attempt {}/{} — no further primary attempt: {}",
                              k, phase.attempts, e.message);
                    primary_used_ = k;
                    kept_error_ = std::move(e);
                    return LoopEnd::StoppedUnavailable;
                }
                return SttRunFailure(std::move(e));
            }
            pipeline::NormalizedResponse cleaned = clean_transcription_reply(reply_text, retry_.stt_unwrap_json, phase.audio_chat, env_);
            apply_retry_phrases(cleaned, retry_phrases_, max_response_length_);
            // Stored before the reply is judged, so a rejected reply is also at hand for the later
            // review and for finish.
            last_reply_ = cleaned.text;
            last_audio_chat_ = phase.audio_chat;
            const bool lenient = !(phase.audio_chat && request_.instruct);
            // Stays set once any attempt has reported no speech, even if a later one returns a
            // blank reply; finish uses it when no text is left.
            if (is_no_speech_reply(cleaned.text, lenient)) no_speech_ = true;
            if (!cleaned.is_meaningful) {
                if (phase.fallback)
                    log::warn("[pipeline/audio/fallback] EMPTY attempt {}/{} — model={}, audio={:.1f}KB, mode={}", k,
                              phase.attempts, phase.connection.model_id, kib, mode_label(phase.audio_chat));
                else
                    log::warn("[pipeline/audio] EMPTY transcription attempt {}/{} — provider={}, model={}, "
                              "audio={:.1f}KB, mode={}, tokens={}",
                              k, phase.attempts, phase.connection.provider_id, phase.connection.model_id, kib,
                              mode_label(phase.audio_chat), stt_usage_shown(usage_));
                // An empty reply uses up an attempt but does not hand over to the dedicated model,
                // unlike the rejected replies below.
                continue;
            }
            const ReplyVerdict verdict = classify_transcription_reply(request_.instruct, cleaned.text, *recording_, phase.audio_chat);
            if (verdict == ReplyVerdict::Accepted) {
                if (phase.fallback) {
                    log::info("[pipeline/audio/fallback] succeeded on attempt {}/{} — {} chars", k, phase.attempts,
                              cleaned.text.size());
                } else if (k >= 2) {
                    // Counts retries and not attempts: success on attempt 3 gives 2. Success on
                    // the first attempt leaves it at 0.
                    retries_ = k - 1;
                    log::info("[pipeline/audio] retry {} succeeded — {} chars", k - 1, cleaned.text.size());
                    log::debug("[pipeline/audio] {} retry succeeded on attempt {}/{}",
                               phase.audio_chat ? "audio-chat" : "STT", k, phase.attempts);
                }
                return LoopEnd::Accepted;
            }
            const char* label = verdict == ReplyVerdict::AssistantRefusal ? "REFUSAL (assistant answer, no transcript)"
                                                                           : "PROMPT-ECHO on short audio";
            if (phase.fallback)
                log::warn("[pipeline/audio/fallback] {} attempt {}/{} — model={}, audio={:.1f}KB, response={} chars",
                          label, k, phase.attempts, phase.connection.model_id, kib, cleaned.text.size());
            else
                log::warn("[pipeline/audio] {} attempt {}/{} — provider={}, model={}, audio={:.1f}KB, response={} chars",
                          label, k, phase.attempts, phase.connection.provider_id, phase.connection.model_id, kib,
                          cleaned.text.size());
            // Holds for a prompt echo as well as for a refusal, since both verdicts arrive here.
            // The remaining primary attempts are skipped in favour of the dedicated model.
            if (!phase.fallback && phase.audio_chat && phase.dedicated_fallback_next) {
                log::info("[pipeline/audio] assistant answer on attempt {}/{} — no further {} attempt, the dedicated "
                          "STT fallback model transcribes",
                          k, phase.attempts, phase.connection.model_id);
                primary_used_ = k;
                return LoopEnd::HandedToDedicated;
            }
        }
        if (!phase.fallback) primary_used_ = phase.attempts;
        return LoopEnd::RanOut;
    }

    // Builds the outcome from the last stored reply, which may come from a rejected attempt when
    // all have run out. Refusals and no-speech markers are therefore filtered here once more, and
    // the result can be an empty text.
    SttOutcome finish(bool audio_chat, bool translated) {
        std::string text = last_reply_;
        // In instruct mode the model is meant to answer, so a reply in an assistant's voice is
        // kept.
        if (audio_chat && !request_.instruct && pipeline::is_assistant_reply(text)) {
            log::warn("[pipeline/audio] last reply is an assistant refusal ({} chars) — dropped, no transcript", text.size());
            text.clear();
        }
        if (!text.empty() && (pipeline::is_nospeech_marker(text) || pipeline::is_annotation_only(text, !(audio_chat && request_.instruct)))) {
            log::warn("[pipeline/audio] last reply is a no-speech marker — dropped, no transcript");
            text.clear();
        }
        SttOutcome o;
        o.text = std::move(text);
        o.token_usage = usage_;
        o.retries = retries_;
        o.fallback_attempt = fallback_attempt_;
        // Reported only together with an empty text: if attempt 1 found no speech and attempt 2
        // returned words, the flag is false.
        o.no_speech = o.text.empty() && no_speech_;
        o.translated = translated;
        o.instruct_answer = request_.instruct && audio_chat;
        return o;
    }

    static const char* mode_label(bool audio_chat) { return audio_chat ? "audio_chat" : "dedicated_stt"; }

    // The primary's last reply is acceptable after all (cleaned again without unwrapping).
    bool last_reply_accepted_on_review(bool audio_chat) const {
        // The stored reply has already been through the cleaning, so unwrapping is turned off here
        // to keep it from being applied to the text a second time.
        pipeline::NormalizedResponse again = clean_transcription_reply(last_reply_, false, audio_chat, env_);
        apply_retry_phrases(again, retry_phrases_, max_response_length_);
        return again.is_meaningful &&
               classify_transcription_reply(request_.instruct, again.text, *recording_, audio_chat) == ReplyVerdict::Accepted;
    }

    std::string recording_format_;
    std::uint32_t primary_used_ = 0;
    std::uint32_t retries_ = 0;
    std::uint32_t fallback_attempt_ = 0;
    // Filled when the primary is unavailable. It is returned if there is no fallback model;
    // otherwise the fallback's own result or error takes its place.
    std::optional<ActionError> kept_error_;

private:
    const pipeline::PipelineContext& context_;
    const PreparedSttRequest& request_;
    const SttRetrySettings& retry_;
    std::shared_ptr<const std::string> recording_;
    SttReplyEnvironment env_;
    std::vector<std::string> retry_phrases_;
    std::uint32_t max_response_length_ = 100;
    std::string last_reply_;
    bool last_audio_chat_ = false;
    bool no_speech_ = false;
    std::optional<domain::TokenUsage> usage_;
};

}  // namespace

tl::expected<SttOutcome, ActionError> transcribe_with_retries(const pipeline::PipelineContext& context,
                                                              const PreparedSttRequest& request,
                                                              const SttRetrySettings& retry,
                                                              const std::shared_ptr<const std::string>& recording,
                                                              const std::shared_ptr<const std::string>& recording_base64) {
    SttRun run(context, request, retry, recording);
    // Read from the bytes of the recording and needed before the first loop, which names temporary
    // files' format with it.
    run.recording_format_ = action_orchestrator::detect_audio_format(*recording);
    if (auto phrases = run.read_phrases(); !phrases) return SttRunFailure(std::move(phrases.error()));

    SttPhase primary;
    primary.provider = request.provider;
    primary.config = request.provider_config;
    primary.connection = request.connection;
    primary.audio_chat = request.audio_chat;
    // The cap applies to the retries and the first attempt comes on top, so a setting of 0 still
    // gives one call.
    primary.attempts = std::min(retry.stt_retry_count, kSttAttemptCap) + 1;
    primary.source = recording;
    primary.source_base64 = recording_base64;
    primary.source_format = run.recording_format_;
    bool translated = false;
    if (!request.audio_chat) {
        primary.config.prompt = trimmed_nonempty_text(request.transcription_hint);
        // The language the user chose reaches the dedicated model too, not only a fallback.
        if (request.input_language_code && !request.input_language_code->empty())
            primary.config.language = request.input_language_code;
    } else {
        // With a dedicated fallback waiting, a refusal should not cost further primary attempts.
        // Instruct mode leaves the flag false, because such a model cannot answer the instruction.
        if (!request.instruct) {
            auto dedicated = fallback_is_dedicated_stt(context, request.connection, retry.stt_fallback_model);
            if (!dedicated) return SttRunFailure(std::move(dedicated.error()));
            primary.dedicated_fallback_next = *dedicated;
        }
        auto decoded = decode_audio_samples(recording, recording_base64, run.recording_format_,
                                            request.provider->supported_audio_formats(), "primary");
        // Bytes, encoding and format are replaced as one set, since the message built in the loop
        // declares the format of the bytes it carries.
        if (decoded) {
            primary.source = decoded->bytes;
            primary.source_base64 = decoded->base64;
            primary.source_format = decoded->format;
        } else if (primary.dedicated_fallback_next) {
            log::info("[pipeline/audio] {} input not usable by the audio-chat model ({}) — the dedicated STT fallback "
                      "model transcribes it",
                      run.recording_format_, decoded.error());
            // The loop then makes no call and returns RanOut, which leads through the usual path
            // to the fallback. primary_used_ stays 0, so no retries are reported.
            primary.attempts = 0;
        } else {
            // Without a dedicated fallback no phase is tried with this audio, so the run ends with
            // an error before any call is made.
            ActionError e = action_orchestrator::action_error(decoded.error(), ActionErrorKind::CapabilityMismatch);
            e.connection_id = request.connection.connection_id;
            e.provider_id = request.connection.provider_id;
            return SttRunFailure(std::move(e));
        }
        TranscriptionInstruction instruction = build_transcription_instruction(request);
        primary.instruction = std::move(instruction.text);
        translated = instruction.translated;
        log::info("[pipeline/audio] instruction={}, base_instruction={}", primary.instruction.size(),
                  request.base_instruction.size());
    }

    auto primary_end = run.loop(primary);
    if (!primary_end) return SttRunFailure(std::move(primary_end.error()));
    if (*primary_end == LoopEnd::Accepted) return run.finish(primary.audio_chat, translated);
    // Left out after an unavailable provider, where the stored reply may be missing or come from
    // an earlier attempt.
    if (*primary_end != LoopEnd::StoppedUnavailable && run.last_reply_accepted_on_review(primary.audio_chat))
        return run.finish(primary.audio_chat, translated);

    // Four attempts used give 3 retries. The check for 0 matters because the count is unsigned and
    // 0 - 1 would wrap to a huge number.
    run.retries_ = run.primary_used_ > 0 ? run.primary_used_ - 1 : 0;
    auto choice = resolve_fallback_stt_model(context, request.connection, retry.stt_fallback_model, true);
    if (!choice) return SttRunFailure(std::move(choice.error()));
    std::optional<std::string> model = choice->model;
    // Dropping the model here sends the run into the branch below, which ends with the kept error
    // or the primary's last reply.
    if (model && request.audio_chat && request.instruct) {
        auto dedicated = fallback_is_dedicated_stt(context, request.connection, retry.stt_fallback_model);
        if (!dedicated) return SttRunFailure(std::move(dedicated.error()));
        if (*dedicated) {
            log::info("[pipeline/audio/fallback] instruct mode — dedicated STT fallback model={} skipped (it cannot "
                      "answer the instruction)",
                      *model);
            model.reset();
        }
    }
    // An empty or rejected reply is not an error: without a kept error the caller gets an outcome,
    // possibly with an empty text.
    if (!model) {
        if (run.kept_error_) return SttRunFailure(std::move(*run.kept_error_));
        return run.finish(primary.audio_chat, translated);
    }
    log::info("[pipeline/audio/fallback] primary model {} — switching to fallback model={}",
              run.kept_error_ ? "unavailable" : "exhausted", *model);
    SttPhase fallback;
    fallback.fallback = true;
    // The fallback runs on the same connection and differs in the model id, which is why its audio
    // ability and provider are looked up afresh below.
    fallback.connection = request.connection;
    fallback.connection.model_id = *model;
    auto audio = model_accepts_audio(context, fallback.connection);
    if (!audio) return SttRunFailure(std::move(audio.error()));
    fallback.audio_chat = *audio;
    auto built = pipeline::build_provider_for_connection(context, fallback.connection, std::nullopt);
    if (!built) return SttRunFailure(std::move(built.error()));
    fallback.provider = built->provider;
    fallback.config = built->config;
    fallback.config.language = request.input_language_code;
    // The setting passed in goes before the count that came with the model choice. With neither
    // there are 2 attempts, and a count of 0 gives 1, so the fallback is called at least once
    // unless cancelled or stopped by an error.
    const std::optional<std::uint32_t> count =
        retry.stt_fallback_retry_count ? retry.stt_fallback_retry_count : choice->retry_count;
    fallback.attempts = count ? std::min(*count, kSttAttemptCap) + 1 : 2;
    log::info("[pipeline/audio/fallback] fallback start — model={}, mode={}, max_attempts={}", *model,
              SttRun::mode_label(fallback.audio_chat), fallback.attempts);
    // Starts from the recording and not from the primary's converted audio, as this provider may
    // support other formats.
    fallback.source = recording;
    fallback.source_base64 = recording_base64;
    fallback.source_format = run.recording_format_;
    if (fallback.audio_chat) {
        auto decoded = decode_failure_as_action_error(
            decode_audio_samples(recording, recording_base64, run.recording_format_,
                                 fallback.provider->supported_audio_formats(), "fallback"),
            fallback.connection.connection_id, fallback.connection.provider_id);
        if (!decoded) return SttRunFailure(std::move(decoded.error()));
        fallback.source = decoded->bytes;
        fallback.source_base64 = decoded->base64;
        fallback.source_format = decoded->format;
        TranscriptionInstruction instruction = build_transcription_instruction(request);
        fallback.instruction = std::move(instruction.text);
        translated = instruction.translated;
    } else {
        // An audio-chat primary may have set this to true, but a dedicated model gets no
        // instruction and thus no request to translate.
        translated = false;
        fallback.config.prompt = trimmed_nonempty_text(request.transcription_hint);
    }
    auto fallback_end = run.loop(fallback);
    if (!fallback_end) return SttRunFailure(std::move(fallback_end.error()));
    // The mode passed is the fallback's, since the last reply now comes from it. Token usage still
    // includes what the primary's replies reported.
    return run.finish(fallback.audio_chat, translated);
}

}  // namespace qvx::application::speech
