// The two packaged noise suppressors behind one interface. Compiled on its own:
// the WebRTC headers need their include folder and defines.
#include <algorithm>
#include <array>
#include <memory>

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "infrastructure/audio/dsp.hpp"

namespace qvx::infrastructure::audio {

// Chosen by bench/noise_suppression_bench.cpp (recognition of speech mixed with noise).
const SuppressorKind kDefaultSuppressor = SuppressorKind::WebRtc;

namespace {

// Adapts the chain's 16-bit scale to the -1 to 1 floats that WebRTC expects. init must succeed
// before process, which uses the processor without a null check; make_noise_suppressor ensures
// this.
class WebRtcSuppressor final : public NoiseSuppressor {
public:
    bool init() {
        apm_.reset(webrtc::AudioProcessing::Create());
        if (!apm_) return false;
        if (apm_->noise_suppression()->Enable(true) != 0) return false;
        if (apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) != 0) return false;
        return true;
    }
    void process(std::span<float, kSuppressorFrame> frame) override {
        // Works on a copy, so the caller's frame is overwritten only after the processing
        // succeeded.
        std::array<float, kSuppressorFrame> scaled;
        for (std::size_t i = 0; i < kSuppressorFrame; ++i) scaled[i] = frame[i] / 32768.0f;
        float* channel = scaled.data();
        // 480 samples at 48000 Hz are the 10 ms that WebRTC handles per call. Input and output use
        // the same channel pointer, so the copy is processed in place.
        const webrtc::StreamConfig config(48000, 1);
        if (apm_->ProcessStream(&channel, config, config, &channel) != 0) return;  // unprocessed on failure
        for (std::size_t i = 0; i < kSuppressorFrame; ++i) frame[i] = scaled[i] * 32768.0f;
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
};

// Owns a C handle, freed in the destructor; the null check there covers an init that failed.
class SpeexSuppressor final : public NoiseSuppressor {
public:
    ~SpeexSuppressor() override {
        if (state_) speex_preprocess_state_destroy(state_);
    }
    bool init() {
        state_ = speex_preprocess_state_init(static_cast<int>(kSuppressorFrame), 48000);
        if (!state_) return false;
        // The control call takes its values by pointer, hence the two variables.
        int on = 1;
        int off = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        // Gain stays with the chain's own stage, whose applied_gain would not show a gain made
        // here.
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_VAD, &off);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        return true;
    }
    void process(std::span<float, kSuppressorFrame> frame) override {
        std::array<spx_int16_t, kSuppressorFrame> pcm;
        // Clamping comes first because converting an out-of-range float to an integer is
        // undefined. The cast drops the fraction: 12.7 becomes 12.
        for (std::size_t i = 0; i < kSuppressorFrame; ++i)
            pcm[i] = static_cast<spx_int16_t>(std::clamp(frame[i], -32768.0f, 32767.0f));
        speex_preprocess_run(state_, pcm.data());
        for (std::size_t i = 0; i < kSuppressorFrame; ++i) frame[i] = pcm[i];
    }

private:
    SpeexPreprocessState* state_ = nullptr;
};

}  // namespace

// Any kind other than Speex gets the WebRTC suppressor. On failure the half-made object is
// destroyed on return, so callers only receive initialised ones.
Result<std::unique_ptr<NoiseSuppressor>> make_noise_suppressor(SuppressorKind kind) {
    if (kind == SuppressorKind::Speex) {
        auto s = std::make_unique<SpeexSuppressor>();
        if (!s->init()) return fail("noise suppressor could not be created");
        return std::unique_ptr<NoiseSuppressor>(std::move(s));
    }
    auto s = std::make_unique<WebRtcSuppressor>();
    if (!s->init()) return fail("noise suppressor could not be created");
    return std::unique_ptr<NoiseSuppressor>(std::move(s));
}

}  // namespace qvx::infrastructure::audio
