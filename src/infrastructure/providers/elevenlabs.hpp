#pragma once
// ElevenLabs: text to speech, sound effects, voice changer and audio isolation, speech to
// text, and the voice listing. It does not chat.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ai_provider.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::providers {

inline constexpr std::string_view kElevenLabsDefaultBase = "https://api.elevenlabs.io/v1";
inline constexpr std::string_view kElevenLabsDefaultFormat = "pcm_44100";
inline constexpr std::string_view kElevenLabsFallbackFormat = "pcm_24000";
inline constexpr std::size_t kMaxGeneratedAudioBytes = 10 * 1024 * 1024;

class ElevenLabsProvider final : public domain::AiProvider {
public:
    explicit ElevenLabsProvider(HttpClientOptions http_options = {}) : http_options_(std::move(http_options)) {}

    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;
    domain::ProviderResult<std::string> transcribe(const std::filesystem::path& audio_path,
                                                   const domain::ProviderConfig& config) override;
    domain::ProviderResult<domain::GeneratedAudio> generate_audio(const domain::AudioGenerationRequest& request,
                                                                  const domain::ProviderConfig& config) override;

private:
    HttpClientOptions http_options_;
};

// The MIME type of an output format; PCM formats carry their rate
// ("pcm_24000" → "audio/L16;rate=24000"), so a caller can wrap them.
std::string elevenlabs_mime_type(std::string_view output_format);

struct VoiceEntry {
    std::string voice_id;
    std::string name;
    std::optional<std::string> category;
    bool operator==(const VoiceEntry&) const = default;
};

// The voices of a listing reply body, or the reader's message.
domain::ProviderResult<std::vector<VoiceEntry>> parse_elevenlabs_voices(std::string_view body);

// The string at "/detail/<field>" of an error reply body.
std::optional<std::string> elevenlabs_error_detail(std::string_view body, const char* field);

// The "text" of a speech-to-text reply body, or the failure naming what is wrong.
domain::ProviderResult<std::string> read_elevenlabs_transcript(std::string_view body);

// The voices the connection's key may use: the version-2 list, the version-1 list when
// the key is refused there.
domain::ProviderResult<std::vector<VoiceEntry>> list_elevenlabs_voices(const domain::ProviderConfig& config,
                                                                      const HttpClientOptions& options = {});

}  // namespace qvx::infrastructure::providers
