#pragma once
// The one entry of the audio decoder module (libqvx_audio_decode.so, built from
// audio_decode_module.cpp, the only unit that uses libav). The program opens the module on
// first use (core/modules.hpp), so libav is not loaded at start.
#include <cstddef>
#include <cstdint>

extern "C" {

// One decoded block at a time, so the caller holds only what it makes of them.
struct QvxAudioBlockSink {
    void* context;
    // A block mixed down to mono, at the file's rate (the same for every block). Returning
    // false stops the decoding: nothing more is called.
    bool (*block)(void* context, const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate);
    // Called once after the last block unless a block stopped the decoding: an empty text when
    // the file was read to its end, else why it could not be.
    void (*ended)(void* context, const char* failure, std::size_t size);
};

// decode_audio_to_16k_mono's decoding (audio_decode.hpp): `size` bytes of an audio file.
using QvxDecodeAudioBlocks = void (*)(const char* bytes, std::size_t size, const QvxAudioBlockSink* sink);
void qvx_decode_audio_blocks_v2(const char* bytes, std::size_t size, const QvxAudioBlockSink* sink);
}

namespace qvx::infrastructure::audio {
inline constexpr char kAudioDecodeModule[] = "libqvx_audio_decode.so";
inline constexpr char kAudioDecodeEntry[] = "qvx_decode_audio_blocks_v2";
}  // namespace qvx::infrastructure::audio
