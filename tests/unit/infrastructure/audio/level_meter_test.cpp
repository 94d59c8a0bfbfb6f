// The level meter and take accumulator, and the WAV writer.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/audio/level_meter.hpp"
#include "infrastructure/audio/wav.hpp"

namespace qvx::infrastructure::audio {
namespace {

// Drives the level meter by hand with blocks of 16-bit samples and checks what it tells its sink
// and what it keeps in the take, then checks the WAV bytes made from samples. A meter is made for
// one rate and owns its sink; meter_and_append cuts a block to the room left, adds it to the take
// and reports levels, samples, countdown and limit. This record gathers those reports outside the
// meter, so a test can read them between blocks.
struct MeterRecord {
    std::vector<float> levels;
    std::size_t samples = 0;
    std::vector<bool> discontinuities;
    std::vector<std::uint64_t> countdowns;
    int limits = 0;
};

// The meter owns the sink, so results go through a reference to a record owned by the test. That
// record must outlive the meter, which is why the tests declare it first.
class RecordingSink : public CaptureSink {
public:
    explicit RecordingSink(MeterRecord& r) : r_(r) {}
    void on_level(float level) override { r_.levels.push_back(level); }
    void on_samples(std::span<const std::int16_t> s, bool d) override {
        r_.samples += s.size();
        r_.discontinuities.push_back(d);
    }
    void on_countdown(std::uint64_t s) override { r_.countdowns.push_back(s); }
    void on_limit_reached() override { ++r_.limits; }

private:
    MeterRecord& r_;
};

// The window is 50 ms: 16000 / 20 = 800. frame_length scales 256 at 48 kHz with the rate and
// rounds: 256 × 32000 / 48000 = 170.7 gives 171, and the bins are half of that rounded up, 86. The
// limit is in whole seconds: 12528000 samples at 32 kHz would be 391.5 s, so it is 391.
TEST(LevelMeter, SizesPerRate) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t limit_s, window;
        std::size_t n, bins;
    } cases[] = {{16000, 783, 800, 85, 43}, {24000, 522, 1200, 128, 64}, {32000, 391, 1600, 171, 86},
                 {48000, 261, 2400, 256, 128}};
    for (const auto& c : cases) {
        MeterRecord r;
        auto m = new_level_meter(c.rate, std::make_unique<RecordingSink>(r));
        EXPECT_EQ(m.limit_seconds, c.limit_s) << c.rate;
        EXPECT_EQ(m.window_samples, c.window) << c.rate;
        EXPECT_EQ(m.frame_length, c.n) << c.rate;
        EXPECT_EQ(m.bin_count, c.bins) << c.rate;
    }
    MeterRecord r;
    // 391 whole seconds × 32000, a little less than the 12528000 samples at the other three rates.
    EXPECT_EQ(new_level_meter(32000, std::make_unique<RecordingSink>(r)).limit_samples, 12512000u);
}

TEST(LevelMeter, SilenceActivityAndLevels) {
    MeterRecord r;
    auto m = new_level_meter(16000, std::make_unique<RecordingSink>(r));
    std::vector<std::int16_t> silence(1600, 0);
    meter_and_append(m, silence);
    // 1600 samples fill two windows of 800, so two levels are reported.
    EXPECT_EQ(r.levels, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_FALSE(m.had_activity);
    // A window whose root mean square is exactly 50 counts as activity.
    std::vector<std::int16_t> fifty(800);
    for (std::size_t i = 0; i < fifty.size(); ++i) fifty[i] = i % 2 ? 50 : -50;
    meter_and_append(m, fifty);
    EXPECT_TRUE(m.had_activity);
    ASSERT_EQ(r.levels.size(), 3u);
    EXPECT_GT(r.levels[2], 0.0f);
    EXPECT_LT(r.levels[2], 43.0f / 128.0f);
    // The flag goes out with the next block, even though its 10 samples are too few to fill a
    // window.
    m.discontinuity = true;
    meter_and_append(m, std::vector<std::int16_t>(10, 0));
    EXPECT_EQ(r.discontinuities, (std::vector<bool>{false, false, true}));
}

TEST(LevelMeter, LimitCountdownAndCut) {
    MeterRecord r;
    auto m = new_level_meter(16000, std::make_unique<RecordingSink>(r));
    // Jump to 663 s of take by filling it directly, then feed one second at a time.
    m.take.assign(663ull * 16000 - 16000, 0);
    std::vector<std::int16_t> second(16000, 0);
    meter_and_append(m, second);
    ASSERT_EQ(r.countdowns, (std::vector<std::uint64_t>{120}));
    // Takes the recording from 663 to 782 s, with one countdown value per second down to 1.
    for (int i = 0; i < 119; ++i) meter_and_append(m, second);
    EXPECT_EQ(r.countdowns.back(), 1u);
    EXPECT_EQ(r.countdowns.size(), 120u);
    EXPECT_EQ(r.limits, 0);
    // A block that crosses the limit is cut; later blocks are ignored.
    const std::size_t before = r.samples;
    // There is room for 16000 of these 16500 samples: the limit is 783 × 16000 = 12528000.
    std::vector<std::int16_t> big(16000 + 500, 0);
    meter_and_append(m, big);
    EXPECT_EQ(m.take.size(), 12528000u);
    EXPECT_EQ(r.samples - before, 16000u);
    EXPECT_EQ(r.countdowns.back(), 0u);
    EXPECT_EQ(r.limits, 1);
    meter_and_append(m, second);
    // A block after the limit adds nothing and doesn't report the limit again.
    EXPECT_EQ(m.take.size(), 12528000u);
    EXPECT_EQ(r.limits, 1);
}

TEST(WavWriter, HeaderAndSamples) {
    const std::vector<std::int16_t> samples{1, -1, 0x1234};
    const std::string wav = encode_wav_pcm16_mono(std::span<const std::int16_t>(samples), 16000);
    ASSERT_EQ(wav.size(), 50u);
    // Copies the bytes as they lie, so the expected numbers hold on a little-endian machine, WAV
    // fields being little-endian. memcpy also avoids reading through a misaligned pointer.
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, wav.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, wav.data() + at, 2);
        return v;
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36, plus 6 bytes of data.
    EXPECT_EQ(u32(4), 6u + 36u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 1u);
    EXPECT_EQ(u32(24), 16000u);
    // Bytes per second: 16000 samples of 2 bytes on one channel.
    EXPECT_EQ(u32(28), 32000u);
    EXPECT_EQ(u16(32), 2u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 6u);
    // The length 6 is needed because the literal holds a zero byte, at which the string would
    // otherwise end.
    EXPECT_EQ(wav.substr(44), std::string("\x01\x00\xff\xff\x34\x12", 6));
    // The overload for raw bytes must build the same file as the one for samples.
    EXPECT_EQ(encode_wav_pcm16_mono(std::string_view(wav).substr(44), 16000), wav);
    EXPECT_EQ(encode_wav_pcm16_mono(std::string_view(), 48000).size(), 44u);
    // Bytes cut inside a sample (a provider's raw reply) keep their whole samples only.
    EXPECT_EQ(encode_wav_pcm16_mono(wav.substr(44) + '\x7f', 16000), wav);
}

}  // namespace
}  // namespace qvx::infrastructure::audio
