/*
 * Checks apply_audio_transform, which takes a WAV file as bytes and a variant number and returns
 * new bytes. Variant 1 cuts a quiet start, 2 raises the gain, 3 lengthens the end and 0 changes
 * nothing. Besides the samples, the tests read the two size fields in the header, at offsets 4 and
 * 40, which have to follow the new length.
 */
#include <gtest/gtest.h>

#include "infrastructure/audio/audio_transform.hpp"
#include "support/speech_wav.hpp"

namespace qvx::testing {
namespace {

using infrastructure::audio::apply_audio_transform;

// Needs at least the 44 header bytes: for a shorter string the unsigned subtraction would wrap
// round to a huge count.
std::vector<std::int16_t> samples_of(const std::string& wav) {
    std::vector<std::int16_t> s((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(wav_u16(wav, 44 + 2 * i));
    return s;
}

TEST(AudioTransform, QuietStartIsCutUpToAFifthOfASecond) {
    const std::string short_quiet = wav_from_samples(quiet_then_tone(1000, 4000), 16000);
    EXPECT_EQ(samples_of(apply_audio_transform(short_quiet, 1, "wav")).size(), 4000u);
    const std::string long_quiet = wav_from_samples(quiet_then_tone(5000, 4000), 16000);
    const std::string cut = apply_audio_transform(long_quiet, 1, "wav");
    // At 16000 Hz the limit is 3200 samples, so 1800 of the 5000 quiet ones remain before the 4000
    // of tone.
    EXPECT_EQ(samples_of(cut).size(), 9000u - 3200u);
    EXPECT_EQ(wav_u32(cut, 40), (9000u - 3200u) * 2);
    EXPECT_EQ(wav_u32(cut, 4), 36 + (9000u - 3200u) * 2);
    // only quiet and shorter than the limit: everything goes
    const std::string all_quiet = wav_from_samples(std::vector<std::int16_t>(1000, 20), 16000);
    EXPECT_EQ(apply_audio_transform(all_quiet, 1, "wav").size(), 44u);
}

TEST(AudioTransform, GainClampsAndSilenceIsAppended) {
    const std::string wav = wav_from_samples({32500, -32768, 100, -100, 1000}, 16000);
    // The gain is 1.02: 1000 becomes 1020, while 32500 would become 33150 and is held at 32767.
    EXPECT_EQ(samples_of(apply_audio_transform(wav, 2, "wav")),
              (std::vector<std::int16_t>{32767, -32768, 102, -102, 1020}));
    const std::string longer = apply_audio_transform(wav, 3, "wav");
    // 16000 bytes are 8000 samples of 16 bits.
    EXPECT_EQ(longer.size(), wav.size() + 16000);
    EXPECT_EQ(wav_u32(longer, 40), wav_u32(wav, 40) + 16000);
    EXPECT_EQ(wav_u32(longer, 4), wav_u32(wav, 4) + 16000);
}

TEST(AudioTransform, VariantsWrapAndOtherInputsComeBackUnchanged) {
    const std::string wav = wav_from_samples(quiet_then_tone(1000, 4000), 16000);
    // Variants repeat with a period of four.
    for (std::uint32_t v = 0; v < 4; ++v) EXPECT_EQ(apply_audio_transform(wav, v + 4, "wav"), apply_audio_transform(wav, v, "wav"));
    EXPECT_EQ(apply_audio_transform(wav, 0, "wav"), wav);
    EXPECT_EQ(apply_audio_transform(wav, 1, "WAV"), wav);  // the label must be exactly "wav"
    std::string with_list = wav;
    with_list.replace(36, 4, "LIST");
    EXPECT_EQ(apply_audio_transform(with_list, 1, "wav"), with_list);
    // Two extra bytes make the length disagree with the sizes in the header.
    std::string wrong_size = wav + "xx";
    EXPECT_EQ(apply_audio_transform(wrong_size, 3, "wav"), wrong_size);
    std::string pcm24 = wav;
    // Offset 34 holds the low byte of the bits per sample.
    pcm24[34] = 24;
    EXPECT_EQ(apply_audio_transform(pcm24, 2, "wav"), pcm24);
    EXPECT_EQ(apply_audio_transform("", 1, "wav"), "");
}

}  // namespace
}  // namespace qvx::testing
