// A Gemini streamGenerateContent reply: the chunk splitter fed the body as it arrives
// (in pieces cut where the first byte says), each chunk's text, and the usage of the
// whole body.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json/outside_json.hpp"
#include "fuzz_support.hpp"
#include "infrastructure/providers/google_gemini.hpp"

namespace fuzz_gemini_reply {

struct Split {
    std::vector<std::string> chunks;
    bool done = false;
};

Split split(std::string_view body, std::size_t piece) {
    Split out;
    qvx::infrastructure::providers::GeminiChunkReader reader(
        [&](std::string_view chunk) { out.chunks.emplace_back(chunk); });
    for (std::size_t at = 0; at < body.size(); at += piece) reader.feed(body.substr(at, piece));
    out.done = reader.done();
    return out;
}

}  // namespace fuzz_gemini_reply

QVX_FUZZ_TARGET(gemini_reply) {
    using namespace qvx::infrastructure::providers;
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 32;
    const auto body = qvx::fuzz::as_text(data + 1, size - 1);
    const Split whole = split(body, body.size() + 1);
    const Split pieces = split(body, piece);
    // Where the network cuts the body does not change the chunks.
    if (whole.chunks != pieces.chunks || whole.done != pieces.done) std::abort();
    std::string text;
    for (const auto& chunk : whole.chunks) {
        if (chunk.empty() || chunk.front() != '{') std::abort();  // every chunk is one object's text
        auto value = qvx::json::parse_outside_json(chunk);
        if (!value.is_discarded()) text = collect_gemini_chunk_text(value, std::move(text));
    }
    (void)read_gemini_usage(body);
    return 0;
}
