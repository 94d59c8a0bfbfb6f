/*
 * Declares a provider that overrides chat alone and leaves the other operations to the AiProvider
 * base; the HTTP options given at construction are kept unchanged and reused for each request.
 */
#pragma once
// The Mistral chat adapter: the chat-completions dialect with Mistral's deviations.
#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

class MistralProvider final : public domain::AiProvider {
public:
    explicit MistralProvider(HttpClientOptions http_options = {}) : http_options_(std::move(http_options)) {}
    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;

private:
    HttpClientOptions http_options_;
};

}  // namespace qvx::infrastructure::providers
