#pragma once
// One finished recording made into the text a dictation delivers: size checks, the
// background transcript when a session built one while the user spoke (else the whole
// recording through transcribe_with_retries), then the translation step. It delivers
// nothing itself; its callers paste, show or store the result.
//
// Blocking: run it on a command's task, never on the window event loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "application/action_orchestrator/action_error.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "application/speech/stt_prepare.hpp"
#include "application/speech/stt_transcribe.hpp"
#include "domain/action_definition.hpp"
#include "domain/ai_provider.hpp"
#include "state/app_handle.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::speech {

inline constexpr std::size_t kSmallestRecordingBytes = 1000;

struct AudioPipelineRequest {
    std::shared_ptr<const std::string> audio;
    std::string action_id;
    std::optional<std::string> input_language;
    std::optional<std::string> output_language;
    std::optional<std::string> stt_connection_override;
    std::optional<SttLanguageList> languages;
    SttRetrySettings retry;
    std::optional<std::string> background_session_id;
    std::string label;
    bool report_empty_result = false;
    std::optional<domain::AudioMode> audio_mode;
    std::optional<std::string> instruction_override;
};

struct AudioPipelineSuccess {
    std::string text;
    // The transcript as first produced, before translation (the chain's input and the
    // history's transcript).
    std::string transcript;
    std::uint32_t retries = 0;
    std::uint32_t fallback_attempt = 0;
    bool no_speech = false;
    bool translated = false;
    bool instruct_answer = false;
    std::optional<domain::TokenUsage> token_usage;
    std::optional<std::string> outcome_notice;
    std::optional<std::string> empty_notice;
    double elapsed_secs = 0;
    std::shared_ptr<const std::string> recording_base64;
    // 1 when the text came from a background session, else 0.
    std::uint8_t history_flag = 0;

    // The empty-result notice first, else the outcome notice.
    std::optional<std::string> notice() const { return empty_notice ? empty_notice : outcome_notice; }
};

struct AudioPipelineFailure {
    std::string message;
    std::optional<action_orchestrator::ActionNoticeKind> notice_kind;  // keyring_locked only
    std::optional<std::string> recording_base64;                     // absent before the take was read
    std::optional<std::string> input_text;
    double elapsed_secs = 0;
    bool was_cancelled = false;
    // No failed history entry is written for it (a locked keyring is no run of its own).
    bool skip_history = false;
    domain::ActionErrorKind kind = domain::ActionErrorKind::Unknown;
};

using AudioPipelineResult = tl::expected<AudioPipelineSuccess, AudioPipelineFailure>;

// The background transcript, supplied by the background transcription side. It gives a
// finished result, a cancellation (nullopt text with `cancelled`), or a fall back to the
// whole recording.
struct BackgroundTranscript {
    enum class Outcome { Finished, Cancelled, FallBack } outcome = Outcome::FallBack;
    std::string text;
    std::optional<domain::TokenUsage> usage;
    // The segments' retries and fallback attempts, summed: the outcome and empty-result
    // notices count them as a whole-recording transcription would.
    std::uint32_t retries = 0;
    std::uint32_t fallback_attempt = 0;
    bool no_speech = false;
};
using BackgroundTranscriptSource = std::function<BackgroundTranscript(
    const std::string& session_id, const pipeline::PipelineContext& context, const AudioPipelineRequest& request)>;
// Installed once by the background transcription; without one every session falls back
// ("no_session").
void set_background_transcript_source(BackgroundTranscriptSource source);
// Installed with the source: ends a session whose run will never ask for its transcript
// (a run cancelled or refused before it starts), so no queued segment is sent after it.
using BackgroundSessionCanceller = std::function<void(const std::string& session_id, bool by_user)>;
void set_background_session_canceller(BackgroundSessionCanceller canceller);

// `app` may be null (no event is sent then).
AudioPipelineResult run_audio_pipeline(const AudioPipelineRequest& request, pipeline::PipelineContext context,
                                       state::AppHandle* app);

// The pipeline with the run's cancel epoch: the calling thread's epoch cell when it has
// one (a hotkey trigger thread, a command scope), else the process-wide fallback mark.
AudioPipelineResult run_audio_pipeline_in_action_scope(const AudioPipelineRequest& request,
                                                       const std::shared_ptr<state::AppState>& state);

// The WAV sample-rate field (offset 24); 0 when the recording is shorter than 28 bytes.
std::uint32_t wav_header_sample_rate(std::string_view recording);

}  // namespace qvx::application::speech
