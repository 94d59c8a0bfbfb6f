/*
 * Builds complete WAV files in memory from 16-bit mono samples. Both encoders take the header from
 * wav_header, which also reserves room for the samples, and then append the data in little-endian
 * order.
 */
#include "infrastructure/audio/wav.hpp"

#include <algorithm>

namespace qvx::infrastructure::audio {

namespace {

void wav_put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void wav_put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

std::string wav_header(std::size_t data_length, std::uint32_t sample_rate) {
    std::string out;
    out.reserve(data_length + 44);
    const auto length = static_cast<std::uint32_t>(data_length);
    out += "RIFF";
    // The RIFF size leaves out the first eight bytes of the file: 44 - 8 = 36 header bytes plus
    // the data, so 1000 data bytes give 1036.
    wav_put_u32(out, length + 36);
    out += "WAVE";
    out += "fmt ";
    wav_put_u32(out, 16);
    wav_put_u16(out, 1);
    wav_put_u16(out, 1);
    wav_put_u32(out, sample_rate);
    // Bytes per second: one channel of two bytes, so 16000 Hz gives 32000.
    wav_put_u32(out, sample_rate * 2);
    wav_put_u16(out, 2);
    wav_put_u16(out, 16);
    out += "data";
    wav_put_u32(out, length);
    return out;
}

}  // namespace

std::string encode_wav_pcm16_mono(std::string_view sample_bytes, std::uint32_t sample_rate) {
    // Whole samples only, and no more than the header's 32-bit sizes can describe.
    constexpr std::size_t kMaxData = 0xFFFFFFFFu - 36 - 1;
    // The limit is 4294967258, and adding 36 for the RIFF size still fits in 32 bits. Clearing the
    // lowest bit drops half a sample: 7 bytes become 6.
    const std::size_t length = std::min(sample_bytes.size(), kMaxData) & ~static_cast<std::size_t>(1);
    std::string out = wav_header(length, sample_rate);
    out.append(sample_bytes.substr(0, length));
    return out;
}

std::string encode_wav_pcm16_mono(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
    std::string out = wav_header(samples.size() * 2, sample_rate);
    // Writing each sample byte by byte gives the file's byte order on any host.
    for (std::int16_t s : samples) wav_put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

}  // namespace qvx::infrastructure::audio
