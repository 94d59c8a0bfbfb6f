#pragma once
// Reading OpenAI-style replies: one JSON object, or a server-sent event stream of deltas.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "domain/ai_provider.hpp"

namespace qvx::infrastructure::providers {

struct OpenAiReply {
    std::string text;
    std::optional<domain::TokenUsage> usage;
};

// `body` is the response decoded as UTF-8. A body that starts with "{" and parses is read
// as one reply; anything else as an event stream ended by "[DONE]" (the last usage wins).
OpenAiReply extract_openai_reply(std::string_view body);

// Absent unless the value is an object whose prompt and completion counts are not both 0.
std::optional<domain::TokenUsage> extract_openai_usage(const nlohmann::json& usage);

// Whether a stream line is the "[DONE]" payload that ends the stream.
bool is_openai_stream_end(std::string_view line);

}  // namespace qvx::infrastructure::providers
