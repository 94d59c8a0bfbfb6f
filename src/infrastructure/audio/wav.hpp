#pragma once
// The one WAV writer: mono, 16-bit PCM, a 44-byte header.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvx::infrastructure::audio {

// `sample_bytes` are little-endian signed 16-bit mono samples; an odd last byte is dropped.
std::string encode_wav_pcm16_mono(std::string_view sample_bytes, std::uint32_t sample_rate);
std::string encode_wav_pcm16_mono(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace qvx::infrastructure::audio
