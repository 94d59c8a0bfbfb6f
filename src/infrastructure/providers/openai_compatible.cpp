/*
 * Builds, sends and reads chat and transcription requests for OpenAI-style services. Both calls
 * follow one order: form and check the URL, build the client, assemble and send the request, turn
 * transport errors and then bad statuses into failures, and finally read the body. Chat posts JSON
 * and watches the arriving data for the end of a stream, but takes text and usage from the
 * collected body afterwards; transcription posts a multipart form and expects one JSON object. An
 * empty text is logged as a warning and still returned as a success.
 */
#include "infrastructure/providers/openai_compatible.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"
#include "infrastructure/providers/openai_reply.hpp"
#include "infrastructure/providers/provider_errors.hpp"
#include "infrastructure/providers/request_body.hpp"
#include "infrastructure/providers/sse_parser.hpp"

namespace qvx::infrastructure::providers {

using domain::ProviderConfig;
using domain::ProviderError;
using domain::ProviderMessage;
using locale::fill_placeholder;
using locale::translate_key;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kLogPreviewChars = 1000;

// Rust-like debug form of an optional text for the config line; prompt texts are not
// logged, only their length.
std::string optional_length(const std::optional<std::string>& text) {
    return text ? fmt::format("Some(<{} chars>)", text->size()) : std::string("None");
}

std::string log_preview(std::string_view body) { return redact_secrets(cut_chars(body, kLogPreviewChars)); }

// The body as it may appear in a debug line: secret fields and audio data replaced.
// The body as the log may show it: message texts, images and audio by their sizes only
// (a prompt or the user's text never reaches the log), secret fields redacted.
std::string body_for_log(const Json& body, const ProviderConfig& config) {
    // Works on a copy, because the placeholders written below must not reach the body that is
    // sent.
    Json copy = body;
    redact_secret_body_fields(copy, config.custom_fields);
    auto by_length = [](Json& value, const char* label) {
        // Replaces a string by its size in bytes, so "hello" becomes "[TEXT_LEN=5]". Values of
        // other types are left as they are.
        if (value.is_string()) value = fmt::format("[{}={}]", label, value.get_ref<const std::string&>().size());
    };
    if (copy.contains("messages") && copy["messages"].is_array()) {
        for (auto& message : copy["messages"]) {
            if (!message.is_object() || !message.contains("content")) continue;
            if (message["content"].is_string()) {
                by_length(message["content"], "TEXT_LEN");
                continue;
            }
            // Content is either one string, handled above, or an array of parts; a part's text,
            // image and audio are each looked for separately.
            if (!message["content"].is_array()) continue;
            for (auto& part : message["content"]) {
                if (!part.is_object()) continue;
                if (part.contains("text")) by_length(part["text"], "TEXT_LEN");
                if (part.contains("image_url") && part["image_url"].is_object() && part["image_url"].contains("url"))
                    by_length(part["image_url"]["url"], "IMAGE_URL_LEN");
                if (part.contains("input_audio") && part["input_audio"].is_object() &&
                    part["input_audio"].contains("data"))
                    by_length(part["input_audio"]["data"], "AUDIO_B64_LEN");
            }
        }
    }
    // With the replace handler, invalid UTF-8 is written as replacement characters; the default
    // strict handler would throw, and a debug line could then abort the request. The indent of -1
    // keeps the output on one line.
    return log_preview(copy.dump(-1, ' ', false, Json::error_handler_t::replace));
}

HttpRequest& add_bearer(HttpRequest& request, const ProviderConfig& config) {
    // An empty key sends no Authorization header at all, which suits servers that need no key.
    if (!config.api_key.empty()) add_header_owned(request, "Authorization", "Bearer " + config.api_key);
    return request;
}

// URL with the connection's query fields, parsed once and checked: the URL that is sent.
domain::ProviderResult<EndpointUrl> request_url(const ProviderConfig& config, std::string_view route) {
    auto url = openai_compat_url(config.endpoint, route);
    if (!url) return tl::unexpected(url.error());
    apply_custom_request_fields(*url, config.custom_fields);
    return guarded_endpoint(*url, true);
}

ProviderError send_failure(const char* tag, TransportError error, const ProviderConfig& config) {
    // Must come first: both the log line and the returned error are made from this same object, so
    // credentials left in its URL would show up in both.
    strip_url_credentials(error);
    log::error("[OpenAI:{}] request failed: {}", tag, network_detail(error.describe()));
    return provider_transport_error(error, std::nullopt, service_name(config, "OpenAI"));
}

}  // namespace

OpenAiCompatProvider::OpenAiCompatProvider(std::optional<std::vector<std::string>> audio_formats,
                                           HttpClientOptions http_options)
    : audio_formats_(std::move(audio_formats)), http_options_(std::move(http_options)) {}

domain::ProviderResult<std::string> openai_compat_url(const std::optional<std::string>& endpoint,
                                                      std::string_view route) {
    std::string base = endpoint ? *endpoint : std::string(kOpenAiDefaultBase);
    if (auto refused = require_https_endpoint(base, true)) return tl::unexpected(std::move(*refused));
    while (!base.empty() && base.back() == '/') base.pop_back();
    const auto scheme_end = base.find("://");
    // The search starts three characters past the start of "://", so the scheme's own slashes are
    // not taken for the path. A bare host leaves the path empty.
    const auto path_start = scheme_end == std::string::npos ? std::string::npos : base.find('/', scheme_end + 3);
    const std::string path = path_start == std::string::npos ? std::string() : base.substr(path_start);
    // Compares against the path rather than the whole base: a host named "v1" directly after "://"
    // would otherwise look like a "/v1" ending. The size test keeps the subtraction from wrapping
    // around on a short path.
    auto ends_with = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // A base with path "/v1/" has already lost its trailing slash, so "/v1" matches and the route
    // is appended, giving "/v1/chat/completions". A path such as "/proxy/chat" matches nothing and
    // the base is returned unchanged.
    if (path.empty() || ends_with("/v1") || ends_with("/v2") || ends_with("/v3") || ends_with("/v4")) {
        return base + std::string(route);
    }
    return base;
}

Json build_openai_messages(const std::vector<ProviderMessage>& messages) {
    Json out = Json::array();
    for (const auto& message : messages) {
        // A message without attachments keeps its content as a plain string, even when it is
        // blank; the array of parts is used only when an image or audio is present.
        if (!message.image && !message.audio) {
            out.push_back({{"content", message.content}, {"role", message.role}});
            continue;
        }
        Json parts = Json::array();
        // Blank text beside an attachment is left out instead of being sent as an empty text part.
        if (is_non_blank(message.content)) parts.push_back({{"text", message.content}, {"type", "text"}});
        if (message.image) {
            // The image travels as a data URL labelled PNG, so its content has to be base64
            // already. Audio differs: its data and format go in two separate fields without a
            // prefix.
            parts.push_back({{"image_url", {{"url", "data:image/png;base64," + *message.image}}}, {"type", "image_url"}});
        }
        if (message.audio) {
            parts.push_back({{"input_audio", {{"data", *message.audio}, {"format", message.audio_format}}},
                             {"type", "input_audio"}});
        }
        out.push_back({{"content", std::move(parts)}, {"role", message.role}});
    }
    return out;
}

Json build_openai_chat_body(const std::vector<ProviderMessage>& messages, const ProviderConfig& config) {
    Json array = Json::array();
    // The system prompt goes in ahead of the conversation. The test is for presence only, so a
    // prompt that is set but empty still produces a message.
    if (config.system_prompt) array.push_back({{"content", *config.system_prompt}, {"role", "system"}});
    for (auto& m : build_openai_messages(messages)) array.push_back(std::move(m));
    Json body = {{"messages", std::move(array)}, {"model", config.model}};
    apply_request_params(body, domain::default_openai_request_params(), config);
    // Runs last, on a body that already holds the messages, the model and the standard parameters.
    apply_custom_body_fields(body, config.custom_fields);
    return body;
}

domain::ProviderResult<domain::ChatReply> OpenAiCompatProvider::chat(std::vector<ProviderMessage> messages,
                                                                     const ProviderConfig& config) {
    // The URL is checked before a client is built or a body assembled, so a refused endpoint fails
    // without any request being sent.
    auto url = request_url(config, kChatCompletionsRoute);
    if (!url) return tl::unexpected(url.error());
    auto client = build_provider_http_client(http_options_);
    if (!client) return tl::unexpected(client.error());

    const Json body = build_openai_chat_body(messages, config);
    log::debug("[OpenAI:chat] CONFIG: model={}, system_prompt={}, temperature={}, max_tokens={}, endpoint={}",
               config.model, optional_length(config.system_prompt), config.temperature, config.max_tokens,
               config.endpoint ? fmt::format("Some({:?})", url_for_display(*config.endpoint)) : std::string("None"));
    // The level is tested first because body_for_log copies and serializes the whole body, which
    // can be large when it carries base64 images or audio.
    if (log::would_log(log::Level::Debug)) log::debug("[OpenAI:chat] REQUEST_BODY: {}", body_for_log(body, config));

    HttpRequest request(std::move(*url));
    request.cancel = config.cancel;
    request.max_body_bytes = kMaxChatResponseBytes;
    add_request_header(request, "Content-Type", "application/json");
    add_bearer(request, config);
    apply_extra_headers(request, config.custom_fields);
    set_json_body(request, body);
    // A stream is read as it arrives and ends at its "[DONE]" line, even when the server
    // keeps the connection open.
    // The whole body may be one line (a reply that is not streamed): the body's own limit bounds it.
    SseParser watcher([](std::string_view line) { return !is_openai_stream_end(line); }, {},
                      SseLimits{.max_line_bytes = kMaxChatResponseBytes, .max_event_bytes = kMaxChatResponseBytes});
    // The callback holds the watcher by reference, which works because the watcher lives in this
    // function until send has returned. Returning false once the end line has been seen ends the
    // transfer. The watcher gathers no text itself; that is extracted from response->body below.
    request.on_data = [&watcher](std::string_view chunk) {
        watcher.feed(chunk);
        return !watcher.stopped();
    };

    auto response = client->send(request);
    if (!response) return tl::unexpected(send_failure("chat", std::move(response.error()), config));
    // The status is judged before the size limit, so an error status is reported as such even if
    // its body also ran over the limit.
    if (auto status_error = check_provider_response(*response, service_name(config, "OpenAI"))) return tl::unexpected(std::move(*status_error));
    if (response->over_limit) {
        // The message states the limit in whole mebibytes: 10 * 1024 * 1024 divided by 1024 * 1024
        // gives 10.
        return domain::provider_failure(fill_placeholder(translate_key("error.provider.response_too_large"),
                                                         "{limit}", std::to_string(kMaxChatResponseBytes / (1024 * 1024))));
    }
    // Invalid bytes are replaced before extraction, so the JSON and stream readers get valid UTF-8
    // instead of failing on one damaged character.
    const std::string text = decode_utf8_lossy(response->body);
    OpenAiReply reply = extract_openai_reply(text);
    // No text is not treated as an error: the status, the size, a redacted preview and the usage
    // are logged for diagnosis, and the empty reply is returned.
    if (reply.text.empty()) {
        log::warn("[OpenAI:chat] empty text in response \xE2\x80\x94 status={}, body_len={}, body_preview={}, token_usage={}",
                  response->status, response->body.size(), log_preview(text),
                  reply.usage ? fmt::format("Some({}/{}/{})", reply.usage->prompt_tokens,
                                            reply.usage->completion_tokens, reply.usage->total_tokens)
                              : std::string("None"));
    }
    return domain::ChatReply{std::move(reply.text), reply.usage};
}

domain::ProviderResult<std::string> OpenAiCompatProvider::transcribe(const std::filesystem::path& audio_path,
                                                                     const ProviderConfig& config) {
    auto url = request_url(config, kAudioTranscriptionsRoute);
    if (!url) return tl::unexpected(url.error());
    auto client = build_provider_http_client(http_options_);
    if (!client) return tl::unexpected(client.error());

    // The file is loaded after the URL and client checks, so a bad configuration fails without
    // reading the audio into memory.
    auto audio = read_audio_file(audio_path);
    if (!audio) return tl::unexpected(audio.error());

    HttpRequest request(std::move(*url));
    request.cancel = config.cancel;
    // Model and file are sent with each request. The language and prompt fields below are added
    // only when configured, so an unset one is absent from the form rather than empty.
    request.multipart.push_back({"model", config.model, std::nullopt, std::nullopt});
    request.multipart.push_back(audio_file_part(audio_path, std::move(*audio)));
    if (config.language) request.multipart.push_back({"language", *config.language, std::nullopt, std::nullopt});
    if (config.prompt) request.multipart.push_back({"prompt", *config.prompt, std::nullopt, std::nullopt});
    add_bearer(request, config);
    apply_extra_headers(request, config.custom_fields);

    auto response = client->send(request);
    if (!response) return tl::unexpected(send_failure("transcribe", std::move(response.error()), config));
    if (auto status_error = check_provider_response(*response, service_name(config, "OpenAI"))) return tl::unexpected(std::move(*status_error));

    auto transcript = read_openai_transcription_reply(response->body);
    // Tests for success first: a failure from the reader passes through without this warning,
    // while an empty transcript is logged and then returned as a success.
    if (transcript && transcript->empty()) {
        log::warn("[OpenAI:transcribe] empty text from response \xE2\x80\x94 status={}, body_len={}, body_preview={}",
                  response->status, response->body.size(), log_preview(decode_utf8_lossy(response->body)));
    }
    return transcript;
}

domain::ProviderResult<std::string> read_openai_transcription_reply(std::string_view body) {
    std::string parse_error;
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value
    // that is tested next.
    Json parsed = Json::parse(decode_utf8_lossy(body), nullptr, false);
    if (parsed.is_discarded()) {
        parse_error = "expected a JSON object";
    } else if (!parsed.is_object() || !parsed.contains("text") || !parsed["text"].is_string()) {
        // An object lands here when "text" is absent or not a string, and both cases give the same
        // message; an array or a bare value gets the type message.
        parse_error = parsed.is_object() ? "missing field `text`" : "invalid type: expected a JSON object";
    }
    if (!parse_error.empty()) {
        return domain::provider_failure(translate_key("error.provider.stream_error") + ": " + parse_error);
    }
    // Reached only with parse_error empty, which means "text" is known to exist and to be a
    // string, so get cannot throw.
    return parsed["text"].get<std::string>();
}

}  // namespace qvx::infrastructure::providers
