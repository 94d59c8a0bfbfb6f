#pragma once
// The adapter for OpenAI's API and every service and local runner that copies it:
// chat completions (plain JSON or streamed) and audio transcriptions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

// Used when an openai connection has no endpoint.
inline constexpr std::string_view kOpenAiDefaultBase = "https://api.openai.com/v1";
inline constexpr std::string_view kChatCompletionsRoute = "/chat/completions";
inline constexpr std::string_view kAudioTranscriptionsRoute = "/audio/transcriptions";
// Chat replies larger than this fail instead of being read further.
inline constexpr std::size_t kMaxChatResponseBytes = 10 * 1024 * 1024;

class OpenAiCompatProvider final : public domain::AiProvider {
public:
    explicit OpenAiCompatProvider(std::optional<std::vector<std::string>> audio_formats = std::nullopt,
                                  HttpClientOptions http_options = {});

    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;
    domain::ProviderResult<std::string> transcribe(const std::filesystem::path& audio_path,
                                                   const domain::ProviderConfig& config) override;
    std::optional<std::vector<std::string>> supported_audio_formats() const override { return audio_formats_; }

private:
    std::optional<std::vector<std::string>> audio_formats_;
    HttpClientOptions http_options_;
};

// The request URL: the endpoint (or the OpenAI base) without trailing "/", followed by the
// route when its path is empty or ends in /v1../v4; any other path is a complete URL.
// Plain HTTP is allowed to loopback and private hosts.
domain::ProviderResult<std::string> openai_compat_url(const std::optional<std::string>& endpoint,
                                                      std::string_view route);

// The "text" of an audio-transcriptions reply body, or the failure naming what is wrong.
domain::ProviderResult<std::string> read_openai_transcription_reply(std::string_view body);

// The messages as the chat-completions API takes them (text, image and audio parts).
nlohmann::json build_openai_messages(const std::vector<domain::ProviderMessage>& messages);

// The complete chat body: system prompt, messages, model, the seven standard parameters,
// then the connection's body fields.
nlohmann::json build_openai_chat_body(const std::vector<domain::ProviderMessage>& messages,
                                      const domain::ProviderConfig& config);

}  // namespace qvx::infrastructure::providers
