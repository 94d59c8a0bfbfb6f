/*
 * Turns WAV files and mono sample vectors into 16 kHz, 16-bit mono audio. wav_to_16k_mono_pcm
 * walks the chunks, checks the format against the size limits, mixes the channels into floats
 * through sample_at and passes them to the float overload of resample_to_16k_mono. The integer
 * overload scales its samples and takes the same path, so there is one place where the resampling
 * chain is built and flushed. pcm16_bytes then lays the result out as bytes.
 */
#include "infrastructure/audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "infrastructure/audio/dsp.hpp"

namespace qvx::infrastructure::audio {

namespace {

// Reads four bytes, lowest first: 80 3E 00 00 gives 16000. There is no bounds check, so the caller
// must know that at + 4 lies within the view.
std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The header fields that decide how samples are read. The order matters to the brace initialiser
// in wav_to_16k_mono_pcm: `bits` stands before `block` here, while the file has them the other way
// round, at offsets 14 and 12.
struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::uint16_t block = 0;
};

// One sample of `bits` width at `p`, as -1..1.
float sample_at(const unsigned char* p, const Format& f) {
    if (f.tag == 3) {
        if (f.bits == 32) {
            float v;
            std::memcpy(&v, p, 4);
            // NaN and infinity become silence, so one bad value cannot spoil the channel sum or
            // spread through the resampler.
            return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
        }
        double v;
        std::memcpy(&v, p, 8);
        return std::isfinite(v) ? static_cast<float>(std::clamp(v, -1.0, 1.0)) : 0.0f;
    }
    switch (f.bits) {
        // 8-bit samples are unsigned with their middle at 128: 0 gives -1, 128 gives 0 and 255
        // gives about 0.992.
        case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;
        case 16: return static_cast<std::int16_t>(p[0] | p[1] << 8) / 32768.0f;
        case 24: {
            std::int32_t v = p[0] | p[1] << 8 | p[2] << 16;
            // Extends the sign of the 24-bit value: FF FF FF reads as 16777215, and subtracting
            // 16777216 gives -1.
            if (v & 0x800000) v -= 0x1000000;
            return v / 8388608.0f;
        }
        default: {
            const std::int32_t v = static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
            return static_cast<float>(v / 2147483648.0);
        }
    }
}

}  // namespace

std::string pcm16_bytes(const std::vector<std::int16_t>& samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The unsigned copy makes the shift below bring in zeros: -2 becomes 0xFFFE and is written
        // as FE FF.
        const auto v = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<char>(v & 0xFF);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

Result<std::vector<std::int16_t>> resample_to_16k_mono(const std::vector<float>& samples, std::uint32_t rate) {
    if (rate == kSpeechRate) {
        std::vector<std::int16_t> out;
        out.reserve(samples.size());
        // Full scale needs the clamp: 1.0 * 32768 is 32768, one more than an int16 holds, and
        // becomes 32767.
        for (float s : samples)
            out.push_back(static_cast<std::int16_t>(std::clamp(std::round(static_cast<double>(s) * 32768.0), -32768.0, 32767.0)));
        return out;
    }
    auto chain = new_dsp_chain(rate, 1, kSpeechRate, false, false);
    if (!chain) return tl::unexpected(chain.error());
    auto out = dsp_process_interleaved(*chain, samples);
    // The chain can still hold samples after the last input. Without this flush the end of the
    // audio would be missing.
    auto tail = dsp_flush(*chain);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Result<std::vector<std::int16_t>> resample_to_16k_mono(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    if (rate == kSpeechRate) return samples;
    std::vector<float> scaled(samples.size());
    // Dividing by a power of two loses nothing in a float: -32768 becomes exactly -1.0 and 16384
    // becomes 0.5.
    for (std::size_t i = 0; i < samples.size(); ++i) scaled[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    return resample_to_16k_mono(scaled, rate);
}

Result<std::string> wav_to_16k_mono_pcm(std::string_view wav) {
    if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return fail("not a WAV file");
    std::optional<Format> format;
    std::optional<std::string_view> data;
    // Fewer than eight bytes left cannot hold a chunk header, which ends the walk. This also keeps
    // `body` within the file, so the subtraction below cannot wrap.
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::string_view id = wav.substr(at, 4);
        const std::uint32_t size = u32(wav, at + 4);
        const std::size_t body = at + 8;
        // A data chunk cut short (a recording still being written) keeps what is there.
        const std::size_t length = std::min<std::size_t>(size, wav.size() - body);
        if (id == "fmt ") {
            if (length < 16) return fail("WAV format chunk too short");
            Format f{u16(wav, body), u16(wav, body + 2), u32(wav, body + 4), u16(wav, body + 14), u16(wav, body + 12)};
            if (f.tag == 0xFFFE && length >= 26) f.tag = u16(wav, body + 24);  // extensible: the sub-format
            format = f;
        } else if (id == "data") {
            data = wav.substr(body, length);
        }
        if (format && data) break;
        // Chunks start at even offsets, so a 5-byte body is followed by one padding byte and the
        // next header lies 8 + 5 + 1 bytes on. Each step moves at least 8 bytes, so the loop ends
        // even with empty chunks.
        at = body + length + (length & 1);
    }
    if (!format || !data) return fail("WAV file without format or data chunk");
    const Format& f = *format;
    if (f.rate == 0) return std::string(*data);
    const bool pcm = f.tag == 1 && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
    const bool floating = f.tag == 3 && (f.bits == 32 || f.bits == 64);
    if ((!pcm && !floating) || f.channels == 0) return fail("unsupported WAV encoding");
    // No recording has such a header; resampling 1 Hz to 16 kHz would turn a few bytes into hundreds of MB.
    if (f.rate < kLowestWavRate || f.rate > kHighestWavRate)
        return fail(fmt::format("WAV sample rate {} Hz is outside {}..{} Hz", f.rate, kLowestWavRate, kHighestWavRate));
    // The earlier checks leave at least one channel and 8 bits, so `frame` below is never zero and
    // can be divided by.
    if (f.block != std::size_t{f.channels} * (f.bits / 8))
        return fail(fmt::format("WAV block size {} does not fit {} channels of {} bits", f.block, f.channels, f.bits));
    const std::size_t width = f.bits / 8;
    const std::size_t frame = width * f.channels;
    const std::size_t frames = data->size() / frame;
    // Worked out in 64 bits and before the float buffer is allocated. One second at 48000 Hz has
    // 48000 frames and gives 48000 * 16000 / 48000 * 2 = 32000 bytes, so the limit is reached
    // after about 786 seconds.
    const std::uint64_t output_bytes = std::uint64_t{frames} * kSpeechRate / f.rate * 2;
    if (output_bytes > kMaxSpeechPcmBytes)
        return fail(fmt::format("WAV audio too long: {} bytes at 16 kHz, max {} MiB", output_bytes, kMaxSpeechPcmBytes >> 20));
    // Audio already in the target form is copied without a trip through floats; the mask drops an
    // odd last byte.
    if (f.tag == 1 && f.bits == 16 && f.channels == 1 && f.rate == kSpeechRate)
        return std::string(data->substr(0, data->size() & ~std::size_t{1}));
    std::vector<float> mono(frames);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < f.channels; ++c) sum += sample_at(bytes + i * frame + c * width, f);
        // Averaging keeps the mix within -1..1: channels at 1.0 and 0.5 give 0.75. Bytes after the
        // last whole frame are not read.
        mono[i] = sum / f.channels;
    }
    auto samples = resample_to_16k_mono(mono, f.rate);
    if (!samples) return tl::unexpected(samples.error());
    return pcm16_bytes(*samples);
}

}  // namespace qvx::infrastructure::audio
