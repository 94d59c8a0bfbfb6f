/*
 * Simulates a provider without any network: chat ignores the messages and assembles a fixed answer
 * word by word, pausing on the injected clock, while transcribe reads the audio file and reports
 * its duration as text. A file that cannot be read passes its own error on, and a WAV header
 * without a usable rate becomes an invalid-audio failure.
 */
#include "infrastructure/providers/mock_provider.hpp"

#include <algorithm>

#include "infrastructure/locale/english_table.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/provider_errors.hpp"

namespace qvx::infrastructure::providers {

namespace {
// Reads a little-endian integer byte by byte: 80 3E 00 00 gives 0x3E80, or 16000. The caller must
// ensure that at + width lies within b and that width is at most 4.
std::uint32_t le(std::string_view b, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}
}  // namespace

// A null clock falls back to the shared default, so chat can use clock_ without a check.
MockProvider::MockProvider(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : shared_default_clock()) {}

domain::ProviderResult<domain::ChatReply> MockProvider::chat(std::vector<domain::ProviderMessage>,
                                                             const domain::ProviderConfig& config) {
    const std::string answer =
        locale::fill_placeholder(kMockResponseTemplate, "{}", locale::kProductName);
    std::string reply;
    std::size_t pos = 0;
    while (pos < answer.size()) {
        const auto start = answer.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        // After the last word find returns npos, which min turns into the answer's length.
        const auto end = std::min(answer.find(' ', start), answer.size());
        reply.append(answer, start, end - start);
        reply.push_back(' ');
        clock_->sleep_for(kMockWordDelay);
        // Checked after each word's pause, so a cancel is noticed within about one delay and the
        // partial reply is dropped.
        if (config.cancel && config.cancel->load()) {
            return domain::provider_failure(locale::translate_key("status.processing_cancelled"),
                                            domain::ActionErrorKind::Cancelled);
        }
        pos = end;
    }
    return domain::ChatReply{std::move(reply), std::nullopt};
}

std::optional<std::uint64_t> wav_duration_ms(std::string_view bytes) {
    if (bytes.size() < 44) return std::nullopt;
    const std::uint64_t channels = le(bytes, 22, 2);
    const std::uint64_t sample_rate = le(bytes, 24, 4);
    const std::uint64_t bits = le(bytes, 34, 2);
    const std::uint64_t data_length = le(bytes, 40, 4);
    // For 16000 Hz, mono, 16 bits this is 16000 * 1 * 2 = 32000 bytes per second, so 64000 data
    // bytes last 2000 ms. Fewer than 8 bits makes it 0, which the next check rejects before the
    // division.
    const std::uint64_t byte_rate = sample_rate * channels * (bits / 8);
    if (sample_rate == 0 || byte_rate == 0) return std::nullopt;
    // The header's length is capped by the bytes really there, so a cut-off file reports only the
    // audio it holds.
    const std::uint64_t present = std::min<std::uint64_t>(bytes.size() - 44, data_length);
    return present * 1000 / byte_rate;
}

domain::ProviderResult<std::string> MockProvider::transcribe(const std::filesystem::path& audio_path,
                                                             const domain::ProviderConfig&) {
    auto bytes = read_audio_file(audio_path);
    if (!bytes) return tl::unexpected(bytes.error());
    auto duration = wav_duration_ms(*bytes);
    if (!duration) return domain::provider_failure(locale::translate_key("error.invalid_audio_data"));
    return locale::fill_placeholder("mock-stt {}ms", "{}", std::to_string(*duration));
}

}  // namespace qvx::infrastructure::providers
