#pragma once
// The Anthropic messages API: one POST per chat, the key in "x-api-key", a reply that is
// one JSON message or an event stream of text deltas.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

inline constexpr std::string_view kAnthropicMessagesUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicProvider final : public domain::AiProvider {
public:
    explicit AnthropicProvider(HttpClientOptions http_options = {}) : http_options_(std::move(http_options)) {}
    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;

private:
    HttpClientOptions http_options_;
};

nlohmann::json build_anthropic_body(const std::vector<domain::ProviderMessage>& messages,
                                    const domain::ProviderConfig& config);

// The "text" of every element that is an object of type "text", joined in order.
std::string collect_anthropic_text_blocks(const nlohmann::json& blocks);

// Text and usage of a reply body: one JSON message, or an event stream.
domain::ChatReply read_anthropic_reply(std::string_view body);

}  // namespace qvx::infrastructure::providers
