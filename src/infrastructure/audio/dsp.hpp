#pragma once
// The signal chain: a device's interleaved float buffers in, mono 16-bit
// samples at the recording's rate out, optionally through noise suppression
// (480-sample frames at 48 kHz) and an automatic gain stage.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qvx::infrastructure::audio {

// One direction, mono: libsoxr fed in fixed blocks of 1024 frames, with the exact
// output count at the flush.
class ResamplerStage {
public:
    static constexpr std::size_t kBlockFrames = 1024;
    static Result<std::unique_ptr<ResamplerStage>> create(std::uint32_t input_rate, std::uint32_t output_rate);
    ~ResamplerStage();
    ResamplerStage(const ResamplerStage&) = delete;
    ResamplerStage& operator=(const ResamplerStage&) = delete;

    std::vector<float> push(std::span<const float> samples);
    std::vector<float> flush();

    std::uint32_t input_rate() const { return input_rate_; }
    std::uint32_t output_rate() const { return output_rate_; }
    std::uint64_t produced() const { return produced_; }

private:
    ResamplerStage() = default;
    Result<std::vector<float>> run_block(const float* in, std::size_t frames, bool end_of_input);
    void skip_delay(std::vector<float>& block, std::vector<float>& out);

    void* soxr_ = nullptr;
    std::vector<float> pending_;
    std::uint64_t total_in_ = 0;
    std::uint64_t delay_left_ = 0;
    std::uint64_t produced_ = 0;
    std::uint32_t input_rate_ = 0;
    std::uint32_t output_rate_ = 0;
};

// The packaged noise suppressors; the chain uses kDefaultSuppressor (chosen by the
// suppressor benchmark in bench/).
enum class SuppressorKind { WebRtc, Speex };
inline constexpr std::size_t kSuppressorFrame = 480;

class NoiseSuppressor {
public:
    virtual ~NoiseSuppressor() = default;
    // Exactly 480 samples at 48 kHz in 16-bit scale, processed in place.
    virtual void process(std::span<float, kSuppressorFrame> frame) = 0;
};
Result<std::unique_ptr<NoiseSuppressor>> make_noise_suppressor(SuppressorKind kind);

struct DspChain {
    std::uint16_t channels = 1;
    std::unique_ptr<ResamplerStage> pre_resampler;
    std::unique_ptr<NoiseSuppressor> denoiser;
    std::vector<float> denoise_pending;
    std::unique_ptr<ResamplerStage> post_resampler;
    bool agc_enabled = false;
    std::size_t agc_chunk = 1;
    float agc_step = 1.0069316625595093f;
    float agc_gain = 1.0f;
    // The factor each sample of the last output was multiplied by in the gain stage; empty
    // when gain control is off.
    std::vector<float> applied_gain;
};

extern const SuppressorKind kDefaultSuppressor;

Result<DspChain> new_dsp_chain(std::uint32_t device_rate, std::uint16_t channels, std::uint32_t output_rate,
                               bool noise_suppression, bool auto_gain_control);
Result<DspChain> new_dsp_chain_with(std::uint32_t device_rate, std::uint16_t channels, std::uint32_t output_rate,
                                    bool noise_suppression, bool auto_gain_control, SuppressorKind suppressor);
std::vector<std::int16_t> dsp_process_interleaved(DspChain& chain, std::span<const float> buffer);
// Everything the chain still holds; the chain is spent afterwards.
std::vector<std::int16_t> dsp_flush(DspChain& chain);

// The gain stage on 16-bit-scale samples (in place).
void dsp_apply_agc(DspChain& chain, std::vector<float>& samples);

}  // namespace qvx::infrastructure::audio
