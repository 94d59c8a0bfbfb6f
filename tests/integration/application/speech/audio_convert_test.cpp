// Compressed audio made fit for an audio-chat model that takes only WAV: decoded, mixed
// to mono and resampled to 16 kHz, and refused while decoding once it is longer than the
// largest WAV allowed. The compressed files are made by sox at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "application/speech/audio_convert.hpp"
#include "support/speech_server_support.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing {
namespace {

using application::speech::audio_too_large_text;
using application::speech::decode_audio_samples;
using application::speech::kLargestRecordingBytes;

// sox's output for `synth` arguments, as bytes; empty when sox failed.
std::string sox_file(const TempDir& dir, const std::string& name, const std::vector<std::string>& format,
                     const std::vector<std::string>& synth) {
    std::vector<std::string> argv{"sox", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back((dir / name).string());
    argv.push_back("synth");
    argv.insert(argv.end(), synth.begin(), synth.end());
    if (run_program(argv, std::chrono::seconds(60)).exit_code != 0) return {};
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(AudioConvert, CompressedStereoAudioBecomesSixteenKilohertzMonoWav) {
    TempDir dir;
    const std::vector<std::string> wav_only{"wav"};
    for (const std::string format : {"flac", "ogg"}) {
        SCOPED_TRACE(format);
        const std::string file =
            sox_file(dir, "tone." + format, {"-r", "44100", "-c", "2"}, {"2", "sine", "440", "vol", "0.5"});
        ASSERT_FALSE(file.empty());
        auto bytes = std::make_shared<const std::string>(file);
        auto out = decode_audio_samples(bytes, nullptr, format, wav_only, "test");
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->format, "wav");
        const std::string& wav = *out->bytes;
        ASSERT_GT(wav.size(), 44u);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(wav[22], 1) << "mono";
        EXPECT_EQ(le32(wav, 24), 16000u);
        EXPECT_NEAR(static_cast<double>(wav.size() - 44), 2.0 * 16000 * 2, 16000 * 2 * 0.05);
        ASSERT_TRUE(out->base64);
        EXPECT_FALSE(out->base64->empty());
    }
}

TEST(AudioConvert, AFileLongerThanTheLargestWavIsRefusedWhileDecoding) {
    TempDir dir;
    // 820 s of quiet at 8 kHz: a small FLAC file whose 16 kHz WAV would pass 24 MiB.
    const std::string file = sox_file(dir, "long.flac", {"-r", "8000", "-c", "1"}, {"820", "sine", "300", "vol", "0.001"});
    ASSERT_FALSE(file.empty());
    ASSERT_LT(file.size(), kLargestRecordingBytes);
    auto out = decode_audio_samples(std::make_shared<const std::string>(file), nullptr, "flac",
                                    std::vector<std::string>{"wav"}, "test");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), audio_too_large_text(kLargestRecordingBytes + 1));

    // Just under the limit at a high rate still decodes.
    const std::string fits = sox_file(dir, "fits.flac", {"-r", "48000", "-c", "1"}, {"700", "sine", "300", "vol", "0.001"});
    ASSERT_FALSE(fits.empty());
    auto kept = decode_audio_samples(std::make_shared<const std::string>(fits), nullptr, "flac",
                                     std::vector<std::string>{"wav"}, "test");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_LE(kept->bytes->size(), kLargestRecordingBytes);
}

}  // namespace
}  // namespace qvx::testing
