/*
 * Decides whether a recording can go to the model as it is or must first become a 16 kHz mono WAV.
 * Input that passes keeps its shared buffers, while converted input gets new bytes and a new
 * base64 text made from the same WAV. Length is limited twice, by a sample cap during decoding and
 * by the size of the finished WAV. Failures travel as texts until decode_failure_as_action_error
 * attaches the connection and provider.
 */
#include "application/speech/audio_convert.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "infrastructure/audio/audio_decode.hpp"
#include "infrastructure/audio/resample.hpp"
#include "infrastructure/audio/wav.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::speech {

using infrastructure::locale::translate_key;

namespace {

// Decoding stops once the audio is longer than the largest WAV the result may be
// (16 kHz, 16-bit, after its 44-byte header), whatever the file's own rate: the decoder
// resamples as it goes, so no more than that is ever held.
constexpr std::size_t kDecodeSampleCap = (kLargestRecordingBytes - 44) / 2;

bool starts_as_riff_wave(std::string_view b) {
    // The size test must come first, since substr(8, 4) throws on input shorter than 8 bytes.
    // Bytes 4 to 7, the RIFF size field, are not checked.
    return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE";
}

tl::expected<std::string, std::string> decode_to_speech_wav(std::string_view bytes) {
    // The cap is (25165824 - 44) / 2 = 12582890 samples, about 786 seconds at 16 kHz.
    auto samples = infrastructure::audio::decode_audio_to_16k_mono(bytes, kDecodeSampleCap);
    if (!samples) return tl::unexpected(samples.error());
    return infrastructure::audio::encode_wav_pcm16_mono(std::span<const std::int16_t>(*samples),
                                                        infrastructure::audio::kSpeechRate);
}

}  // namespace

std::string audio_too_large_text(std::size_t bytes) {
    // The 24 is written out by hand and must follow kLargestRecordingBytes if that changes.
    return fmt::format("{} ({:.1f} MB, max {} MB)", translate_key("error.audio.too_large"),
                       static_cast<double>(bytes) / 1048576.0, 24);
}

tl::expected<std::string, std::string> audio_file_to_speech_wav(std::string_view bytes) {
    return decode_to_speech_wav(bytes);
}

tl::expected<PreparedAudioInput, std::string> decode_audio_samples(
    const std::shared_ptr<const std::string>& bytes, const std::shared_ptr<const std::string>& base64,
    std::string_view format, const std::optional<std::vector<std::string>>& accepted, std::string_view label) {
    PreparedAudioInput pass{bytes, base64, std::string(format)};
    // Without a list of accepted formats nothing is checked or decoded. An empty list is
    // different: it matches no format, so the input goes to the decoder.
    if (!accepted) return pass;
    // Only the "wav" label is compared with the bytes; other labels are taken as given.
    const bool trusted = !(format == "wav" && !starts_as_riff_wave(*bytes));
    if (trusted && std::find(accepted->begin(), accepted->end(), format) != accepted->end()) return pass;
    auto wav = decode_to_speech_wav(*bytes);
    // Tested before the other failures, so an overlong take is refused even when its label is
    // wrong. Decoding stopped early and the real size is unknown, so limit + 1 stands in for it
    // and shows as 24.0 MB.
    if (!wav && wav.error() == infrastructure::audio::kAudioTooLong) {
        log::warn("[pipeline/audio] {} input decodes to more than the {}-byte audio limit", label, kLargestRecordingBytes);
        return tl::unexpected(audio_too_large_text(kLargestRecordingBytes + 1));
    }
    if (!wav) {
        if (!trusted) {
            log::debug("[pipeline/audio] unlabelled audio not decodable ({}) — sent unchanged", wav.error());
            return pass;
        }
        log::warn("[pipeline/audio] {} input cannot be decoded for the audio-chat model: {}", label, wav.error());
        // A missing decoder keeps its own text, because the format itself may be fine.
        if (infrastructure::audio::is_audio_decoder_missing(wav.error())) return tl::unexpected(wav.error());
        return tl::unexpected(translate_key("error.audio.unsupported_format"));
    }
    // A take of exactly the cap gives 44 + 2 × 12582890 = 25165824 bytes, which equals the limit
    // and passes.
    if (wav->size() > kLargestRecordingBytes) {
        log::warn("[pipeline/audio] {} input decoded to {} bytes of WAV — above the {}-byte audio limit", label,
                  wav->size(), kLargestRecordingBytes);
        return tl::unexpected(audio_too_large_text(wav->size()));
    }
    log::info("[pipeline/audio] {} input decoded to WAV for the audio-chat model ({} -> {} bytes)", label,
              bytes->size(), wav->size());
    PreparedAudioInput out;
    // Encoded before the next line moves the WAV out.
    out.base64 = std::make_shared<const std::string>(base64_encode(*wav));
    out.bytes = std::make_shared<const std::string>(std::move(*wav));
    out.format = "wav";
    return out;
}

tl::expected<PreparedAudioInput, action_orchestrator::ActionError> decode_failure_as_action_error(
    tl::expected<PreparedAudioInput, std::string> decoded, const std::string& connection_id,
    const std::string& provider_id) {
    if (decoded) return std::move(*decoded);
    // Every failure text, the too-large one included, gets the kind CapabilityMismatch.
    action_orchestrator::ActionError e =
        action_orchestrator::action_error(std::move(decoded.error()), domain::ActionErrorKind::CapabilityMismatch);
    e.connection_id = connection_id;
    e.provider_id = provider_id;
    return tl::unexpected(std::move(e));
}

}  // namespace qvx::application::speech
