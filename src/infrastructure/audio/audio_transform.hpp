#pragma once
// A slightly changed copy of a recorded 16-bit PCM WAV file, so that a repeated
// speech-to-text request never sends byte-identical audio: the quiet start cut, a small
// gain, or half a second of silence appended. Anything that is not a plain 44-byte-header
// 16-bit PCM WAV comes back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

namespace qvx::infrastructure::audio {

// Only the two low bits of `variant` count: 0 unchanged, 1 quiet start cut, 2 cut then
// gain 1.02, 3 half a second of silence appended. `format` is the detected container
// name; only "wav" is transformed. Never fails.
std::string apply_audio_transform(std::string_view audio, std::uint32_t variant, std::string_view format);

// "original", "trim_silence", "trim+gain", "append_silence" by variant modulo 4.
std::string_view audio_transform_name(std::uint32_t variant);

}  // namespace qvx::infrastructure::audio
