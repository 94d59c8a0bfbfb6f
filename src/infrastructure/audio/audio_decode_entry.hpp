#pragma once
// The one entry of the audio decoder module (libqvx_audio_decode.so, built from
// audio_decode_module.cpp, the only unit that uses libav). The program opens the module on
// first use (core/modules.hpp), so libav is not loaded at start.
#include <cstddef>
#include <cstdint>

extern "C" {

// Exactly one of the two is called, before the entry returns.
struct QvxAudioSink {
    void* context;
    void (*decoded)(void* context, const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate);
    void (*failed)(void* context, const char* text, std::size_t size);
};

// decode_audio_to_mono's work (audio_decode.hpp): `size` bytes of an audio file.
using QvxDecodeAudioToMono = void (*)(const char* bytes, std::size_t size, std::size_t max_samples,
                                      const QvxAudioSink* sink);
void qvx_decode_audio_to_mono_v1(const char* bytes, std::size_t size, std::size_t max_samples, const QvxAudioSink* sink);
}

namespace qvx::infrastructure::audio {
inline constexpr char kAudioDecodeModule[] = "libqvx_audio_decode.so";
inline constexpr char kAudioDecodeEntry[] = "qvx_decode_audio_to_mono_v1";
}  // namespace qvx::infrastructure::audio
