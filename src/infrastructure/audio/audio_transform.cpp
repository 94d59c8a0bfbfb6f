/*
 * Makes the altered copies of a WAV recording by working on its samples and its header separately.
 * apply_audio_transform first checks the exact header layout, which makes the fixed offsets used
 * afterwards valid, then unpacks the samples, changes them and has rewrap_wav put them behind the
 * old header with new sizes. Input that fails a check is returned as a plain copy. No state is
 * kept between calls, so the same audio and variant give the same bytes.
 */
#include "infrastructure/audio/audio_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace qvx::infrastructure::audio {

namespace {

constexpr std::size_t kCanonicalWavHeader = 44;

// The caller must make sure that four bytes exist at `at`. Each goes through unsigned char first,
// as a negative char would otherwise spread its sign bits over the higher bytes. The bytes 80 3E
// 00 00 give 0x3E80, which is 16000.
std::uint32_t read_u32_le(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t read_u16_le(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

void put_u32_le(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Asks for at least one sample and for a data chunk that fills the rest of the file exactly, so a
// WAV with further chunks before or after the data does not pass.
bool is_canonical_pcm16_wav(std::string_view a) {
    if (a.size() < kCanonicalWavHeader + 2) return false;
    return a.substr(0, 4) == "RIFF" && a.substr(8, 4) == "WAVE" && a.substr(12, 4) == "fmt " &&
           read_u32_le(a, 16) == 16 && read_u16_le(a, 20) == 1 && read_u16_le(a, 34) == 16 &&
           a.substr(36, 4) == "data" && read_u32_le(a, 40) == a.size() - kCanonicalWavHeader;
}

// Needs audio that passed is_canonical_pcm16_wav, or the size subtraction could wrap. An odd last
// byte is dropped by the division.
std::vector<std::int16_t> wav_samples(std::string_view a) {
    std::vector<std::int16_t> s((a.size() - kCanonicalWavHeader) / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(read_u16_le(a, kCanonicalWavHeader + 2 * i));
    return s;
}

// Only the two size fields are rewritten; rate, channels and sample format stay those of the
// source. Ten samples give 20 at offset 40 and 56 at offset 4, which counts all but the first 8
// bytes of the file.
std::string rewrap_wav(std::string_view source, const std::vector<std::int16_t>& samples) {
    std::string out(source.substr(0, kCanonicalWavHeader));
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    put_u32_le(out, 4, 36 + data_bytes);
    put_u32_le(out, 40, data_bytes);
    out.resize(kCanonicalWavHeader + data_bytes);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        out[kCanonicalWavHeader + 2 * i] = static_cast<char>(v & 0xff);
        out[kCanonicalWavHeader + 2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

// How many quiet samples (|s| <= 99) the recording starts with, at most a fifth of a second.
std::size_t quiet_start_length(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    if (rate <= 4) return 0;
    // At 16000 the limit is 3200, so a longer quiet start loses only its first 3200 samples.
    const std::size_t limit = rate / 5;
    std::size_t n = 0;
    while (n < samples.size() && n < limit && samples[n] != -32768 && std::abs(static_cast<int>(samples[n])) <= 99)
        ++n;
    return n;
}

}  // namespace

constexpr std::uint32_t kMaxPlausibleWavRate = 384000;

std::string_view audio_transform_name(std::uint32_t variant) {
    switch (variant % 4) {
        case 1: return "trim_silence";
        case 2: return "trim+gain";
        case 3: return "append_silence";
        default: return "original";
    }
}

std::string apply_audio_transform(std::string_view audio, std::uint32_t variant, std::string_view format) {
    const std::uint32_t v = variant % 4;
    if (v == 0 || format != "wav" || !is_canonical_pcm16_wav(audio)) return std::string(audio);
    const std::uint32_t rate = read_u32_le(audio, 24);
    // No recording has a rate past 384 kHz; a header that says so is left as it is rather
    // than padded with gigabytes of silence.
    if (rate > kMaxPlausibleWavRate) return std::string(audio);
    std::vector<std::int16_t> samples = wav_samples(audio);
    if (v == 3) {
        // Half of such a rate is 0, so there would be nothing to append.
        if (rate <= 1) return std::string(audio);
        // At 16000 this adds 8000 zero samples.
        samples.resize(samples.size() + rate / 2, 0);
        return rewrap_wav(audio, samples);
    }
    const std::size_t cut = quiet_start_length(samples, rate);
    // Without a quiet start variant 1 has nothing to change, while variant 2 still has its gain to
    // apply.
    if (cut == 0 && v == 1) return std::string(audio);
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut));
    if (v == 2) {
        for (auto& s : samples) {
            // 10000 becomes 10200; 32500 would become 33150 and is clamped to 32767, as the cast
            // could not hold it.
            const double scaled = std::round(static_cast<double>(s) * 1.02);
            s = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
        }
    }
    return rewrap_wav(audio, samples);
}

}  // namespace qvx::infrastructure::audio
