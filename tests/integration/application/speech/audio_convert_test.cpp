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
#include "support/locale_test_support.hpp"
#include "support/speech_server_support.hpp"
#include "support/speech_wav.hpp"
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

// What happens to a recording the provider does not take as it is: a trusted label gets the
// unsupported-format failure when the file cannot be decoded, data labelled "wav" without a
// RIFF/WAVE start counts as unlabelled and goes out unchanged, and the label must match exactly.
TEST(AudioConvert, UndecodableAudioIsRefusedOrSentByTheTrustInItsLabel) {
    test::EnglishLocaleGuard english;
    const std::string unsupported =
        "This audio file's format can't be sent to this model (e.g. Opus voice notes, WebM). Use WAV, MP3, M4A, OGG "
        "Vorbis or FLAC, or pick a speech-to-text model for this connection.";
    const std::string wav = wav_from_samples(quiet_then_tone(0, 1600), 16000);
    // A WAV of a codec no decoder knows (format tag 0x7A7A).
    std::string unknown_codec = wav;
    unknown_codec[20] = '\x7a';
    unknown_codec[21] = '\x7a';
    const std::string noise(4000, '\x5a');
    // A stereo header at 1 Hz: no recording has that rate, and the resampler would spend
    // seconds making 16000 samples of every one.
    const std::string one_hertz = wav_from_samples(quiet_then_tone(0, 176), 1, 2);
    enum class Outcome { Unchanged, Converted, Unsupported };
    struct Case {
        const char* name;
        std::string bytes;
        std::string label;
        std::optional<std::vector<std::string>> accepted;
        Outcome outcome;
    };
    const std::vector<std::string> wav_mp3{"wav", "mp3"};
    const std::vector<Case> cases = {
        {"webm the decoder cannot read", noise, "webm", wav_mp3, Outcome::Unsupported},
        {"a RIFF/WAVE file of a codec no decoder knows", unknown_codec, "wav", std::vector<std::string>{"mp3"},
         Outcome::Unsupported},
        {"a WAV at 1 Hz", one_hertz, "wav", wav_mp3, Outcome::Unchanged},
        {"a WAV at 1 Hz for a model that takes no WAV", one_hertz, "wav", std::vector<std::string>{"mp3"},
         Outcome::Unsupported},
        {"unlabelled: wav without a RIFF start", noise, "wav", std::vector<std::string>{"mp3"}, Outcome::Unchanged},
        {"no accepted list takes anything", noise, "webm", std::nullopt, Outcome::Unchanged},
        {"an accepted label", wav, "wav", wav_mp3, Outcome::Unchanged},
        {"a label in capitals is not the accepted one", wav, "WAV", wav_mp3, Outcome::Converted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = std::make_shared<const std::string>(c.bytes);
        auto base64 = std::make_shared<const std::string>("b64 of the recording");
        auto out = decode_audio_samples(bytes, base64, c.label, c.accepted, "test");
        switch (c.outcome) {
            case Outcome::Unsupported:
                ASSERT_FALSE(out);
                EXPECT_EQ(out.error(), unsupported);
                break;
            case Outcome::Unchanged:
                ASSERT_TRUE(out) << out.error();
                EXPECT_EQ(out->bytes, bytes) << "the caller's bytes, not a copy";
                EXPECT_EQ(out->base64, base64);
                EXPECT_EQ(out->format, c.label);
                break;
            case Outcome::Converted:
                ASSERT_TRUE(out) << out.error();
                EXPECT_NE(out->bytes, bytes);
                EXPECT_EQ(*out->bytes, wav) << "16 kHz mono stays sample for sample";
                EXPECT_NE(*out->base64, *base64);
                EXPECT_EQ(out->format, "wav");
                break;
        }
    }
}

}  // namespace
}  // namespace qvx::testing
