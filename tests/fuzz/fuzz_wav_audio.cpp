// A recording or audio file from outside: the WAV transforms of a retry, the WAV reader of
// the speech side and the audio file decoder.
#include "fuzz_support.hpp"
#include "infrastructure/audio/audio_decode.hpp"
#include "infrastructure/audio/audio_transform.hpp"
#include "infrastructure/audio/resample.hpp"

QVX_FUZZ_TARGET(wav_audio) {
    using namespace qvx::infrastructure::audio;
    const auto bytes = qvx::fuzz::as_text(data, size);
    for (std::uint32_t variant = 0; variant < 4; ++variant) (void)apply_audio_transform(bytes, variant, "wav");
    (void)wav_to_16k_mono_pcm(bytes);
    (void)decode_audio_to_16k_mono(bytes, 16000 * 60);
    return 0;
}
