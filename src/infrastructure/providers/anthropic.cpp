/*
 * Turns chat messages into one messages request, and the reply, streamed or whole, into text and
 * token usage. The reply is parsed twice: while bytes arrive, a watcher only looks for the end of
 * the stream, and afterwards read_anthropic_reply extracts the content from the complete body. The
 * body builder and the reply readers keep no state between calls.
 */
#include "infrastructure/providers/anthropic.hpp"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/outside_json.hpp"
#include "domain/preset_request_params.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"
#include "infrastructure/providers/openai_compatible.hpp"
#include "infrastructure/providers/request_body.hpp"
#include "infrastructure/providers/send_chat_request.hpp"
#include "infrastructure/providers/sse_parser.hpp"

namespace qvx::infrastructure::providers {

using domain::ProviderConfig;
using domain::ProviderMessage;
using Json = nlohmann::json;

namespace {

const ChatService kService{"Anthropic", std::string("anthropic"), ""};

// An unsigned count at the pointer, capped to 32 bits; nothing when absent or not unsigned.
std::optional<std::uint32_t> count_at(const Json& value, const char* pointer) {
    const Json::json_pointer ptr(pointer);
    // The pointer is tested first because at() throws when the path does not resolve.
    if (!value.is_object() || !value.contains(ptr)) return std::nullopt;
    const auto& found = value.at(ptr);
    if (!found.is_number_unsigned()) return std::nullopt;
    const auto v = found.get<std::uint64_t>();
    // 5,000,000,000 becomes 4,294,967,295 here; a bare cast would wrap it to 705,032,704.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Two zero counts mean that no usage was reported. The total is added in 64 bits and then capped,
// so 4,000,000,000 + 1,000,000,000 gives 4,294,967,295 instead of wrapping.
std::optional<domain::TokenUsage> usage_of(std::uint32_t input, std::uint32_t output) {
    if (input == 0 && output == 0) return std::nullopt;
    return domain::TokenUsage{input, output, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                 std::uint64_t(input) + output, std::numeric_limits<std::uint32_t>::max()))};
}

}  // namespace

Json build_anthropic_body(const std::vector<ProviderMessage>& messages, const ProviderConfig& config) {
    Json array = Json::array();
    for (const auto& m : messages) {
        // Any role other than "user" is sent as "assistant"; the system prompt travels in the
        // body's own "system" field instead.
        Json entry = {{"role", m.role == "user" ? "user" : "assistant"}};
        if (!m.image) {
            entry["content"] = m.content;
        } else {
            // An image needs the array form of "content". The image block comes first, and a blank
            // text adds no block, so an image without a caption gives an array of one element.
            Json blocks = Json::array();
            blocks.push_back({{"source", {{"data", *m.image}, {"media_type", "image/png"}, {"type", "base64"}}},
                              {"type", "image"}});
            if (is_non_blank(m.content)) blocks.push_back({{"text", m.content}, {"type", "text"}});
            entry["content"] = std::move(blocks);
        }
        array.push_back(std::move(entry));
    }
    // "system" is present even without a prompt, then as an empty string.
    Json body = {{"messages", std::move(array)}, {"model", config.model}, {"system", config.system_prompt.value_or("")}};
    // The custom fields come last, so they are applied to a body that already holds the request
    // parameters.
    apply_request_params(body, domain::anthropic_request_params(), config);
    apply_custom_body_fields(body, config.custom_fields);
    return body;
}

std::string collect_anthropic_text_blocks(const Json& blocks) {
    std::string text;
    if (!blocks.is_array()) return text;
    for (const auto& block : blocks) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto value = block.find("text");
        if (type != block.end() && *type == "text" && value != block.end() && value->is_string())
            text += value->get_ref<const std::string&>();
    }
    return text;
}

domain::ChatReply read_anthropic_reply(std::string_view body) {
    // The skipped white space only serves to choose the format; the parsers below get the whole
    // body.
    std::string_view rest = body;
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '{') {
        auto parsed = qvx::json::parse_outside_json(body);
        // A body that starts with "{" but does not parse falls through to the event reader. One
        // that parses is final, even if it has no "content" and so gives an empty text.
        if (!parsed.is_discarded()) {
            domain::ChatReply reply;
            if (parsed.is_object() && parsed.contains("content")) reply.text = collect_anthropic_text_blocks(parsed["content"]);
            reply.usage = usage_of(count_at(parsed, "/usage/input_tokens").value_or(0),
                                   count_at(parsed, "/usage/output_tokens").value_or(0));
            return reply;
        }
    }
    domain::ChatReply reply;
    std::uint32_t input = 0, output = 0;
    // Returning true goes on to the next line and false ends the reading. Lines without data,
    // broken JSON and events without a string "type" are skipped, so one odd event does not lose
    // the text gathered so far.
    SseParser parser([&](std::string_view line) {
        auto payload = sse_data_payload(line);
        if (!payload) return true;
        if (*payload == "[DONE]") return false;
        auto event = qvx::json::parse_outside_json(*payload);
        if (event.is_discarded() || !event.is_object()) return true;
        auto type = event.find("type");
        if (type == event.end() || !type->is_string()) return true;
        const auto& name = type->get_ref<const std::string&>();
        if (name == "message_stop") return false;
        if (name == "content_block_delta") {
            auto delta = event.find("delta");
            // The null default makes a missing "type" compare unequal instead of throwing.
            if (delta != event.end() && delta->is_object() && delta->value("type", Json()) == "text_delta") {
                auto text = delta->find("text");
                if (text != delta->end() && text->is_string()) reply.text += text->get_ref<const std::string&>();
            }
        } else if (name == "message_start") {
            // The two counts come from different events: input from message_start, output from
            // message_delta. A later count replaces the earlier one, so output counts of 12 and
            // then 40 give 40, not 52; an event without a count leaves the last one standing.
            input = count_at(event, "/message/usage/input_tokens").value_or(input);
        } else if (name == "message_delta") {
            output = count_at(event, "/usage/output_tokens").value_or(output);
        }
        return true;
    });
    parser.feed(body);
    parser.finish();
    reply.usage = usage_of(input, output);
    return reply;
}

domain::ProviderResult<domain::ChatReply> AnthropicProvider::chat(std::vector<ProviderMessage> messages,
                                                                  const ProviderConfig& config) {
    auto url = cloud_route_url(config, kAnthropicMessagesUrl, "/messages", "/v1/messages");
    if (!url) return tl::unexpected(std::move(url.error()));
    HttpRequest request(std::move(*url));
    add_request_header(request, "x-api-key", config.api_key);
    add_request_header(request, "anthropic-version", kAnthropicVersion);
    add_request_header(request, "content-type", "application/json");
    apply_extra_headers(request, config.custom_fields);
    set_json_body(request, build_anthropic_body(messages, config));
    // A stream is read as it arrives and ends at its message_stop, even when the server
    // keeps the connection open. A reply that is not streamed is one line: the body's own
    // limit bounds it.
    SseParser watcher(
        [](std::string_view line) {
            auto payload = sse_data_payload(line);
            if (!payload) return true;
            if (*payload == "[DONE]") return false;
            auto event = qvx::json::parse_outside_json(*payload);
            // is_object() must come first: value() throws on anything else, including the
            // discarded result of a failed parse.
            return !(event.is_object() && event.value("type", Json()) == "message_stop");
        },
        {}, SseLimits{.max_line_bytes = kMaxChatResponseBytes, .max_event_bytes = kMaxChatResponseBytes});
    // The callback holds a reference to watcher, which therefore has to stay alive until
    // send_chat_request returns. Its return value turns false once the watcher has seen the end of
    // the stream.
    request.on_data = [&watcher](std::string_view chunk) {
        watcher.feed(chunk);
        return !watcher.stopped();
    };
    auto body = send_chat_request(request, config, http_options_, kService);
    if (!body) return tl::unexpected(std::move(body.error()));
    return read_anthropic_reply(*body);
}

}  // namespace qvx::infrastructure::providers
