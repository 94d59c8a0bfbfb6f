#pragma once
// Google Gemini's streamGenerateContent: the key in "x-goog-api-key" (never in the URL),
// "contents" with text, image and audio parts, and a reply array of chunks read as it
// arrives.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

inline constexpr std::string_view kGeminiDefaultBase = "https://generativelanguage.googleapis.com/v1beta";

class GeminiProvider final : public domain::AiProvider {
public:
    explicit GeminiProvider(HttpClientOptions http_options = {}) : http_options_(std::move(http_options)) {}
    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;

private:
    HttpClientOptions http_options_;
};

nlohmann::json build_gemini_body(const std::vector<domain::ProviderMessage>& messages,
                                 const domain::ProviderConfig& config);

// The text with the chunk's candidate part texts appended (all candidates, all parts).
std::string collect_gemini_chunk_text(const nlohmann::json& chunk, std::string text);

// Usage of the last chunk with non-zero counts, when the whole body is one JSON array.
std::optional<domain::TokenUsage> read_gemini_usage(std::string_view body);

// Splits a reply into its chunk objects as the bytes arrive: the elements of the
// top-level array, or objects standing on lines of their own. done() turns true when the
// top-level array has closed.
class GeminiChunkReader {
public:
    explicit GeminiChunkReader(std::function<void(std::string_view object_text)> on_chunk)
        : on_chunk_(std::move(on_chunk)) {}
    void feed(std::string_view bytes);
    bool done() const { return done_; }

private:
    std::function<void(std::string_view)> on_chunk_;
    std::string current_;
    int nest_ = 0;
    bool in_string_ = false;
    bool escape_ = false;
    bool in_array_ = false;
    bool done_ = false;
};

}  // namespace qvx::infrastructure::providers
