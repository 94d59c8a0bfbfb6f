#pragma once
// Audio brought to what speech services take: 16 kHz, 16-bit, mono.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qvx::infrastructure::audio {

inline constexpr std::uint32_t kSpeechRate = 16000;
// The sample rates a recording can have; a WAV header or decoded file outside them is refused
// before resampling.
inline constexpr std::uint32_t kLowestWavRate = 8000;
inline constexpr std::uint32_t kHighestWavRate = 384000;
// The most 16 kHz PCM the reader gives: the largest recording a transcription takes (24 MiB).
inline constexpr std::size_t kMaxSpeechPcmBytes = 25165824;

// 16-bit mono samples at `rate` brought to 16 kHz through the signal chain's resampler
// (no suppression, no gain); rate 16000 gives a copy. A rate of 0 fails with "resampler …".
Result<std::vector<std::int16_t>> resample_to_16k_mono(const std::vector<std::int16_t>& samples, std::uint32_t rate);
// The same for mono float samples (-1..1).
Result<std::vector<std::int16_t>> resample_to_16k_mono(const std::vector<float>& samples, std::uint32_t rate);

// The PCM of a WAV file walked chunk by chunk (fmt and data, any order, odd chunks
// padded): integer PCM of 8, 16, 24 or 32 bits or 32/64-bit float, any channel count,
// mixed down to mono and resampled to 16 kHz 16-bit little-endian. A WAV whose rate is 0
// gives its data bytes unchanged. Refused before any resampling: a rate outside
// kLowestWavRate..kHighestWavRate, a block size other than channels × sample width, and
// audio whose 16 kHz output would pass kMaxSpeechPcmBytes.
Result<std::string> wav_to_16k_mono_pcm(std::string_view wav);

// Little-endian bytes of 16-bit samples.
std::string pcm16_bytes(const std::vector<std::int16_t>& samples);

}  // namespace qvx::infrastructure::audio
