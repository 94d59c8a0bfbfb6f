/*
 * Decodes audio bytes to 16 kHz mono samples through a decoder looked up at run time in a separate
 * module. The decoder pushes blocks into callbacks, which forward them to a BlockResampler that
 * converts, collects and limits the output. Once the decoder returns, the result is judged in
 * order: a recorded failure, a missing end signal, then the resampler's tail.
 */
#include "infrastructure/audio/audio_decode.hpp"

#include <optional>
#include <string>

#include "core/modules.hpp"
#include "infrastructure/audio/audio_decode_entry.hpp"
#include "infrastructure/audio/dsp.hpp"
#include "infrastructure/audio/resample.hpp"

namespace qvx::infrastructure::audio {

namespace {

// The 16 kHz samples made so far from the blocks the decoder handed on.
struct BlockResampler {
    // Counted in output samples: 160,000 allows ten seconds at 16 kHz.
    std::size_t max_output = 0;
    std::optional<DspChain> chain;
    std::vector<float> scaled;
    std::vector<std::int16_t> output;
    std::optional<std::string> failure;
    bool ended = false;

    bool take(const std::int16_t* samples, std::size_t count, std::uint32_t rate) {
        // No recording has such a rate, and the resampler spends seconds on each block of one
        // at 1 Hz (16000 samples out for every sample in).
        if (rate < kLowestWavRate || rate > kHighestWavRate) {
            failure = "audio sample rate " + std::to_string(rate) + " Hz is outside " + std::to_string(kLowestWavRate) +
                      ".." + std::to_string(kHighestWavRate) + " Hz";
            return false;
        }
        if (rate == kSpeechRate) {
            output.insert(output.end(), samples, samples + count);
        } else {
            // Built on the first block that needs resampling and kept for later ones, so the
            // samples it still holds carry over from block to block.
            if (!chain) {
                auto made = new_dsp_chain(rate, 1, kSpeechRate, false, false);
                if (!made) {
                    failure = made.error();
                    return false;
                }
                chain.emplace(std::move(*made));
            }
            scaled.resize(count);
            // Maps 16-bit samples to -1.0 up to just below 1.0: -32768 gives -1.0 and 16384 gives
            // 0.5.
            for (std::size_t i = 0; i < count; ++i) scaled[i] = static_cast<float>(samples[i]) / 32768.0f;
            auto resampled = dsp_process_interleaved(*chain, scaled);
            output.insert(output.end(), resampled.begin(), resampled.end());
        }
        // Checked after each block, so memory can exceed the limit by at most one block's output;
        // exactly max_output is still allowed.
        if (output.size() > max_output) {
            failure = kAudioTooLong;
            return false;
        }
        return true;
    }
};

bool take_decoded_block(void* context, const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate) {
    return static_cast<BlockResampler*>(context)->take(samples, count, sample_rate);
}

void take_decode_end(void* context, const char* failure, std::size_t size) {
    auto* resampler = static_cast<BlockResampler*>(context);
    resampler->ended = true;
    // A decoder message replaces a failure recorded by take; an empty one leaves that failure in
    // place.
    if (size > 0) resampler->failure = std::string(failure, size);
}

}  // namespace

Result<std::vector<std::int16_t>> decode_audio_to_16k_mono(std::string_view bytes, std::size_t max_output_samples) {
    auto entry = module_symbol(kAudioDecodeModule, kAudioDecodeEntry);
    if (!entry) return fail(std::string(kAudioDecoderMissing) + ": " + entry.error());
    BlockResampler resampler;
    resampler.max_output = max_output_samples;
    const QvxAudioBlockSink sink{&resampler, &take_decoded_block, &take_decode_end};
    // The sink and its context live on this stack frame, so the callbacks must be finished when
    // the call returns.
    reinterpret_cast<QvxDecodeAudioBlocks>(*entry)(bytes.data(), bytes.size(), &sink);
    // Tested before ended, so a block refused by take reports its own reason even if no end signal
    // followed.
    if (resampler.failure) return fail(std::move(*resampler.failure));
    if (!resampler.ended) return fail(std::string("audio decode failed: the decoder gave no answer"));
    if (resampler.chain) {
        // The resampler may still hold samples after the last block; without the flush the end of
        // the recording would be cut off, and the limit is checked again for them.
        auto tail = dsp_flush(*resampler.chain);
        resampler.output.insert(resampler.output.end(), tail.begin(), tail.end());
        if (resampler.output.size() > max_output_samples) return fail(std::string(kAudioTooLong));
    }
    return std::move(resampler.output);
}

// Relies on the message starting with this text, as decode_audio_to_16k_mono builds it; putting
// anything in front would break the match.
bool is_audio_decoder_missing(std::string_view error) { return error.starts_with(kAudioDecoderMissing); }

}  // namespace qvx::infrastructure::audio
