#pragma once
// Small WAV recordings for the speech tests: 16-bit mono PCM with the canonical 44-byte
// header, a quiet start and a tone after it.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qvx::testing {

inline std::string wav_from_samples(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                                    std::uint16_t channels = 1) {
    std::string out = "RIFF____WAVEfmt ";
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto put16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    put32(16);
    put16(1);
    put16(channels);
    put32(rate);
    put32(rate * 2 * channels);
    put16(static_cast<std::uint16_t>(2 * channels));
    put16(16);
    out += "data";
    put32(data);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(((36 + data) >> (8 * i)) & 0xff);
    for (auto s : samples) put16(static_cast<std::uint16_t>(s));
    return out;
}

// `quiet` samples of value 50, then `tone` samples of a 440 Hz sine at about -6 dBFS.
inline std::vector<std::int16_t> quiet_then_tone(std::size_t quiet, std::size_t tone, std::uint32_t rate = 16000) {
    std::vector<std::int16_t> s(quiet, 50);
    for (std::size_t i = 0; i < tone; ++i)
        s.push_back(static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 440.0 * (static_cast<double>(i) + 0.25) / rate)));
    return s;
}

inline std::uint32_t wav_u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}
inline std::uint16_t wav_u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace qvx::testing
