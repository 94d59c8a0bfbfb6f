#include "infrastructure/audio/audio_decode.hpp"

#include <string>

#include "core/modules.hpp"
#include "infrastructure/audio/audio_decode_entry.hpp"

namespace qvx::infrastructure::audio {

namespace {

struct DecodeOutcome {
    Result<DecodedMonoAudio> result = fail(std::string("audio decode failed: the decoder gave no answer"));
};

void take_decoded_samples(void* context, const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate) {
    DecodedMonoAudio audio;
    audio.samples.assign(samples, samples + count);
    audio.sample_rate = sample_rate;
    static_cast<DecodeOutcome*>(context)->result = std::move(audio);
}

void take_decode_failure(void* context, const char* text, std::size_t size) {
    static_cast<DecodeOutcome*>(context)->result = fail(std::string(text, size));
}

}  // namespace

Result<DecodedMonoAudio> decode_audio_to_mono(std::string_view bytes, std::size_t max_samples) {
    auto entry = module_symbol(kAudioDecodeModule, kAudioDecodeEntry);
    if (!entry) return fail(std::string(kAudioDecoderMissing) + ": " + entry.error());
    DecodeOutcome outcome;
    const QvxAudioSink sink{&outcome, &take_decoded_samples, &take_decode_failure};
    reinterpret_cast<QvxDecodeAudioToMono>(*entry)(bytes.data(), bytes.size(), max_samples, &sink);
    return std::move(outcome.result);
}

bool is_audio_decoder_missing(std::string_view error) { return error.starts_with(kAudioDecoderMissing); }

}  // namespace qvx::infrastructure::audio
