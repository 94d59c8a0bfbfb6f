#pragma once
// iFlytek streaming dictation: speech to text only, over a signed WebSocket (TLS), the
// audio sent at the pace it was spoken.
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "domain/ai_provider.hpp"

namespace qvx::infrastructure::providers {

inline constexpr std::chrono::seconds kIFlytekConnectTimeout{15};
// The reading has no end of its own besides the service's last reply or close; a silent
// service is given up after this long.
inline constexpr std::chrono::seconds kIFlytekIdleTimeout{120};

class IFlytekProvider final : public domain::AiProvider {
public:
    explicit IFlytekProvider(std::shared_ptr<Clock> clock = shared_default_clock()) : clock_(std::move(clock)) {}

    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;
    domain::ProviderResult<std::string> transcribe(const std::filesystem::path& audio_path,
                                                   const domain::ProviderConfig& config) override;

private:
    std::shared_ptr<Clock> clock_;
};

// The bytes as the service takes them: a WAV file becomes 16 kHz 16-bit mono PCM (its
// chunks walked, any rate, width and channel count); fewer than 45 bytes, or bytes that
// are not a WAV file, are taken as raw PCM already.
Result<std::string> prepare_iflytek_audio(std::string bytes);

}  // namespace qvx::infrastructure::providers
