// The server-sent event parser, fed the stream in pieces cut where the input's first
// byte says, as a network delivers it.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "infrastructure/providers/sse_parser.hpp"

QVX_FUZZ_TARGET(sse_stream) {
    using namespace qvx::infrastructure::providers;
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view stream = qvx::fuzz::as_text(data + 1, size - 1);
    std::size_t lines = 0, events = 0;
    SseParser parser(
        [&](std::string_view line) {
            if (line.find_first_of("\r\n") != std::string_view::npos) std::abort();  // a line holds no break
            ++lines;
            (void)sse_data_payload(line);
            return true;
        },
        [&](const SseEvent&) {
            ++events;
            return true;
        });
    for (std::size_t at = 0; at < stream.size(); at += piece) parser.feed(stream.substr(at, piece));
    parser.finish();
    if (events > lines) std::abort();  // an event ends at a line
    return 0;
}
