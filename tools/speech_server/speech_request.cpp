/*
 * Checks the form fields of a speech request and turns an uploaded WAV file into 16-bit mono
 * samples at the recognizer's rate. The WAV reader walks the chunks, checks the format, averages
 * the channels to floats and passes them to the resampler, which makes the final integers. Bad
 * input comes back as a value in the variant, with a message, not as an exception. The functions
 * share no state.
 */
#include "speech_request.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qvx::tools::speech_server {

namespace {

// Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more would not
// fit a signed int. The bytes 80 3E 00 00 give 16000.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Gives a sample between -1 and 1. Format 3 is float, anything else is read as PCM; the caller
// must already have checked the pair of format and bits. Infinite and NaN floats become silence,
// so one bad sample cannot spread through the resampler.
float sample_at(const unsigned char* p, int format, int bits) {
    if (format == 3) {
        if (bits == 32) {
            float f;
            std::memcpy(&f, p, 4);
            return std::isfinite(f) ? std::clamp(f, -1.0f, 1.0f) : 0.0f;
        }
        double d;
        std::memcpy(&d, p, 8);
        return std::isfinite(d) ? static_cast<float>(std::clamp(d, -1.0, 1.0)) : 0.0f;
    }
    switch (bits) {
        // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1 and 128 gives 0.
        case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;
        case 16: return static_cast<std::int16_t>(le16(p)) / 32768.0f;
        case 24: {
            std::int32_t v = static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16);
            // Carries the sign of the 24-bit value into 32 bits: FF FF FF is 16777215 and becomes
            // -1.
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) / 8388608.0f;
        }
        default: return static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
    }
}

}  // namespace

// The first "file" part counts, but the last "response_format" does. Other fields are ignored, and
// verbose_json is accepted and handled like json.
std::variant<InferenceForm, FormRefusal> read_inference_form(const std::vector<FormPart>& parts) {
    const FormPart* file = nullptr;
    std::string_view format = "json";
    for (const auto& part : parts) {
        if (part.name == "file" && !file) file = &part;
        if (part.name == "response_format") format = part.body;
    }
    if (!file) return FormRefusal{400, "no 'file' field in the request"};
    if (format != "json" && format != "text" && format != "verbose_json")
        return FormRefusal{400, "unsupported response_format '" + std::string(format).substr(0, 40) + "' (json or text)"};
    return InferenceForm{file->body, format == "text"};
}

std::vector<std::int16_t> resample_to_16k(const std::vector<float>& mono, int rate) {
    std::vector<float> converted;
    if (rate == kRecognizerRate) {
        converted = mono;
    } else if (!mono.empty()) {
        const double ratio = static_cast<double>(kRecognizerRate) / rate;
        // Room for the expected length rounded up, plus 16 spare samples: going from 48000 to
        // 16000 Hz, 4800 samples reserve 1616. The vector is then cut to what soxr really
        // produced, or to nothing on an error.
        converted.resize(static_cast<std::size_t>(std::ceil(mono.size() * ratio)) + 16);
        std::size_t produced = 0;
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = soxr_oneshot(rate, kRecognizerRate, 1, mono.data(), mono.size(), nullptr,
                                          converted.data(), converted.size(), &produced, nullptr, &quality, nullptr);
        converted.resize(error ? 0 : produced);
    }
    // Filtering can overshoot full scale, so the values are clamped before scaling; without that
    // the cast to 16 bits could wrap a loud peak to the opposite sign.
    std::vector<std::int16_t> out(converted.size());
    for (std::size_t i = 0; i < converted.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(converted[i], -1.0f, 1.0f) * 32767.0f));
    return out;
}

std::variant<Pcm16k, WavError> read_wav_for_recognizer(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return WavError{"the file is not a WAV file (no RIFF/WAVE header)"};
    int format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool have_format = false;
    std::optional<std::string_view> data;
    std::size_t pos = 12;
    // At least the 8 bytes of a chunk header must be left, which also keeps the subtraction for
    // available from going below zero.
    while (pos + 8 <= bytes.size()) {
        std::uint32_t size = le32(p + pos + 4);
        std::size_t body = pos + 8;
        std::size_t available = bytes.size() - body;
        if (std::memcmp(p + pos, "fmt ", 4) == 0) {
            if (size < 16 || size > available) return WavError{"the WAV format chunk is damaged"};
            format = le16(p + body);
            channels = le16(p + body + 2);
            rate = le32(p + body + 4);
            bits = le16(p + body + 14);
            if (format == 0xFFFE && size >= 40) format = le16(p + body + 24);  // extensible: the sub-format
            have_format = true;
        } else if (std::memcmp(p + pos, "data", 4) == 0) {
            // A writer that could not seek back leaves the size open: the data runs to the end.
            data = bytes.substr(body, std::min<std::size_t>(size, available));
            // The walk stops at the samples, so the format chunk has to come before them.
            break;
        }
        if (size > available) break;
        // Chunks are padded to an even length: one of 5 bytes takes up 6.
        pos = body + size + (size & 1);
    }
    if (!have_format) return WavError{"the WAV file has no format chunk"};
    if (!data) return WavError{"the WAV file has no data chunk"};
    if (format != 1 && format != 3) return WavError{"the WAV file is compressed (format " + std::to_string(format) + "); send PCM or float samples"};
    const bool bits_ok = format == 1 ? (bits == 8 || bits == 16 || bits == 24 || bits == 32) : (bits == 32 || bits == 64);
    if (!bits_ok) return WavError{"unsupported WAV sample size of " + std::to_string(bits) + " bits"};
    if (channels < 1 || channels > 8) return WavError{"unsupported WAV channel count " + std::to_string(channels)};
    if (rate < 8000 || rate > 192000)
        return WavError{"unsupported WAV sample rate " + std::to_string(rate) + " Hz (8000 to 192000 Hz)"};

    // A frame holds one sample of each channel, 4 bytes for 16-bit stereo. The division drops an
    // incomplete frame at the end: 10 bytes give 2 frames.
    const std::size_t frame = static_cast<std::size_t>(bits / 8) * static_cast<std::size_t>(channels);
    const std::size_t frames = data->size() / frame;
    const auto* d = reinterpret_cast<const unsigned char*>(data->data());
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // The mean of the channels keeps the result within -1 to 1, where a plain sum could exceed
        // it.
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += sample_at(d + i * frame + static_cast<std::size_t>(c) * (bits / 8), format, bits);
        mono[i] = sum / static_cast<float>(channels);
    }
    Pcm16k out;
    out.source_rate = static_cast<int>(rate);
    out.source_channels = channels;
    out.samples = resample_to_16k(mono, static_cast<int>(rate));
    return out;
}

}  // namespace qvx::tools::speech_server
