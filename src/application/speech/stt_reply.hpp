#pragma once
// The texts around one transcription: the instruction an audio-chat model gets with the
// audio, the judgement of every reply (cleaning, retry phrases, no-speech, refusals and
// prompt echoes), and the notices that tell the user about retries, a fallback model or
// an empty result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/pipeline/reply_normalize.hpp"
#include "application/speech/stt_prepare.hpp"
#include "domain/ai_provider.hpp"
#include "state/app_handle.hpp"

namespace qvx::application::speech {

struct TranscriptionInstruction {
    std::string text;
    bool translated = false;
};
TranscriptionInstruction build_transcription_instruction(const PreparedSttRequest& request);

// The run's figures the notices are built from.
struct SttFigures {
    std::uint32_t retries = 0;
    std::uint32_t fallback_attempt = 0;
    std::optional<domain::TokenUsage> token_usage;
    bool no_speech = false;
};

std::optional<std::string> stt_outcome_notice(std::uint32_t retries, std::uint32_t fallback_attempt,
                                              std::string_view text);
std::string stt_empty_result_notice(const SttFigures& figures);
// The empty-result notice, also sent as "action-error" (category "stt", level "warning").
std::string emit_empty_transcription_warning(state::AppHandle* app, const std::string& action_id,
                                             const SttFigures& figures);

struct SttReplyEnvironment {
    std::vector<std::string> strip_phrases;
    bool filter_cjk_hallucinations = false;
    const PreparedSttRequest* request = nullptr;
};

enum class ReplyVerdict { PromptEcho, AssistantRefusal, Accepted };

pipeline::NormalizedResponse clean_transcription_reply(std::string_view reply, bool unwrap_json, bool audio_chat,
                                             const SttReplyEnvironment& env);
void apply_retry_phrases(pipeline::NormalizedResponse& response, const std::vector<std::string>& phrases,
                         std::uint32_t max_response_length);
// True when the reply says there was no speech (the no-speech marker, or annotations only). A
// blank reply is not one: the server returned no text, which the user is told as such.
bool is_no_speech_reply(std::string_view text, bool lenient);
ReplyVerdict classify_transcription_reply(bool instruct, std::string_view text, std::string_view recording,
                                          bool audio_chat);

}  // namespace qvx::application::speech
