#pragma once
// Chat-completions dialects that copy the OpenAI API with their own deviations: URL rule,
// parameter list ("max_tokens", no "stream_options"), message shape, and an empty answer
// counted as an error. Mistral and Perplexity are the two.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

struct ChatDialect {
    std::string_view display_name;  // "Mistral"
    std::string_view provider_id;   // "mistral"
    std::string_view default_url;   // the public chat-completions URL
    std::string_view route;         // appended to an endpoint that lacks "/chat/completions"
    bool plain_image_messages = false;  // Perplexity: own message shape, never audio
    bool logs = false;                  // Perplexity: request, failure and empty-answer lines
};

extern const ChatDialect kMistralDialect;
extern const ChatDialect kPerplexityDialect;

// The whole request body of the dialect: system prompt, messages, the five parameters,
// then the connection's body fields.
nlohmann::json build_dialect_chat_body(const ChatDialect& dialect, const std::vector<domain::ProviderMessage>& messages,
                                       const domain::ProviderConfig& config);

domain::ProviderResult<domain::ChatReply> dialect_chat(const ChatDialect& dialect,
                                                       const std::vector<domain::ProviderMessage>& messages,
                                                       const domain::ProviderConfig& config,
                                                       const HttpClientOptions& options);

}  // namespace qvx::infrastructure::providers
