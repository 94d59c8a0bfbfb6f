#pragma once
// Audio files of any container the audio library knows (WAV, MP3, M4A, OGG, FLAC, ...)
// decoded from memory, mixed down to mono and brought to 16 kHz 16-bit samples. The
// container is recognised from the content, never from a name. The decoding itself is the
// audio decoder module's (audio_decode_entry.hpp), opened on first use.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qvx::infrastructure::audio {

// Each decoded block goes through the signal chain's resampler as it comes (a plain copy
// at 16 kHz), so only 16 kHz samples are ever held, whatever the file's own rate: decoding
// stops with "audio too long" as soon as they are more than `max_output_samples`, so a
// small file that claims hours of audio, or minutes at 384 kHz, cannot fill the memory.
// Failures ("unknown audio container: …", "no audio track", "no decoder for this codec:
// …", "audio read failed: …", "audio decode failed: …", "sample rate changed mid-stream
// (a -> b)", "no sample rate", "no audio samples", "audio sample rate … is outside …" for a rate
// no recording has (kLowestWavRate..kHighestWavRate of resample.hpp), "resampler …") are for the log only.
// Without the decoder module the failure begins with kAudioDecoderMissing and says which
// file is missing where: that one is for the user too.
Result<std::vector<std::int16_t>> decode_audio_to_16k_mono(std::string_view bytes, std::size_t max_output_samples);

inline constexpr char kAudioDecoderMissing[] = "The audio decoder is not available";
bool is_audio_decoder_missing(std::string_view error);
inline constexpr char kAudioTooLong[] = "audio too long";

}  // namespace qvx::infrastructure::audio
