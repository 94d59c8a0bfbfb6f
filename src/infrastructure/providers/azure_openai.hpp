#pragma once
// Azure OpenAI: chat and transcription on the per-deployment routes (api-version query)
// or the v1 routes, with the connection's API key or an OAuth2 client-credentials token;
// a token refused with HTTP 401 is replaced and the request sent once more.
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

inline constexpr std::string_view kAzureDefaultApiVersion = "2024-08-01-preview";

class AzureOpenAiProvider final : public domain::AiProvider {
public:
    explicit AzureOpenAiProvider(HttpClientOptions http_options = {},
                                 std::shared_ptr<Clock> clock = shared_default_clock());

    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;
    domain::ProviderResult<std::string> transcribe(const std::filesystem::path& audio_path,
                                                   const domain::ProviderConfig& config) override;
    std::optional<std::vector<std::string>> supported_audio_formats() const override {
        return std::vector<std::string>{"wav", "mp3"};
    }
    void evict_connection(const std::string& connection_id, const std::optional<std::string>& token_url) override;

private:
    HttpClientOptions http_options_;
    std::shared_ptr<Clock> clock_;
};

// Whether the API format is exactly "v1".
bool uses_azure_v1_api(const domain::ProviderConfig& config);

// The request URL of a route ("chat/completions", "audio/transcriptions"), deployment and
// api-version encoded; an endpoint is required and must be https.
domain::ProviderResult<std::string> azure_route_url(const domain::ProviderConfig& config, std::string_view route);

// What a transcription request's reply comes to: the "text" of a 2xx JSON reply (empty
// when the reply holds no such string), or the failure its status or body gives.
domain::ProviderResult<std::string> read_azure_transcription_reply(long status, std::string_view body);

}  // namespace qvx::infrastructure::providers
