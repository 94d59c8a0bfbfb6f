/*
 * Sends one chat request to a service that follows the OpenAI chat-completions shape, with the
 * differences held in a ChatDialect value. The request URL is settled first, then headers and the
 * JSON body are put on the request, and the reply is read with the shared OpenAI reader. Failures
 * raised here carry the dialect's provider id, and a reply without text counts as a failure.
 */
#include "infrastructure/providers/chat_dialect.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "domain/preset_request_params.hpp"
#include "infrastructure/providers/openai_compatible.hpp"
#include "infrastructure/providers/openai_reply.hpp"
#include "infrastructure/providers/provider_errors.hpp"
#include "infrastructure/providers/request_body.hpp"
#include "infrastructure/providers/send_chat_request.hpp"

namespace qvx::infrastructure::providers {

using domain::ProviderConfig;
using domain::ProviderMessage;
using Json = nlohmann::json;

const ChatDialect kMistralDialect{"Mistral", "mistral", "https://api.mistral.ai/v1/chat/completions",
                                  "/v1/chat/completions", false, false};
const ChatDialect kPerplexityDialect{"Perplexity", "perplexity", "https://api.perplexity.ai/chat/completions",
                                     "/chat/completions", true, true};

namespace {

// Perplexity's shape: plain text, or a text part (always, even blank) and the image.
Json plain_image_messages(const std::vector<ProviderMessage>& messages) {
    Json out = Json::array();
    for (const auto& m : messages) {
        // Only content, role and image are read here. A message without an image keeps its content
        // as a bare string, not as a list of parts.
        if (!m.image) {
            out.push_back({{"content", m.content}, {"role", m.role}});
            continue;
        }
        Json parts = Json::array();
        parts.push_back({{"text", m.content}, {"type", "text"}});
        // The image goes into the data URI as it stands, so it must already be base64 text and is
        // labelled PNG whatever it holds.
        parts.push_back({{"image_url", {{"url", "data:image/png;base64," + *m.image}}}, {"type", "image_url"}});
        out.push_back({{"content", std::move(parts)}, {"role", m.role}});
    }
    return out;
}

}  // namespace

Json build_dialect_chat_body(const ChatDialect& dialect, const std::vector<ProviderMessage>& messages,
                             const ProviderConfig& config) {
    Json array = Json::array();
    // Pushed before the conversation so that the system message comes first; an empty prompt adds
    // no message at all.
    if (config.system_prompt && !config.system_prompt->empty())
        array.push_back({{"content", *config.system_prompt}, {"role", "system"}});
    // The chosen array is a temporary that lives until the loop ends, so its elements can be moved
    // out instead of copied.
    for (auto& m : dialect.plain_image_messages ? plain_image_messages(messages) : build_openai_messages(messages))
        array.push_back(std::move(m));
    Json body = {{"messages", std::move(array)}, {"model", config.model}};
    // Both dialects use the same parameter list. The connection's own fields come after it because
    // they act on the otherwise finished body.
    apply_request_params(body, domain::mistral_request_params(), config);
    apply_custom_body_fields(body, config.custom_fields);
    return body;
}

domain::ProviderResult<domain::ChatReply> dialect_chat(const ChatDialect& dialect,
                                                       const std::vector<ProviderMessage>& messages,
                                                       const ProviderConfig& config, const HttpClientOptions& options) {
    const std::optional<std::string> provider_id{std::string(dialect.provider_id)};
    auto url = cloud_route_url(config, dialect.default_url, kChatCompletionsRoute, dialect.route);
    if (!url) {
        // The URL helper is not given the dialect, so the provider id is stamped on its error
        // here.
        url.error().provider_id = provider_id;
        return tl::unexpected(std::move(url.error()));
    }
    if (dialect.logs) log::debug("[{}:chat] model={}, endpoint={}", dialect.display_name, config.model, url->display());

    HttpRequest request(std::move(*url));
    // Sent also without a key: the service answers 401 itself.
    add_header_owned(request, "Authorization", "Bearer " + config.api_key);
    add_request_header(request, "Content-Type", "application/json");
    apply_extra_headers(request, config.custom_fields);
    set_json_body(request, build_dialect_chat_body(dialect, messages, config));

    // Kept in a named local because ChatService receives only a view of it, which must stay valid
    // during the call. With logs off the view is empty.
    const std::string tag = fmt::format("{}:chat", dialect.display_name);
    long status = 0;
    auto body = send_chat_request(request, config, options,
                                  ChatService{dialect.display_name, provider_id, dialect.logs ? tag : std::string_view()},
                                  &status);
    if (!body) return tl::unexpected(std::move(body.error()));
    OpenAiReply reply = extract_openai_reply(*body);
    // A request that succeeded can still end here. The status is kept only for this log line, and
    // the preview is limited to 1000 characters.
    if (reply.text.empty()) {
        if (dialect.logs)
            log::warn("[{}:chat] empty text in response \xE2\x80\x94 status={}, body_preview={}", dialect.display_name,
                      status, redact_secrets(cut_chars(*body, 1000)));
        return domain::provider_failure(fmt::format("{} returned empty response", dialect.display_name),
                                        domain::ActionErrorKind::ProviderError, provider_id);
    }
    return domain::ChatReply{std::move(reply.text), reply.usage};
}

}  // namespace qvx::infrastructure::providers
