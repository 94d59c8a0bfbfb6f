// An OpenAI-compatible chat reply body: one JSON object or an event stream of deltas.
#include "fuzz_support.hpp"
#include "infrastructure/providers/openai_reply.hpp"

QVX_FUZZ_TARGET(openai_reply) {
    using namespace qvx::infrastructure::providers;
    const auto text = qvx::fuzz::as_text(data, size);
    (void)extract_openai_reply(text);
    (void)is_openai_stream_end(text);
    return 0;
}
