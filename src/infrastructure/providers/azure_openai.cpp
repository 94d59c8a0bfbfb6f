/*
 * Sends chat and transcription requests to Azure OpenAI, through either deployment routes or the
 * v1 API. Both calls prepare what does not change, such as the route URL and the messages or
 * audio, and hand the rest to with_token_retry as a closure. Each run of the closure gets a
 * credential, builds the request from scratch, sends it and returns a result or an error with its
 * HTTP status. Because the closure may run twice, it must not move from or alter what it captures.
 */
#include "infrastructure/providers/azure_openai.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "domain/preset_request_params.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/azure_oauth2.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"
#include "infrastructure/providers/openai_compatible.hpp"
#include "infrastructure/providers/openai_reply.hpp"
#include "infrastructure/providers/provider_errors.hpp"
#include "infrastructure/providers/request_body.hpp"
#include "infrastructure/providers/send_chat_request.hpp"

namespace qvx::infrastructure::providers {

using domain::ActionErrorKind;
using domain::ProviderConfig;
using domain::ProviderError;
using locale::fill_placeholder;
using locale::translate_key;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kAzureName = "Azure OpenAI";

// A failed attempt and the HTTP status that caused it (0 when none did): the one retry
// after a refused token is decided on that status, never on the message text.
struct AttemptFailure {
    ProviderError error;
    long status = 0;
};
template <typename T>
using Attempt = tl::expected<T, AttemptFailure>;

// Leaving the status at 0 marks a failure that had no HTTP reply of its own to blame, and so rules
// out the retry.
tl::unexpected<AttemptFailure> failed(ProviderError error, long status = 0) {
    return tl::unexpected(AttemptFailure{std::move(error), status});
}

// Also passed to status_error as its `other`, so the parameters must keep fitting a text and a
// kind.
ProviderError connection_failed(std::string_view error, ActionErrorKind kind) {
    std::string message = fill_placeholder(translate_key("error.provider_connection"), "{provider}", kAzureName);
    return ProviderError{fill_placeholder(message, "{error}", error), std::nullopt, kind, std::nullopt};
}

ProviderError transcription_failed(std::string_view error, ActionErrorKind kind = ActionErrorKind::ProviderError) {
    return ProviderError{fill_placeholder(translate_key("error.provider_transcription"), "{error}", error), std::nullopt,
                         kind, std::nullopt};
}

// The error of a status outside 200..299; `other` words the statuses without a hint.
template <typename Other>
ProviderError status_error(long status, std::string_view body, Other other) {
    const std::string detail = network_detail(decode_utf8_lossy(body));
    // 408 and 5xx count as the service being unavailable; the rest, 429 included, are provider
    // errors. So 503 gives ProviderUnavailable with the text "HTTP 503: ..." worded by `other`,
    // while 429 gives ProviderError with its hint.
    const ActionErrorKind kind = (status == 408 || (status >= 500 && status <= 599)) ? ActionErrorKind::ProviderUnavailable
                                                                                     : ActionErrorKind::ProviderError;
    const char* hint = status == 429 ? "error.provider.azure_429_hint"
                       : status == 404 ? "error.provider.azure_404_hint"
                       : status == 403 ? "error.provider.azure_403_hint"
                                       : nullptr;
    // A hint bypasses `other`, so chat and transcription show the same text for 403, 404 and 429.
    if (hint) return ProviderError{fill_placeholder(translate_key(hint), "{detail}", detail), std::nullopt, kind, std::nullopt};
    return other(fmt::format("HTTP {}: {}", status, detail), kind);
}

// Takes the error by value: the credentials are stripped from a copy, and the caller can still
// read the kind from its own error.
std::string transport_text(TransportError error) {
    strip_url_credentials(error);
    return network_detail(error.describe());
}

void add_auth(HttpRequest& request, const ProviderConfig& config, const std::string& secret) {
    // The header depends on the API format, not on the auth method: the v1 API gets a Bearer
    // header even for a plain API key, and the deployment routes get "api-key" even for an OAuth2
    // token.
    if (uses_azure_v1_api(config)) add_header_owned(request, "Authorization", "Bearer " + secret);
    else add_request_header(request, "api-key", secret);
}

// Runs the attempt; after a 401 in OAuth2 mode, once more with a fresh token.
template <typename T, typename F>
domain::ProviderResult<T> with_token_retry(const ProviderConfig& config, const char* retry_line, F attempt) {
    // Runs at most twice: only round 0 can reach the continue, and round 1 returns whatever it
    // gets.
    for (int round = 0;; ++round) {
        Attempt<T> result = attempt();
        if (result) return std::move(*result);
        if (round == 0 && result.error().status == 401 && config.auth_method == domain::AuthMethod::OAuth2) {
            // The refused token must leave the cache first, or the next attempt would be handed
            // the same one until it nears its expiry.
            invalidate_oauth2_token(config);
            log::info("{}", retry_line);
            continue;
        }
        return tl::unexpected(std::move(result.error().error));
    }
}

}  // namespace

// The clock must not be null, since chat and transcribe dereference it in each attempt.
AzureOpenAiProvider::AzureOpenAiProvider(HttpClientOptions http_options, std::shared_ptr<Clock> clock)
    : http_options_(std::move(http_options)), clock_(std::move(clock)) {}

// Anything but exactly "v1", including no format at all, selects the deployment routes.
bool uses_azure_v1_api(const ProviderConfig& config) { return config.api_format && *config.api_format == "v1"; }

domain::ProviderResult<std::string> azure_route_url(const ProviderConfig& config, std::string_view route) {
    if (!config.endpoint)
        return domain::provider_failure("Azure OpenAI requires an endpoint URL", ActionErrorKind::MissingConfig);
    if (auto refused = require_https_endpoint(*config.endpoint, false)) return tl::unexpected(std::move(*refused));
    // Trailing slashes are removed so that the join does not produce "//". For the route
    // "chat/completions", the v1 API gives the path "/openai/v1/chat/completions"; otherwise a
    // model "my-model" gives "/openai/deployments/my-model/chat/completions" plus the api-version
    // query. There the model is part of the path and has to be encoded.
    const std::string base = without_trailing_slashes(*config.endpoint);
    if (uses_azure_v1_api(config)) return base + "/openai/v1/" + std::string(route);
    return base + "/openai/deployments/" + encode_path_segment(config.model) + "/" + std::string(route) +
           "?api-version=" + percent_encode(config.api_version.value_or(std::string(kAzureDefaultApiVersion)));
}

domain::ProviderResult<domain::ChatReply> AzureOpenAiProvider::chat(std::vector<domain::ProviderMessage> messages,
                                                                    const ProviderConfig& config) {
    auto base_url = azure_route_url(config, "chat/completions");
    if (!base_url) return tl::unexpected(base_url.error());
    Json message_list = Json::array();
    // The system prompt becomes the first message of the list; an empty one is left out.
    if (config.system_prompt && !config.system_prompt->empty())
        message_list.push_back({{"content", *config.system_prompt}, {"role", "system"}});
    for (auto& m : build_openai_messages(messages)) message_list.push_back(std::move(m));

    return with_token_retry<domain::ChatReply>(config, "OAuth2 token rejected (401), retrying with fresh token",
                                               [&]() -> Attempt<domain::ChatReply> {
        // Asked for inside the attempt, so that the second round sees the emptied cache and
        // fetches a new token.
        auto credential = azure_oauth2_token(http_options_, config, *clock_);
        // No status is passed on, so a 401 from the token endpoint itself is not taken for a
        // refused token and is not retried.
        if (!credential) return failed(credential.error());
        // message_list is copied, not moved, because a retry builds the body again.
        Json body = {{"messages", message_list}, {"model", config.model}};
        if (credential->app_key) {
            // "user" is a string that itself holds JSON: the app key abc is sent as the text
            // {"appkey":"abc"}.
            body["user"] = Json{{"appkey", *credential->app_key}}.dump();
        } else if (config.auth_method == domain::AuthMethod::OAuth2) {
            log::warn("OAuth2 mode active but no app_key configured \xE2\x80\x94 'user' field will be omitted from request");
        }
        apply_request_params(body, domain::azure_openai_request_params(), config);
        apply_custom_body_fields(body, config.custom_fields);
        // Each attempt starts from a fresh copy, so custom fields added to the URL are not added a
        // second time on a retry.
        std::string url_text = *base_url;
        apply_custom_request_fields(url_text, config.custom_fields);
        // The check comes after the custom fields, so it covers the URL that is really used.
        auto url = guarded_endpoint(url_text, false);
        if (!url) return failed(url.error());
        auto client = build_provider_http_client(http_options_);
        if (!client) return failed(client.error());

        HttpRequest request(std::move(*url));
        request.cancel = config.cancel;
        request.max_body_bytes = kMaxChatResponseBytes;
        add_auth(request, config, credential->secret);
        set_json_body(request, body);
        apply_extra_headers(request, config.custom_fields);
        auto response = client->send(request);
        if (!response) {
            return failed(connection_failed(transport_text(response.error()), transport_error_kind(response.error())));
        }
        // The status is tested before the size limit, so an oversized error reply is still
        // reported by its status, and an oversized 401 can still lead to the retry.
        if (response->status < 200 || response->status > 299)
            return failed(status_error(response->status, response->body, connection_failed), response->status);
        if (response->over_limit) return failed(response_too_large_error());
        OpenAiReply reply = extract_openai_reply(decode_utf8_lossy(response->body));
        return domain::ChatReply{std::move(reply.text), reply.usage};
    });
}

domain::ProviderResult<std::string> AzureOpenAiProvider::transcribe(const std::filesystem::path& audio_path,
                                                                    const ProviderConfig& config) {
    auto base_url = azure_route_url(config, "audio/transcriptions");
    if (!base_url) return tl::unexpected(base_url.error());
    // Read once, before the first attempt; a retry sends the same bytes, even if the file has
    // changed or gone since.
    auto audio = read_audio_file(audio_path);
    if (!audio) return tl::unexpected(transcription_failed(audio.error().message));

    return with_token_retry<std::string>(
        config, "OAuth2 token rejected (401) during transcription, retrying with fresh token",
        [&]() -> Attempt<std::string> {
            auto credential = azure_oauth2_token(http_options_, config, *clock_);
            if (!credential) return failed(credential.error());
            std::string url_text = *base_url;
            apply_custom_request_fields(url_text, config.custom_fields);
            auto url = guarded_endpoint(url_text, false);
            if (!url) return failed(url.error());
            auto client = build_provider_http_client(http_options_);
            if (!client) return failed(client.error());

            HttpRequest request(std::move(*url));
            request.cancel = config.cancel;
            request.multipart.push_back({"model", config.model, std::nullopt, std::nullopt});
            request.multipart.push_back(audio_file_part(audio_path, *audio));
            // An empty language or prompt counts as not set, and its part is left out of the form.
            if (config.language && !config.language->empty())
                request.multipart.push_back({"language", *config.language, std::nullopt, std::nullopt});
            if (config.prompt && !config.prompt->empty())
                request.multipart.push_back({"prompt", *config.prompt, std::nullopt, std::nullopt});
            add_auth(request, config, credential->secret);
            apply_extra_headers(request, config.custom_fields);
            auto response = client->send(request);
            if (!response)
                return failed(transcription_failed(transport_text(response.error()), transport_error_kind(response.error())));
            auto transcript = read_azure_transcription_reply(response->status, response->body);
            // The status goes along with any failure, even a 200 whose body is not JSON; only a
            // 401 can start a second round.
            if (!transcript) return failed(std::move(transcript.error()), response->status);
            return std::move(*transcript);
        });
}

domain::ProviderResult<std::string> read_azure_transcription_reply(long status, std::string_view body) {
    if (status < 200 || status > 299)
        return tl::unexpected(status_error(status, body, [](std::string text, ActionErrorKind kind) {
            return transcription_failed(text, kind);
        }));
    auto parsed = Json::parse(decode_utf8_lossy(body), nullptr, false);
    if (parsed.is_discarded()) return tl::unexpected(transcription_failed("the reply is not JSON"));
    auto text = parsed.is_object() ? parsed.find("text") : parsed.end();
    // Valid JSON without a string "text" counts as an empty transcript, not as a failure: {"text":
    // 5} gives "". Only a body that is not JSON at all is an error.
    if (!parsed.is_object() || text == parsed.end() || !text->is_string()) return std::string();
    return text->get<std::string>();
}

void AzureOpenAiProvider::evict_connection(const std::string& connection_id, const std::optional<std::string>& token_url) {
    // Tokens live in the process-wide cache, not in this object, so evicting through one provider
    // instance takes effect for all of them.
    azure_evict_connection(connection_id, token_url);
}

}  // namespace qvx::infrastructure::providers
