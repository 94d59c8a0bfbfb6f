#pragma once
// The steps every chat adapter of a cloud service shares: its URL (https only, with the
// connection's query fields), the send with the 10 MiB reply limit, and the turning of
// transport failures, statuses and oversized replies into ProviderErrors.
#include <optional>
#include <string>
#include <string_view>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

// The URL of a service with a fixed route: `default_url` when the endpoint is absent or
// empty; otherwise the endpoint used as it is when it ends in `complete_suffix`, else
// without its trailing "/" followed by `route`. The connection's query fields are
// appended and the whole URL must pass the HTTPS rule (no plain HTTP, even to loopback).
domain::ProviderResult<EndpointUrl> cloud_route_url(const domain::ProviderConfig& config,
                                                    std::string_view default_url,
                                                    std::string_view complete_suffix, std::string_view route);

// The text without every trailing "/".
std::string without_trailing_slashes(std::string text);

struct ChatService {
    std::string_view display_name;  // "Mistral", shown in status errors
    std::optional<std::string> provider_id;
    std::string_view log_tag;       // "Perplexity:chat": logs send failures; empty: no log
};

// Sends the request (the limit and cancel flag are set here). A send or read failure,
// a status outside 200..299 and a body over kMaxChatResponseBytes are errors carrying
// the service's provider id; otherwise the body decoded as UTF-8. `status` receives the
// HTTP status when a response came.
domain::ProviderResult<std::string> send_chat_request(HttpRequest& request, const domain::ProviderConfig& config,
                                                      const HttpClientOptions& options, const ChatService& service,
                                                      long* status = nullptr);

// The "{limit}" text of an oversized chat reply.
domain::ProviderError response_too_large_error(std::optional<std::string> provider_id = std::nullopt);

}  // namespace qvx::infrastructure::providers
