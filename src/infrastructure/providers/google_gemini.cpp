/*
 * Turns a conversation into one streaming Gemini request and gathers the reply.
 * GeminiProvider::chat builds the URL, headers and JSON body, then sends them with a callback that
 * feeds arriving bytes to a GeminiChunkReader. The reader cuts out complete JSON objects, and
 * collect_gemini_chunk_text adds their text to the answer. Once sending has succeeded,
 * read_gemini_usage takes the token counts from the full body, which is kept alongside the stream.
 */
#include "infrastructure/providers/google_gemini.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/outside_json.hpp"
#include "domain/preset_request_params.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"
#include "infrastructure/providers/request_body.hpp"
#include "infrastructure/providers/send_chat_request.hpp"

namespace qvx::infrastructure::providers {

using domain::ProviderConfig;
using domain::ProviderMessage;
using Json = nlohmann::json;

namespace {

const ChatService kGeminiService{"Google Gemini", std::string("google"), ""};

// A count that is missing, negative, fractional or not a number reads as 0, and one too large for
// 32 bits becomes 4294967295 instead of wrapping.
std::uint32_t gemini_count_of(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(),
                                                              std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Json build_gemini_body(const std::vector<ProviderMessage>& messages, const ProviderConfig& config) {
    Json contents = Json::array();
    for (const auto& m : messages) {
        Json parts = Json::array();
        if (m.image) parts.push_back({{"inline_data", {{"data", *m.image}, {"mime_type", "image/png"}}}});
        if (m.audio) parts.push_back({{"inline_data", {{"data", *m.audio}, {"mime_type", "audio/" + m.audio_format}}}});
        // Blank text beside an image or audio part is dropped, but a message with neither still
        // gets its text part, even an empty one, so "parts" is never empty.
        if (parts.empty() || is_non_blank(m.content)) parts.push_back({{"text", m.content}});
        // Any role other than "user" goes out as "model".
        contents.push_back({{"parts", std::move(parts)}, {"role", m.role == "user" ? "user" : "model"}});
    }
    Json body = {{"contents", std::move(contents)}};
    // The system prompt travels beside "contents", not as a message in it.
    if (config.system_prompt && !config.system_prompt->empty())
        body["system_instruction"] = {{"parts", Json::array({{{"text", *config.system_prompt}}})}};
    // Parameters and custom fields come last, so they are applied to a body that already holds the
    // conversation.
    apply_request_params(body, domain::google_request_params(), config);
    apply_custom_body_fields(body, config.custom_fields);
    return body;
}

// Takes the text by value and returns it, so the caller can move its buffer in and out instead of
// copying it for each chunk. A level that is missing or has the wrong type is skipped, so a chunk
// with usage only adds nothing.
std::string collect_gemini_chunk_text(const Json& chunk, std::string text) {
    if (!chunk.is_object()) return text;
    auto candidates = chunk.find("candidates");
    if (candidates == chunk.end() || !candidates->is_array()) return text;
    for (const auto& candidate : *candidates) {
        if (!candidate.is_object()) continue;
        auto content = candidate.find("content");
        if (content == candidate.end() || !content->is_object()) continue;
        auto parts = content->find("parts");
        if (parts == content->end() || !parts->is_array()) continue;
        for (const auto& part : *parts) {
            if (!part.is_object()) continue;
            auto t = part.find("text");
            if (t != part.end() && t->is_string()) text += t->get_ref<const std::string&>();
        }
    }
    return text;
}

std::optional<domain::TokenUsage> read_gemini_usage(std::string_view body) {
    auto parsed = qvx::json::parse_outside_json(body);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    // Walks backwards, so the counts nearest the end of the reply win over earlier ones.
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
        if (!it->is_object()) continue;
        auto meta = it->find("usageMetadata");
        if (meta == it->end() || !meta->is_object()) continue;
        const std::uint32_t prompt = gemini_count_of(*meta, "promptTokenCount");
        const std::uint32_t completion = gemini_count_of(*meta, "candidatesTokenCount");
        if (prompt == 0 && completion == 0) continue;
        auto total = meta->find("totalTokenCount");
        // Added in 64 bits and then capped, so the sum cannot wrap. Without a usable total in the
        // reply, 12 prompt and 30 completion tokens give 42; a total that is present is taken as
        // it stands.
        const std::uint32_t sum = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t(prompt) + completion, std::numeric_limits<std::uint32_t>::max()));
        return domain::TokenUsage{prompt, completion,
                                  total != meta->end() && total->is_number_unsigned() ? gemini_count_of(*meta, "totalTokenCount")
                                                                                      : sum};
    }
    return std::nullopt;
}

// The state lives in members, so a chunk may be split between calls at any byte, even inside a
// string or after a backslash. Working by byte suits UTF-8, whose multi-byte characters never
// contain the ASCII codes tested here.
void GeminiChunkReader::feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (done_) return;
        if (nest_ == 0) {
            if (c == '{') {
                nest_ = 1;
                current_.assign(1, c);
            } else if (c == '[') {
                in_array_ = true;
            } else if (c == ']' && in_array_) {
                done_ = true;
            }
            continue;  // blanks and "," between chunks
        }
        current_ += c;
        if (in_string_) {
            // A backslash covers just the next byte: in \" the quote stays inside the string,
            // while in \\" the quote closes it.
            if (escape_) escape_ = false;
            else if (c == '\\') escape_ = true;
            else if (c == '"') in_string_ = false;
            // Brackets inside a string must not change nest_, or text such as "}" would end the
            // chunk early.
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++nest_;
        } else if (c == '}' || c == ']') {
            if (--nest_ == 0) {
                // The view points into current_, which is cleared next, so the callback must use
                // or copy it before returning.
                on_chunk_(current_);
                current_.clear();
            }
        }
    }
}

domain::ProviderResult<domain::ChatReply> GeminiProvider::chat(std::vector<ProviderMessage> messages,
                                                               const ProviderConfig& config) {
    // The model is encoded as one segment, so a "/" in its name becomes "%2F" and cannot add a
    // path level.
    const std::string route = "/models/" + encode_path_segment(config.model) + ":streamGenerateContent";
    auto url = cloud_route_url(config, std::string(kGeminiDefaultBase) + route, "", route);
    if (!url) return tl::unexpected(std::move(url.error()));
    HttpRequest request(std::move(*url));
    add_request_header(request, "x-goog-api-key", config.api_key);
    add_request_header(request, "Content-Type", "application/json");
    apply_extra_headers(request, config.custom_fields);
    set_json_body(request, build_gemini_body(messages, config));

    std::string text;
    GeminiChunkReader reader([&](std::string_view object) {
        auto chunk = qvx::json::parse_outside_json(object);
        // An object that does not parse is passed over, and the text gathered so far is kept.
        if (!chunk.is_discarded()) text = collect_gemini_chunk_text(chunk, std::move(text));
    });
    // Chunks are taken as they arrive; the reading ends when the reply array closes.
    request.on_data = [&reader](std::string_view bytes) {
        reader.feed(bytes);
        // Returning false ends the transfer. HttpClient::send treats that as success, and on_body
        // has stored these bytes already, so the body still includes the closing "]" that
        // read_gemini_usage needs.
        return !reader.done();
    };
    auto body = send_chat_request(request, config, http_options_, kGeminiService);
    if (!body) return tl::unexpected(std::move(body.error()));
    // A reply that arrived without trouble but yielded no text is reported as a failure, not as an
    // empty answer.
    if (text.empty()) {
        return domain::provider_failure("Google Gemini: response contained no text content",
                                        domain::ActionErrorKind::ProviderError, std::string("google"));
    }
    return domain::ChatReply{std::move(text), read_gemini_usage(*body)};
}

}  // namespace qvx::infrastructure::providers
