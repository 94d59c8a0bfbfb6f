#pragma once
// What decides how a recording is transcribed: the run's speech-to-text connection with
// its provider (PreparedSttRequest), the whole target a background session is matched
// against (SttTarget), the fallback model, and the translation step after the transcript.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/pipeline/pipeline_context.hpp"
#include "domain/ai_provider.hpp"
#include "domain/connection_definition.hpp"
#include "domain/action_definition.hpp"
#include "domain/stt_language.hpp"
#include "tl/expected.hpp"

namespace qvx::application::speech {

using action_orchestrator::ActionError;

using SttLanguageList = std::vector<domain::SttLanguage>;

struct SttRetrySettings {
    std::optional<std::string> stt_fallback_model;
    std::optional<std::uint32_t> stt_fallback_retry_count;
    std::uint32_t stt_retry_count = 0;
    bool stt_unwrap_json = false;
    bool stt_filter_cjk_hallucinations = false;
    bool operator==(const SttRetrySettings&) const = default;
};

// The fields of a run's request that decide its speech-to-text call.
struct SttRequestFields {
    std::string action_id;
    std::optional<std::string> connection_override;
    std::optional<SttLanguageList> languages;
    std::optional<std::string> input_language;
    std::optional<std::string> output_language;
    SttRetrySettings retry;
    std::optional<domain::AudioMode> audio_mode;
};

struct SttTarget {
    std::string action_id;
    std::string model_id;
    std::optional<std::string> fallback_model;
    bool audio_input = false;
    bool instruct = false;
    std::optional<bool> fallback_audio_input;
    std::optional<std::string> connection_override;
    std::optional<SttLanguageList> languages;
    std::optional<std::string> input_language;
    std::optional<std::string> output_language;
    SttRetrySettings retry;
    std::uint32_t sample_rate = 0;
    std::optional<domain::AudioMode> audio_mode;
    bool operator==(const SttTarget&) const = default;
};

struct FallbackSttChoice {
    std::optional<std::string> model;
    std::optional<std::uint32_t> retry_count;
};

// Whether the connection's model takes audio input (its preset lists "audio" for it).
tl::expected<bool, ActionError> model_accepts_audio(const pipeline::PipelineContext& context,
                                                    const domain::ConnectionDefinition& connection);
tl::expected<FallbackSttChoice, ActionError> resolve_fallback_stt_model(const pipeline::PipelineContext& context,
                                                                        const domain::ConnectionDefinition& connection,
                                                                        const std::optional<std::string>& requested,
                                                                        bool logging);
// A fallback model exists and does not take audio.
tl::expected<bool, ActionError> fallback_is_dedicated_stt(const pipeline::PipelineContext& context,
                                                          const domain::ConnectionDefinition& connection,
                                                          const std::optional<std::string>& requested);

tl::expected<SttTarget, ActionError> resolve_stt_connection(const pipeline::PipelineContext& context,
                                                            const SttRequestFields& request,
                                                            std::uint32_t sample_rate);

struct PreparedSttRequest {
    domain::ConnectionDefinition connection;
    domain::ProviderConfig provider_config;
    std::string base_instruction;
    std::optional<std::string> transcription_hint;
    std::optional<std::string> input_language_name;
    std::optional<std::string> output_language_name;
    std::optional<std::string> input_language_code;
    std::optional<std::string> output_language_code;
    std::shared_ptr<domain::AiProvider> provider;
    bool audio_chat = false;
    bool instruct = false;
};

tl::expected<PreparedSttRequest, ActionError> prepare_stt_request(const pipeline::PipelineContext& context,
                                                                  const SttRequestFields& request);

struct LanguageNames {
    std::optional<std::string> input;
    std::optional<std::string> output;
};
tl::expected<LanguageNames, ActionError> language_names(pipeline::SettingsSlot& settings,
                                                        const std::optional<std::string>& input_code,
                                                        const std::optional<std::string>& output_code,
                                                        const std::optional<SttLanguageList>& languages);

// The transcription prompt of the active language and of every built-in translation.
const std::vector<std::string>& builtin_transcription_prompts();
bool is_builtin_transcription_prompt(const PreparedSttRequest& request);

struct TranslatedText {
    std::string text;
    std::optional<domain::TokenUsage> usage;
};
// Multi-line transcripts become one line; with an output language not yet produced by
// the transcription, the default text connection translates it.
tl::expected<TranslatedText, ActionError> translate_transcript(const pipeline::PipelineContext& context,
                                                               const std::string& transcript,
                                                               const std::optional<std::string>& output_language,
                                                               const std::optional<SttLanguageList>& languages,
                                                               bool translated, bool instruct_answer);

// Pieces joined with one space, none where the text so far ends or the next piece begins
// with a CJK character.
void append_with_cjk_aware_space(std::string& text, std::string_view piece);
bool is_cjk_code_point(char32_t c);

}  // namespace qvx::application::speech
