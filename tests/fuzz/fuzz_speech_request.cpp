// The local speech server's reading of an upload: the fields of the /inference form and the
// WAV file in its "file" part, converted for the recogniser. Any bytes give samples or a
// refusal text, never a crash, and the samples stay within what the input can hold.
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "speech_request.hpp"

namespace fuzz_speech_request {

namespace sp = qvx::tools::speech_server;

// The first byte picks the form's shape; the rest is the file part's content.
std::vector<sp::FormPart> form_of(std::string_view input) {
    std::vector<sp::FormPart> parts;
    if (input.empty()) return parts;
    const unsigned char shape = static_cast<unsigned char>(input.front());
    const std::string_view body = input.substr(1);
    static const char* kFormats[] = {"json", "text", "verbose_json", "srt"};
    if (shape & 1) parts.push_back({"response_format", std::nullopt, "", kFormats[(shape >> 1) & 3]});
    if (shape & 8) parts.push_back({"audio", "a.wav", "audio/wav", std::string(body)});
    if (!(shape & 16)) parts.push_back({"file", "speech.wav", "audio/wav", std::string(body)});
    return parts;
}

}  // namespace fuzz_speech_request

QVX_FUZZ_TARGET(speech_request) {
    namespace sp = qvx::tools::speech_server;
    const std::string_view input = qvx::fuzz::as_text(data, size);
    const auto parts = fuzz_speech_request::form_of(input);  // the form's view points into these
    auto form = sp::read_inference_form(parts);
    if (auto* refusal = std::get_if<sp::FormRefusal>(&form)) {
        if (refusal->status != 400 || refusal->message.empty()) std::abort();
        return 0;
    }
    const auto wav = std::get<sp::InferenceForm>(form).wav;
    auto audio = sp::read_wav_for_recognizer(wav);
    if (auto* error = std::get_if<sp::WavError>(&audio)) {
        if (error->message.empty()) std::abort();
        return 0;
    }
    const auto& pcm = std::get<sp::Pcm16k>(audio);
    // At 8 kHz and 8 bits a byte is one sample, doubled by the conversion to 16 kHz.
    if (pcm.samples.size() > wav.size() * 2 + 64) std::abort();
    if (pcm.source_channels < 1 || pcm.source_channels > 8) std::abort();
    return 0;
}
