#pragma once
// Audio files of any container the audio library knows (WAV, MP3, M4A, OGG, FLAC, ...)
// decoded from memory and mixed down to mono 16-bit samples at the file's own rate. The
// container is recognised from the content, never from a name. The decoding itself is the
// audio decoder module's (audio_decode_entry.hpp), opened on first use.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qvx::infrastructure::audio {

struct DecodedMonoAudio {
    std::vector<std::int16_t> samples;
    std::uint32_t sample_rate = 0;
};

// Failures ("unknown audio container: …", "no audio track", "no decoder for this codec:
// …", "audio read failed: …", "audio decode failed: …", "sample rate changed mid-stream
// (a -> b)", "no sample rate", "no audio samples") are for the log only. Decoding stops
// with "audio too long" as soon as the audio is longer than `max_samples` samples at
// 16 kHz (max_samples / 16000 seconds at the file's own rate), so a small file that
// claims hours of audio cannot fill the memory. Without the decoder module the failure begins with
// kAudioDecoderMissing and says which file is missing where: that one is for the user too.
Result<DecodedMonoAudio> decode_audio_to_mono(std::string_view bytes, std::size_t max_samples);

inline constexpr char kAudioDecoderMissing[] = "The audio decoder is not available";
bool is_audio_decoder_missing(std::string_view error);
inline constexpr char kAudioTooLong[] = "audio too long";

}  // namespace qvx::infrastructure::audio
