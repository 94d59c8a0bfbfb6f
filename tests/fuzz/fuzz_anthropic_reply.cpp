// An Anthropic messages reply body: one JSON message, or an event stream of text deltas
// and usage events.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "infrastructure/providers/anthropic.hpp"

QVX_FUZZ_TARGET(anthropic_reply) {
    using namespace qvx::infrastructure::providers;
    const auto text = qvx::fuzz::as_text(data, size);
    (void)read_anthropic_reply(text);
    // The content blocks of a message read on their own.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) (void)collect_anthropic_text_blocks(value);
    return 0;
}
