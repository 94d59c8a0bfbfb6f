#pragma once
// What the speech server reads of a request: the fields of POST /inference's form and the
// WAV file in its "file" part, turned into 16 kHz mono 16-bit samples for the recogniser.
// Pure functions over bytes, so the fuzz target drives exactly what the server runs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvx::tools::speech_server {

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::string content_type;
    std::string body;
};

// What POST /inference asks for, read from the parts of its form: the WAV bytes of the
// first "file" part and the reply format ("json" by default, or "text"). A form without a
// "file" part, or with another reply format, is refused with the status and text to answer.
struct InferenceForm {
    std::string_view wav;
    bool text_reply = false;
};
struct FormRefusal {
    int status = 400;
    std::string message;
};
std::variant<InferenceForm, FormRefusal> read_inference_form(const std::vector<FormPart>& parts);

inline constexpr int kRecognizerRate = 16000;

struct Pcm16k {
    std::vector<std::int16_t> samples;  // mono at kRecognizerRate
    int source_rate = 0;
    int source_channels = 0;
};

// A RIFF/WAVE file with PCM (8, 16, 24 or 32 bit) or IEEE float (32 or 64 bit) samples at
// 8 kHz to 192 kHz, one to eight channels: mixed down to mono and converted to 16 kHz.
// Anything else is refused with a text saying why.
struct WavError {
    std::string message;
};
std::variant<Pcm16k, WavError> read_wav_for_recognizer(std::string_view bytes);

// Samples of any rate to 16 kHz (the recogniser's rate).
std::vector<std::int16_t> resample_to_16k(const std::vector<float>& mono, int rate);

}  // namespace qvx::tools::speech_server
