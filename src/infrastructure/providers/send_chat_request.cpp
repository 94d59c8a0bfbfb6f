/*
 * Builds the endpoint URL of a cloud chat service and carries out one request to it. The URL is
 * assembled from the default or the configured endpoint, given the custom query fields, and then
 * checked. Sending passes through the transport result, the HTTP status and the size limit in that
 * order, and the first failure becomes the returned ProviderError. Otherwise the reply comes back
 * as decoded text.
 */
#include "infrastructure/providers/send_chat_request.hpp"

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/openai_compatible.hpp"
#include "infrastructure/providers/provider_errors.hpp"

namespace qvx::infrastructure::providers {

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

domain::ProviderResult<EndpointUrl> cloud_route_url(const domain::ProviderConfig& config,
                                                    std::string_view default_url,
                                                    std::string_view complete_suffix, std::string_view route) {
    std::string url;
    if (!config.endpoint || config.endpoint->empty()) {
        url = std::string(default_url);
    } else {
        const std::string& endpoint = *config.endpoint;
        // Refused before the route is looked at, so the message names the URL as configured.
        if (auto refused = require_https_endpoint(endpoint, false)) return tl::unexpected(std::move(*refused));
        // An empty suffix would match every endpoint, so it counts as no match. The length test
        // must come before the subtraction, which would wrap around for an endpoint shorter than
        // the suffix.
        const bool complete = !complete_suffix.empty() && endpoint.size() >= complete_suffix.size() &&
                              endpoint.compare(endpoint.size() - complete_suffix.size(), complete_suffix.size(),
                                               complete_suffix) == 0;
        url = complete ? endpoint : without_trailing_slashes(endpoint) + std::string(route);
    }
    // Added before the final check, so that the check covers the URL with its query.
    apply_custom_request_fields(url, config.custom_fields);
    return guarded_endpoint(url, false);
}

domain::ProviderError response_too_large_error(std::optional<std::string> provider_id) {
    using locale::fill_placeholder;
    using locale::translate_key;
    // The division yields whole mebibytes for the text, so a limit that is not a multiple of 1 MiB
    // would be shown rounded down.
    return domain::ProviderError{fill_placeholder(translate_key("error.provider.response_too_large"), "{limit}",
                                                  std::to_string(kMaxChatResponseBytes / (1024 * 1024))),
                                 std::move(provider_id), domain::ActionErrorKind::ProviderError, std::nullopt};
}

domain::ProviderResult<std::string> send_chat_request(HttpRequest& request, const domain::ProviderConfig& config,
                                                      const HttpClientOptions& options, const ChatService& service,
                                                      long* status) {
    auto client = build_provider_http_client(options);
    if (!client) return tl::unexpected(client.error());
    // Both settings overwrite what the caller put into the request.
    request.cancel = config.cancel;
    request.max_body_bytes = kMaxChatResponseBytes;
    auto response = client->send(request);
    if (!response) {
        TransportError error = std::move(response.error());
        // Must run before the error is described, since both the log line and the returned error
        // are built from it.
        strip_url_credentials(error);
        if (!service.log_tag.empty())
            log::error("[{}] request failed: {}", service.log_tag, network_detail(error.describe()));
        return tl::unexpected(provider_transport_error(error, service.provider_id, service_name(config, service.display_name)));
    }
    // Set before the status is judged, so the caller learns it even when an error is returned.
    // After a transport failure the variable keeps its old value.
    if (status) *status = response->status;
    if (auto status_error = check_provider_response(*response, service_name(config, service.display_name), service.provider_id))
        return tl::unexpected(std::move(*status_error));
    // Checked after the status, so an oversized error reply is reported by its HTTP status and not
    // by its size.
    if (response->over_limit) return tl::unexpected(response_too_large_error(service.provider_id));
    return decode_utf8_lossy(response->body);
}

}  // namespace qvx::infrastructure::providers
