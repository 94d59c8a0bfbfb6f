#pragma once
// One recording made into text: dedicated speech-to-text uploads or an audio-chat
// message, every reply judged, a new attempt 500 ms later with a differently prepared
// copy of the audio while the reply is unusable, and a fallback model when the primary
// stays unusable.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "application/pipeline/pipeline_context.hpp"
#include "application/speech/stt_prepare.hpp"
#include "domain/ai_provider.hpp"
#include "tl/expected.hpp"

namespace qvx::application::speech {

struct SttOutcome {
    std::string text;
    std::optional<domain::TokenUsage> token_usage;
    std::uint32_t retries = 0;
    std::uint32_t fallback_attempt = 0;
    bool no_speech = false;
    bool translated = false;
    bool instruct_answer = false;
};

inline constexpr std::uint32_t kSttAttemptCap = 5;
inline constexpr int kSttRetryPauseMs = 500;

tl::expected<SttOutcome, ActionError> transcribe_with_retries(const pipeline::PipelineContext& context,
                                                              const PreparedSttRequest& request,
                                                              const SttRetrySettings& retry,
                                                              const std::shared_ptr<const std::string>& recording,
                                                              const std::shared_ptr<const std::string>& recording_base64);

}  // namespace qvx::application::speech
