/*
 * Turns a chat reply body into text and token counts, whichever of two shapes it has. A body that
 * opens with a brace is tried as one JSON object; if that fails to parse, or the body starts
 * differently, it is fed line by line through an SSE parser that appends text deltas and keeps the
 * latest usable usage. Both paths share the same usage reader, which tolerates missing or odd
 * counts.
 */
#include "infrastructure/providers/openai_reply.hpp"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/outside_json.hpp"
#include "infrastructure/providers/sse_parser.hpp"

namespace qvx::infrastructure::providers {

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// A missing, negative, fractional or non-numeric count reads as 0, so a malformed usage field
// never raises an exception.
std::uint64_t count_of(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

// Clamps instead of letting the cast wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t capped(std::uint64_t v) { return static_cast<std::uint32_t>(v > kMaxCount ? kMaxCount : v); }

std::string string_at(const nlohmann::json& value, const char* pointer) {
    const nlohmann::json::json_pointer ptr(pointer);
    // The contains test comes first because at throws on a path that does not exist, such as an
    // empty choices array.
    if (!value.contains(ptr)) return {};
    const auto& found = value.at(ptr);
    return found.is_string() ? found.get<std::string>() : std::string();
}

}  // namespace

std::optional<domain::TokenUsage> extract_openai_usage(const nlohmann::json& usage) {
    if (!usage.is_object()) return std::nullopt;
    const std::uint64_t prompt = count_of(usage, "prompt_tokens");
    const std::uint64_t completion = count_of(usage, "completion_tokens");
    if (prompt == 0 && completion == 0) return std::nullopt;
    domain::TokenUsage out;
    out.prompt_tokens = capped(prompt);
    out.completion_tokens = capped(completion);
    auto total = usage.find("total_tokens");
    // A total that is negative or not an integer counts as missing. The sum then replaces it,
    // added in 64 bits before capping: 3000000000 + 2000000000 gives 4294967295.
    const bool has_total = total != usage.end() &&
                           (total->is_number_unsigned() || (total->is_number_integer() && total->get<std::int64_t>() >= 0));
    out.total_tokens = has_total ? capped(count_of(usage, "total_tokens")) : capped(prompt + completion);
    return out;
}

bool is_openai_stream_end(std::string_view line) {
    auto payload = sse_data_payload(line);
    return payload && *payload == "[DONE]";
}

OpenAiReply extract_openai_reply(std::string_view body) {
    OpenAiReply reply;
    // Leading whitespace is skipped just to find the first significant character; the parsers
    // below still get the whole body.
    std::string_view rest = body;
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '{') {
        auto parsed = qvx::json::parse_outside_json(body);
        if (!parsed.is_discarded()) {
            reply.text = string_at(parsed, "/choices/0/message/content");
            if (parsed.is_object() && parsed.contains("usage")) reply.usage = extract_openai_usage(parsed["usage"]);
            return reply;
        }
    }
    // Returning true moves on to the next line and false stops the parser, so lines without a data
    // payload and chunks that are not valid JSON are skipped without losing the text gathered so
    // far.
    SseParser parser([&](std::string_view line) {
        auto payload = sse_data_payload(line);
        if (!payload) return true;
        if (*payload == "[DONE]") return false;
        auto chunk = qvx::json::parse_outside_json(*payload);
        if (chunk.is_discarded()) return true;
        const nlohmann::json::json_pointer delta("/choices/0/delta/content");
        if (chunk.contains(delta) && chunk.at(delta).is_string()) reply.text += chunk.at(delta).get<std::string>();
        if (chunk.is_object() && chunk.contains("usage")) {
            // Overwrites only with a usable value, so a later chunk whose usage is null or all
            // zeros does not erase earlier counts.
            if (auto usage = extract_openai_usage(chunk["usage"])) reply.usage = usage;
        }
        return true;
    });
    parser.feed(body);
    parser.finish();
    return reply;
}

}  // namespace qvx::infrastructure::providers
