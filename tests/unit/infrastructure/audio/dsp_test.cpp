// The signal chain: which stages a chain gets, the downmix, the exact output
// counts at the flush, the suppressor's remainder and the automatic gain.
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/audio/dsp.hpp"
#include "infrastructure/audio/resample.hpp"

namespace qvx::infrastructure::audio {
namespace {

// Feeds known signals into the signal chain and the resamplers and compares the choice of stages,
// the sample values and the sample counts with figures worked out beforehand. Blocks go in through
// dsp_process_interleaved, which returns what is ready; stages may hold samples back, so a count
// is complete after dsp_flush. The sine made here has a known level, which lets one test check
// that a tone survives resampling. The gain test works on the chain's state directly, calling
// dsp_apply_agc and reading or setting agc_gain in between.
std::vector<float> dsp_test_sine(std::size_t n, double rate, double hz = 440.0, double amplitude = 0.25) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return out;
}

TEST(SignalChain, StagesFollowTheRatesAndOptions) {
    struct Case {
        std::uint32_t device, output;
        bool ns;
        bool pre, denoiser, post;
    } cases[] = {
        {48000, 16000, true, false, true, true},    // no pre-resampler at 48 kHz
        {16000, 16000, false, false, false, false}, // equal rates: no resampling at all
        {44100, 48000, true, true, true, false},    // output 48 kHz with suppression: no post-resampler
        {44100, 16000, false, false, false, true},
        {44100, 16000, true, true, true, true},
    };
    for (const auto& c : cases) {
        auto chain = new_dsp_chain(c.device, 1, c.output, c.ns, false);
        ASSERT_TRUE(chain) << chain.error();
        EXPECT_EQ(chain->pre_resampler != nullptr, c.pre) << c.device << "->" << c.output;
        EXPECT_EQ(chain->denoiser != nullptr, c.denoiser) << c.device << "->" << c.output;
        EXPECT_EQ(chain->post_resampler != nullptr, c.post) << c.device << "->" << c.output;
    }
}

TEST(SignalChain, EqualRatesGiveTheDownmixRoundedAndClamped) {
    auto chain = new_dsp_chain(16000, 1, 16000, false, false);
    ASSERT_TRUE(chain);
    const std::vector<float> in{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, 1.5f / 32768.0f, -1.5f / 32768.0f};
    const auto out = dsp_process_interleaved(*chain, in);
    // Samples are scaled by 32768, so 1.0 gives 32768 and is clamped to 32767, while -1.0 fits as
    // -32768. The scaled 1.5 rounds to 2.
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 16384, -16384, 32767, -32768, 32767, 2, -2}));
    EXPECT_TRUE(dsp_flush(*chain).empty());
}

TEST(SignalChain, StereoFramesAreAveragedAndPartialFramesIgnored) {
    auto chain = new_dsp_chain(16000, 2, 16000, false, false);
    ASSERT_TRUE(chain);
    // The first frame gives (0.5 + 0.25) / 2 × 32768 = 12288. The fifth sample has no partner and
    // is dropped.
    EXPECT_EQ(dsp_process_interleaved(*chain, std::vector<float>{0.5f, 0.25f, -0.5f, -0.25f, 0.9f}),
              (std::vector<std::int16_t>{12288, -12288}));  // 5 samples → 2
    // Were the odd 0.9 kept from the call before, this sample would complete a frame and give
    // output.
    EXPECT_TRUE(dsp_process_interleaved(*chain, std::vector<float>{0.5f}).empty());
}

TEST(SignalChain, FlushGivesTheExactOutputCount) {
    auto stage = ResamplerStage::create(44100, 16000);
    ASSERT_TRUE(stage);
    auto out = (*stage)->push(dsp_test_sine(1000, 44100));
    const auto tail = (*stage)->flush();
    // 1000 samples are worth 362.8 at the output rate; the added 22050, half of 44100, turns the
    // whole-number division into rounding to the nearest.
    EXPECT_EQ(out.size() + tail.size(), 363u);  // (16000 × 1000 + 22050) ÷ 44100
    // Many blocks, then the flush: still the exact count, and the tone survives.
    auto chain = new_dsp_chain(44100, 1, 16000, false, false);
    ASSERT_TRUE(chain);
    std::vector<std::int16_t> all;
    const auto tone = dsp_test_sine(44100, 44100);
    // Blocks of 441 samples, 10 ms each, divide the 44100 evenly, so subspan stays within the
    // tone.
    for (std::size_t at = 0; at < tone.size(); at += 441) {
        auto part = dsp_process_interleaved(*chain, std::span<const float>(tone).subspan(at, 441));
        all.insert(all.end(), part.begin(), part.end());
    }
    auto rest = dsp_flush(*chain);
    all.insert(all.end(), rest.begin(), rest.end());
    ASSERT_EQ(all.size(), 16000u);
    double sum = 0;
    // The first and last 1000 samples are left out to keep effects at the two ends from changing
    // the level.
    for (std::size_t i = 1000; i < 15000; ++i) sum += static_cast<double>(all[i]) * all[i];
    // A sine's root mean square is its peak over √2: 8192 / 1.414 is about 5793.
    EXPECT_NEAR(std::sqrt(sum / 14000), 0.25 * 32768 / std::sqrt(2.0), 200.0);
}

TEST(SignalChain, SuppressorRemainderComesOutAtItsOwnLength) {
    for (auto kind : {SuppressorKind::WebRtc, SuppressorKind::Speex}) {
        auto chain = new_dsp_chain_with(48000, 1, 48000, true, false, kind);
        ASSERT_TRUE(chain) << chain.error();
        const auto first = dsp_process_interleaved(*chain, dsp_test_sine(580, 48000));
        // Of the 580 samples one full block of 480 comes out; the other 100 wait for the flush.
        EXPECT_EQ(first.size(), 480u);
        EXPECT_EQ(dsp_flush(*chain).size(), 100u);  // not 480
    }
}

TEST(SignalChain, AutomaticGain) {
    auto chain = new_dsp_chain(16000, 1, 16000, false, true);
    ASSERT_TRUE(chain);
    // 160 samples are 10 ms at 16 kHz.
    EXPECT_EQ(chain->agc_chunk, 160u);
    // Silence keeps the gain.
    std::vector<float> silence(160, 0.0f);
    dsp_apply_agc(*chain, silence);
    EXPECT_FLOAT_EQ(chain->agc_gain, 1.0f);
    // A loud chunk with a peak of 32767 pulls the gain below 1.
    std::vector<float> loud(160, 20000.0f);
    loud[7] = 32767.0f;
    dsp_apply_agc(*chain, loud);
    EXPECT_LT(chain->agc_gain, 1.0f);
    EXPECT_LE(std::fabs(loud[159]), 32767.0f);
    // A quiet voice lets it climb 0.06 dB a step: 1.0 to 2.0 in about 101 steps.
    chain->agc_gain = 1.0f;
    int steps = 0;
    // Doubling is 20 × log10(2) = 6.02 dB, and 6.02 / 0.06 = 100.3, so the 101st step passes 2.0.
    // The cap of 1000 ends the loop if the gain stops climbing.
    while (chain->agc_gain < 2.0f && steps < 1000) {
        // Filled anew for each step, as dsp_apply_agc scales the samples in place.
        std::vector<float> quiet(160, 200.0f);
        dsp_apply_agc(*chain, quiet);
        ++steps;
    }
    EXPECT_NEAR(steps, 101, 1);
    // A chunk cut short at the end of a call keeps the gain as it is.
    const float before = chain->agc_gain;
    std::vector<float> short_tail(50, 9000.0f);
    dsp_apply_agc(*chain, short_tail);
    EXPECT_FLOAT_EQ(chain->agc_gain, before);
    // The 50 samples are still multiplied by the gain; just its update is skipped.
    EXPECT_FLOAT_EQ(short_tail[49], 9000.0f * before);
}

TEST(SignalChain, ResampleTo16kMono) {
    const std::vector<std::int16_t> pcm{1, -2, 3, 32767, -32768};
    auto same = resample_to_16k_mono(pcm, 16000);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, pcm);
    auto zero = resample_to_16k_mono(pcm, 0);
    ASSERT_FALSE(zero);
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(zero.error().rfind("resampler ", 0), 0u) << zero.error();
    auto chain_error = new_dsp_chain(0, 1, 16000, false, false);
    ASSERT_FALSE(chain_error);
    EXPECT_EQ(chain_error.error().rfind("resampler 0->16000: ", 0), 0u) << chain_error.error();
    std::vector<std::int16_t> second(48000, 1000);
    auto down = resample_to_16k_mono(second, 48000);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->size(), 16000u);
}

}  // namespace
}  // namespace qvx::infrastructure::audio
