/*
 * Turns interleaved float buffers from a device into mono 16-bit samples at the output rate. A
 * buffer is mixed down and scaled to the 16-bit range, optionally denoised at 48 kHz, resampled
 * where rates differ, optionally gain-controlled, and rounded at the very end. The resamplers and
 * the denoiser work on fixed-size pieces and keep the remainder for the next call, so a call can
 * return an empty block. A chain therefore belongs to one continuous stream, and dsp_flush must
 * come last to bring out what the stages still hold.
 */
#include "infrastructure/audio/dsp.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <soxr.h>

#include "core/log.hpp"

namespace qvx::infrastructure::audio {

namespace {

constexpr std::uint32_t kDenoiseRate = 48000;

soxr_t dsp_soxr(void* p) { return static_cast<soxr_t>(p); }

std::int16_t dsp_to_i16(float v) {
    // Casting a NaN to an integer is undefined, so non-finite values become 0. The rest is clamped
    // before the cast: 2.5 gives 3, -2.5 gives -3, 40000 gives 32767.
    if (!std::isfinite(v)) return 0;
    const double r = std::round(static_cast<double>(v));  // halves away from zero
    return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

std::vector<std::int16_t> dsp_finish(DspChain& chain, std::vector<float> samples) {
    if (chain.agc_enabled)
        dsp_apply_agc(chain, samples);
    else
        chain.applied_gain.clear();
    std::vector<std::int16_t> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), dsp_to_i16);
    return out;
}

void dsp_append(std::vector<float>& to, const std::vector<float>& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

// ---- resampler stage ----

Result<std::unique_ptr<ResamplerStage>> ResamplerStage::create(std::uint32_t input_rate, std::uint32_t output_rate) {
    const std::string prefix = fmt::format("resampler {}->{}: ", input_rate, output_rate);
    // Both rates serve as divisor or factor later: flush() divides by the input rate, and a zero
    // output rate would yield nothing.
    if (input_rate == 0 || output_rate == 0) return fail(prefix + "sample rate must be positive");
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, nullptr);
    if (error || !s) {
        if (s) soxr_delete(s);
        return fail(prefix + (error ? error : "cannot create"));
    }
    std::unique_ptr<ResamplerStage> stage(new ResamplerStage());
    stage->soxr_ = s;
    stage->input_rate_ = input_rate;
    stage->output_rate_ = output_rate;
    // libsoxr aligns its output with its input itself: nothing to discard.
    stage->delay_left_ = 0;
    return stage;
}

ResamplerStage::~ResamplerStage() {
    if (soxr_) soxr_delete(dsp_soxr(soxr_));
}

// Runs one piece of input through libsoxr and returns whatever output is ready, which can be more
// or less than the piece itself accounts for. With end_of_input the stream is finished and takes
// no further input.
Result<std::vector<float>> ResamplerStage::run_block(const float* in, std::size_t frames, bool end_of_input) {
    std::vector<float> out;
    const double ratio = static_cast<double>(output_rate_) / input_rate_;
    // Room for this piece and one more block at the output rate, plus 64, so the buffer has space
    // even when frames is 0.
    std::vector<float> buffer(static_cast<std::size_t>(std::ceil((frames + kBlockFrames) * ratio)) + 64);
    // libsoxr reads a null input pointer as the end of the stream. Collecting output with no input
    // left therefore needs a valid pointer and a length of 0.
    static const float kNoInput = 0.0f;
    const float* cursor = in;
    std::size_t left = frames;
    // Starting at the full size makes the loop run at least once, even without input.
    std::size_t odone = buffer.size();
    // Feed the block, then collect what is ready while the output buffer keeps filling up.
    while (left > 0 || odone == buffer.size()) {
        std::size_t idone = 0;
        odone = 0;
        soxr_error_t error = soxr_process(dsp_soxr(soxr_), left ? cursor : &kNoInput, left, &idone, buffer.data(),
                                          buffer.size(), &odone);
        if (error) return fail(error);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(odone));
        cursor += idone;
        left -= idone;
        // No progress on either side would otherwise repeat forever.
        if (idone == 0 && odone == 0) break;
    }
    if (end_of_input) {
        // A null input tells libsoxr the input has ended: it gives out its tail.
        for (int guard = 0; guard < 10000; ++guard) {
            // An empty result means the tail is out; the guard bounds the number of rounds in case
            // that never comes.
            odone = 0;
            soxr_error_t error = soxr_process(dsp_soxr(soxr_), nullptr, 0, nullptr, buffer.data(), buffer.size(), &odone);
            if (error) return fail(error);
            if (odone == 0) break;
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(odone));
        }
    }
    return out;
}

// Drops the first delay_left_ samples of the stream, across blocks if need be. With a delay of 100
// and blocks of 60, the first block is dropped whole, and the second loses 40 and passes on 20.
// produced_ counts what was passed on, which flush() relies on.
void ResamplerStage::skip_delay(std::vector<float>& block, std::vector<float>& out) {
    std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(delay_left_, block.size()));
    delay_left_ -= skip;
    out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(skip), block.end());
    produced_ += block.size() - skip;
}

std::vector<float> ResamplerStage::push(std::span<const float> samples) {
    // Counts samples on arrival, including those of a block that fails below; flush() derives the
    // total output length from this.
    total_in_ += samples.size();
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::vector<float> out;
    std::size_t at = 0;
    while (pending_.size() - at >= kBlockFrames) {
        auto block = run_block(pending_.data() + at, kBlockFrames, false);
        at += kBlockFrames;
        if (!block) {
            log::warn("[recording] resampler block failed: {}", block.error());
            // The position has already moved on, so a failed block is skipped, not retried.
            continue;
        }
        skip_delay(*block, out);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

// Brings the total output to the length that matches the total input: first the partial block,
// then the filter's tail if still short, then silence or a cut.
std::vector<float> ResamplerStage::flush() {
    // Adding half the divisor rounds to nearest: 1000 samples from 44100 to 16000 Hz are 362.8, so
    // 363 are expected.
    const std::uint64_t expected = (static_cast<std::uint64_t>(output_rate_) * total_in_ + input_rate_ / 2) / input_rate_;
    std::vector<float> out;
    if (produced_ < expected && !pending_.empty()) {
        std::vector<float> block = pending_;
        block.resize(kBlockFrames, 0.0f);  // a partial block, zero-filled
        pending_.clear();
        auto ran = run_block(block.data(), block.size(), false);
        if (!ran) {
            log::warn("[recording] resampler flush failed: {}", ran.error());
            return out;
        }
        skip_delay(*ran, out);
    }
    pending_.clear();
    if (produced_ < expected) {
        auto ran = run_block(nullptr, 0, true);
        if (!ran) {
            log::warn("[recording] resampler flush failed: {}", ran.error());
            return out;
        }
        skip_delay(*ran, out);
    }
    // The filter's tail can still fall short by a sample or two: silence makes up the count.
    while (produced_ < expected) {
        out.push_back(0.0f);
        ++produced_;
    }
    if (produced_ > expected) {
        // The zero-filled block usually yields too much. With 1000 expected, 900 already out and
        // 341 more from the flush, 241 are cut and 100 remain. Samples returned by earlier calls
        // cannot be taken back, hence the limit to out.size().
        const std::uint64_t surplus = std::min<std::uint64_t>(produced_ - expected, out.size());
        out.resize(out.size() - static_cast<std::size_t>(surplus));
        produced_ = expected;
    }
    return out;
}

// ---- the chain ----

Result<DspChain> new_dsp_chain(std::uint32_t device_rate, std::uint16_t channels, std::uint32_t output_rate,
                               bool noise_suppression, bool auto_gain_control) {
    return new_dsp_chain_with(device_rate, channels, output_rate, noise_suppression, auto_gain_control,
                              kDefaultSuppressor);
}

// Builds just the stages the rates call for. From 44100 to 16000 Hz with noise suppression, that
// is 44100 to 48000, the denoiser, then 48000 to 16000; without suppression, a single resampler
// does it. Equal rates need none.
Result<DspChain> new_dsp_chain_with(std::uint32_t device_rate, std::uint16_t channels, std::uint32_t output_rate,
                                    bool noise_suppression, bool auto_gain_control, SuppressorKind suppressor) {
    DspChain chain;
    std::uint32_t middle = device_rate;
    if (noise_suppression) {
        if (device_rate != kDenoiseRate) {
            auto pre = ResamplerStage::create(device_rate, kDenoiseRate);
            if (!pre) return tl::unexpected(pre.error());
            chain.pre_resampler = std::move(*pre);
        }
        auto denoiser = make_noise_suppressor(suppressor);
        if (!denoiser) return tl::unexpected(denoiser.error());
        chain.denoiser = std::move(*denoiser);
        middle = kDenoiseRate;
    }
    if (middle != output_rate) {
        auto post = ResamplerStage::create(middle, output_rate);
        if (!post) return tl::unexpected(post.error());
        chain.post_resampler = std::move(*post);
    }
    chain.agc_enabled = auto_gain_control;
    // A chunk is 10 ms of output, 160 samples at 16000 Hz. It must be at least 1, or the loop in
    // dsp_apply_agc would not advance.
    chain.agc_chunk = auto_gain_control && output_rate / 100 > 1 ? output_rate / 100 : 1;
    chain.channels = std::max<std::uint16_t>(channels, 1);
    return chain;
}

std::vector<std::int16_t> dsp_process_interleaved(DspChain& chain, std::span<const float> buffer) {
    std::vector<float> mono;
    const std::size_t n = chain.channels;
    if (n > 1) {
        // Rounds down, so an incomplete frame at the end of the buffer is ignored.
        const std::size_t frames = buffer.size() / n;
        mono.resize(frames);
        // Averages the channels and scales to 16-bit range in one factor: stereo 0.5 and 0.25 sum
        // to 0.75, times 16384 gives 12288.
        const float scale = 32768.0f / static_cast<float>(n);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (std::size_t c = 0; c < n; ++c) sum += buffer[f * n + c];
            mono[f] = sum * scale;
        }
    } else {
        mono.resize(buffer.size());
        for (std::size_t i = 0; i < buffer.size(); ++i) mono[i] = buffer[i] * 32768.0f;
    }
    if (mono.empty()) return {};

    std::vector<float> stage;
    if (!chain.denoiser) {
        stage = std::move(mono);
    } else {
        if (chain.pre_resampler)
            dsp_append(chain.denoise_pending, chain.pre_resampler->push(mono));
        else
            dsp_append(chain.denoise_pending, mono);
        std::size_t at = 0;
        while (chain.denoise_pending.size() - at >= kSuppressorFrame) {
            // A view into denoise_pending that the denoiser overwrites in place, so the vector
            // must not grow or shrink until the loop is done.
            std::span<float, kSuppressorFrame> frame(chain.denoise_pending.data() + at, kSuppressorFrame);
            chain.denoiser->process(frame);
            stage.insert(stage.end(), frame.begin(), frame.end());
            at += kSuppressorFrame;
        }
        chain.denoise_pending.erase(chain.denoise_pending.begin(),
                                    chain.denoise_pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (chain.post_resampler) stage = chain.post_resampler->push(stage);
    return dsp_finish(chain, std::move(stage));
}

// Empties the stages from front to back, since the tail of each one is input for the next.
std::vector<std::int16_t> dsp_flush(DspChain& chain) {
    std::vector<float> stage;
    if (chain.denoiser) {
        if (chain.pre_resampler) dsp_append(chain.denoise_pending, chain.pre_resampler->flush());
        std::size_t at = 0;
        while (chain.denoise_pending.size() - at >= kSuppressorFrame) {
            std::span<float, kSuppressorFrame> frame(chain.denoise_pending.data() + at, kSuppressorFrame);
            chain.denoiser->process(frame);
            stage.insert(stage.end(), frame.begin(), frame.end());
            at += kSuppressorFrame;
        }
        const std::size_t rest = chain.denoise_pending.size() - at;
        if (rest > 0) {
            // The last partial frame is padded with zeros for the denoiser, but just its real
            // samples are kept, so the padding adds no length.
            std::array<float, kSuppressorFrame> frame{};
            std::copy(chain.denoise_pending.begin() + static_cast<std::ptrdiff_t>(at), chain.denoise_pending.end(),
                      frame.begin());
            chain.denoiser->process(std::span<float, kSuppressorFrame>(frame));
            stage.insert(stage.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(rest));
        }
        chain.denoise_pending.clear();
    }
    if (chain.post_resampler) {
        // The push has to come before the flush, which closes the stream and computes its length
        // from what was pushed.
        std::vector<float> out = chain.post_resampler->push(stage);
        dsp_append(out, chain.post_resampler->flush());
        stage = std::move(out);
    }
    return dsp_finish(chain, std::move(stage));
}

// Scales the samples in place, chunk by chunk, and records the factor used for each one. agc_gain
// carries the gain over to the next chunk and the next call.
void dsp_apply_agc(DspChain& chain, std::vector<float>& samples) {
    const std::size_t chunk = chain.agc_chunk;
    chain.applied_gain.resize(samples.size());
    for (std::size_t at = 0; at < samples.size();) {
        const std::size_t n = std::min(chunk, samples.size() - at);
        const float g = chain.agc_gain;
        float g2 = g;
        // A shorter piece at the end of a block keeps the current gain and is not measured.
        if (n == chunk) {
            double sum = 0;
            float peak = 0;
            for (std::size_t i = 0; i < n; ++i) {
                sum += static_cast<double>(samples[at + i]) * samples[at + i];
                peak = std::max(peak, std::fabs(samples[at + i]));
            }
            const float r = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
            // Aims for an RMS of 3000 with a gain between 0.25 and 10: 600 gives 5, 200 would give
            // 15 and is held to 10. Below 150 the gain stays as it is, so near-silence is not
            // pumped up.
            float t = r >= 150.0f ? std::min(10.0f, std::max(0.25f, 3000.0f / r)) : g;
            // Keeps the peak near 30000 at most: with an RMS of 600 but a peak of 10000, the
            // target falls from 5 to 3. The floor of 0.25 still holds.
            if (peak > 0) t = std::min(t, std::max(0.25f, 30000.0f / peak));
            // Falls halfway to the target per chunk, from 4 towards 2 giving 3, but rises by no
            // more than the factor agc_step.
            g2 = g > t ? g + (t - g) * 0.5f : std::min(t, g * chain.agc_step);
            chain.agc_gain = g2;
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Moves the gain in a straight line so that chunks join without a jump: from 2 to 3
            // over four samples it is 2.25, 2.5, 2.75, 3, and the next chunk starts from 3.
            const float factor = g + static_cast<float>(i + 1) * (g2 - g) / static_cast<float>(n);
            samples[at + i] *= factor;
            chain.applied_gain[at + i] = factor;
        }
        at += n;
    }
}

}  // namespace qvx::infrastructure::audio
