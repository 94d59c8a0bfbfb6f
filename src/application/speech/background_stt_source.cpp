/*
 * Ties the background session to the audio pipeline. While recording, a worker calls the
 * transcriber here, which prepares one request and sends each segment through it. At the stop, the
 * installed source resolves the final run's target, lets the session finish over the slot and
 * translates its result for the pipeline. A second callback cancels a session by id. Both
 * callbacks share ownership of the slot.
 */
#include "application/speech/background_stt_source.hpp"

#include "application/speech/audio_pipeline.hpp"
#include "application/speech/stt_transcribe.hpp"
#include "core/base64.hpp"

namespace qvx::application::speech {

namespace {

// prepare() must succeed before transcribe() runs, because transcribe() dereferences prepared_
// without a check. BackgroundWorker::run keeps this order and ends the session when prepare()
// fails.
class PipelineSegmentTranscriber : public SegmentTranscriber {
public:
    PipelineSegmentTranscriber(pipeline::PipelineContext context, SttRequestFields fields, std::string request_id, bool exempt)
        : context_(std::move(context)), fields_(std::move(fields)), request_id_(std::move(request_id)), exempt_(exempt) {}

    std::string request_id() const override { return request_id_; }

    tl::expected<void, ActionError> prepare() override {
        auto prepared = prepare_stt_request(context_, fields_);
        if (!prepared) return tl::unexpected(std::move(prepared.error()));
        prepared_ = std::move(*prepared);
        return {};
    }

    tl::expected<SegmentTranscript, ActionError> transcribe(const std::string& wav) override {
        // The caller's buffer is only borrowed, so both forms are put into shared immutable
        // strings. The base64 text is built once here and handed to the retry loop beside the raw
        // bytes.
        auto recording = std::make_shared<const std::string>(wav);
        auto base64 = std::make_shared<const std::string>(base64_encode(wav));
        auto outcome = transcribe_with_retries(context_, *prepared_, fields_.retry, recording, base64);
        if (!outcome) return tl::unexpected(std::move(outcome.error()));
        return SegmentTranscript{std::move(outcome->text), outcome->retries, outcome->fallback_attempt, outcome->no_speech,
                                 outcome->token_usage};
    }

    std::optional<std::int64_t> remaining_calls() override {
        // An empty result means no limit, so a context without settings or counter is treated like
        // an exempt connection, not like a spent budget.
        if (exempt_ || !context_.settings || !context_.api_call_counter) return std::nullopt;
        return remaining_daily_calls(*context_.settings, *context_.api_call_counter);
    }

private:
    pipeline::PipelineContext context_;
    SttRequestFields fields_;
    std::string request_id_;
    bool exempt_;
    std::optional<PreparedSttRequest> prepared_;
};

// The values are passed by position, so their order must follow the fields of SttRequestFields.
SttRequestFields background_fields_of(const AudioPipelineRequest& r) {
    return SttRequestFields{r.action_id,       r.stt_connection_override, r.languages, r.input_language,
                            r.output_language, r.retry,                   r.audio_mode};
}

}  // namespace

std::shared_ptr<SegmentTranscriber> make_pipeline_segment_transcriber(pipeline::PipelineContext context, SttRequestFields fields,
                                                                      std::string request_id, bool exempt) {
    return std::make_shared<PipelineSegmentTranscriber>(std::move(context), std::move(fields), std::move(request_id), exempt);
}

void install_background_transcript_source(BackgroundSlotPtr slot) {
    set_background_transcript_source([slot](const std::string& session_id, const pipeline::PipelineContext& context,
                                            const AudioPipelineRequest& request) {
        // This is a view into the request's audio, not a copy. It stays valid because the
        // finishing step below blocks until it has its answer. Absent audio gives an empty view.
        const std::string_view wav = request.audio ? std::string_view(*request.audio) : std::string_view();
        BackgroundFinishRequest finish;
        finish.session_id = session_id;
        finish.wav = wav;
        if (const std::uint32_t rate = wav_header_sample_rate(wav)) {
            // A target that cannot be resolved is dropped: the session then falls back.
            if (auto target = resolve_stt_connection(context, background_fields_of(request), rate)) finish.profile = *target;
        }
        // Capturing the context by reference is sound only because finish_background_transcription
        // calls this before it returns and does not keep it.
        finish.is_cancelled = [&context] { return context.is_cancelled(); };
        BackgroundFinish done = finish_background_transcription(*slot, finish);

        BackgroundTranscript out;
        switch (done.kind) {
            case BackgroundFinish::Kind::ready:
                out.outcome = BackgroundTranscript::Outcome::Finished;
                out.text = std::move(done.transcript.text);
                // Usage is set only when at least one segment reported it, so unknown usage is not
                // passed on as zero tokens.
                if (done.transcript.has_usage) out.usage = done.transcript.usage;
                out.no_speech = done.transcript.no_speech;
                out.retries = done.transcript.retries;
                out.fallback_attempt = done.transcript.fallback_attempt;
                break;
            case BackgroundFinish::Kind::cancelled: out.outcome = BackgroundTranscript::Outcome::Cancelled; break;
            case BackgroundFinish::Kind::fallback: out.outcome = BackgroundTranscript::Outcome::FallBack; break;
        }
        return out;
    });
    set_background_session_canceller([slot](const std::string& session_id, bool by_user) {
        // The reason changes only the log line; the worker is aborted either way.
        cancel_background_transcription(*slot, session_id, by_user ? CancelReason::user : CancelReason::disposed);
    });
}

}  // namespace qvx::application::speech
