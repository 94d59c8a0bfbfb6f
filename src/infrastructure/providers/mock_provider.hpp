#pragma once
// A provider that needs no key and no network: a fixed answer at the pace of a slow
// stream, and a "transcript" that reports a WAV file's length.
#include <memory>

#include "core/clock.hpp"
#include "domain/ai_provider.hpp"

namespace qvx::infrastructure::providers {

inline constexpr const char* kMockResponseTemplate = "This is a mock response from {}.";
inline constexpr std::chrono::milliseconds kMockWordDelay{50};

class MockProvider final : public domain::AiProvider {
public:
    explicit MockProvider(std::shared_ptr<Clock> clock = shared_default_clock());

    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;
    domain::ProviderResult<std::string> transcribe(const std::filesystem::path& audio_path,
                                                   const domain::ProviderConfig& config) override;

private:
    std::shared_ptr<Clock> clock_;
};

// Duration in milliseconds of a WAV file's bytes (44-byte header), or nothing when the
// header gives no usable rate or the file is shorter than the header.
std::optional<std::uint64_t> wav_duration_ms(std::string_view bytes);

}  // namespace qvx::infrastructure::providers
