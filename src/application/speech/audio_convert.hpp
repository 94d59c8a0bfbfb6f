#pragma once
// The recording made fit for an audio-capable chat model: passed through when the
// provider takes its container, else decoded, mixed to mono, resampled to 16 kHz and
// sent as a 16-bit PCM WAV file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/action_orchestrator/action_error.hpp"
#include "tl/expected.hpp"

namespace qvx::application::speech {

inline constexpr std::size_t kLargestRecordingBytes = 25165824;  // 24 MiB

struct PreparedAudioInput {
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const std::string> base64;
    std::string format;
};

// Failures are finished texts: the unsupported-format text or the too-large text.
tl::expected<PreparedAudioInput, std::string> decode_audio_samples(
    const std::shared_ptr<const std::string>& bytes, const std::shared_ptr<const std::string>& base64,
    std::string_view format, const std::optional<std::vector<std::string>>& accepted, std::string_view label);

tl::expected<PreparedAudioInput, action_orchestrator::ActionError> decode_failure_as_action_error(
    tl::expected<PreparedAudioInput, std::string> decoded, const std::string& connection_id,
    const std::string& provider_id);

// Any audio file the decoder knows as a 16 kHz mono 16-bit WAV (the file and clipboard
// sources of a dictation); the failure is the decoder's text, for the log.
tl::expected<std::string, std::string> audio_file_to_speech_wav(std::string_view bytes);

// "{too_large} ({size:.1} MB, max 24 MB)".
std::string audio_too_large_text(std::size_t bytes);

}  // namespace qvx::application::speech
