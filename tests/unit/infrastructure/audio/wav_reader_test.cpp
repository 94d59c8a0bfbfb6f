// The WAV reader of the speech side: what it takes, and the headers it refuses before resampling.
#include <gtest/gtest.h>

#include <string>

#include "infrastructure/audio/resample.hpp"

namespace qvx::infrastructure::audio {
namespace {

// Writes the low 16 bits of v, low byte first as WAV needs. The masks drop higher bits, so 0x12345
// is written as 45 23.
void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, then the high half, so all four bytes come out in ascending order: 16000
// (0x3E80) gives 80 3E 00 00.
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

struct Header {
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
    std::uint16_t bits = 16;
    std::uint16_t block = 0;  // 0: channels × width, as every writer sets it
};

// Builds a complete file in memory: a 44-byte header, then data_bytes bytes of 0x10. Only the
// header fields vary between cases, so a refusal comes from them or from the size.
std::string wav(const Header& h, std::size_t data_bytes) {
    // A block set by the case goes out as it is, even when it contradicts channels and bits. With
    // 0, mono at 24 bits gives 1 * (24 / 8) = 3.
    const std::uint16_t block = h.block ? h.block : static_cast<std::uint16_t>(h.channels * (h.bits / 8));
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the data.
    put32(out, static_cast<std::uint32_t>(36 + data_bytes));
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, h.channels);
    put32(out, h.rate);
    put32(out, h.rate * block);
    put16(out, block);
    put16(out, h.bits);
    out += "data";
    put32(out, static_cast<std::uint32_t>(data_bytes));
    return out + std::string(data_bytes, '\x10');
}

TEST(WavReader, TakesEveryRateARecordingHasAndTheRateZeroPassThrough) {
    struct Case {
        Header header;
        std::size_t data_bytes;
        std::size_t pcm_bytes;
    };
    // The output is 2 bytes per sample at 16 kHz. 9000 bytes of 24-bit mono are 3000 frames at 48
    // kHz, so 1000 samples or 2000 bytes come out; 6400 bytes of stereo are 1600 frames, mixed
    // down to 3200 bytes. Rate 0 returns its 100 bytes unchanged.
    for (const auto& c : std::vector<Case>{{{8000, 1, 16}, 16000, 32000},
                                           {{16000, 2, 16}, 6400, 3200},
                                           {{48000, 1, 24}, 9000, 2000},
                                           {{384000, 1, 16}, 76800, 3200},
                                           {{0, 1, 16}, 100, 100}}) {
        auto pcm = wav_to_16k_mono_pcm(wav(c.header, c.data_bytes));
        ASSERT_TRUE(pcm) << c.header.rate << " Hz: " << pcm.error();
        EXPECT_EQ(pcm->size(), c.pcm_bytes) << c.header.rate << " Hz";
    }
}

TEST(WavReader, RefusesHeadersNoRecordingHasBeforeResampling) {
    struct Case {
        Header header;
        std::size_t data_bytes;
        std::string error;
    };
    // 7999 and 384001 lie one step outside the range whose ends the test above accepts. Two
    // channels of 16 bits need a block of 4, and one of 24 bits needs 3. The last case exceeds 24
    // * 1024 * 1024 = 25165824 bytes.
    for (const auto& c : std::vector<Case>{
             {{1, 2, 16}, 1200, "WAV sample rate 1 Hz is outside 8000..384000 Hz"},
             {{7999, 1, 16}, 100, "WAV sample rate 7999 Hz is outside 8000..384000 Hz"},
             {{384001, 1, 16}, 100, "WAV sample rate 384001 Hz is outside 8000..384000 Hz"},
             {{16000, 2, 16, 2}, 100, "WAV block size 2 does not fit 2 channels of 16 bits"},
             {{16000, 1, 24, 4}, 100, "WAV block size 4 does not fit 1 channels of 24 bits"},
             // 8 kHz mono doubles in size at 16 kHz: 13 MB of it passes the 24 MiB a transcription takes.
             {{8000, 1, 16}, 13 * 1000 * 1000, "WAV audio too long: 26000000 bytes at 16 kHz, max 24 MiB"},
         }) {
        auto pcm = wav_to_16k_mono_pcm(wav(c.header, c.data_bytes));
        ASSERT_FALSE(pcm) << c.error;
        EXPECT_EQ(pcm.error(), c.error);
    }
}

}  // namespace
}  // namespace qvx::infrastructure::audio
