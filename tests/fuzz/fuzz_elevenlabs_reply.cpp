// ElevenLabs reply bodies: the voice list, the speech-to-text reply and the "detail" of
// an error body.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "infrastructure/providers/elevenlabs.hpp"

QVX_FUZZ_TARGET(elevenlabs_reply) {
    using namespace qvx::infrastructure::providers;
    const auto text = qvx::fuzz::as_text(data, size);
    if (auto voices = parse_elevenlabs_voices(text); !voices && voices.error().message.empty()) std::abort();
    if (auto transcript = read_elevenlabs_transcript(text); !transcript && transcript.error().message.empty())
        std::abort();
    (void)elevenlabs_error_detail(text, "status");
    (void)elevenlabs_error_detail(text, "message");
    return 0;
}
