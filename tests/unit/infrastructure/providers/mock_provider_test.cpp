#include <gtest/gtest.h>

#include "infrastructure/providers/mock_provider.hpp"
#include "support/locale_test_support.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::providers {
namespace {

std::string wav(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::uint32_t declared, std::size_t present) {
    std::string h(44, '\0');
    auto put = [&](std::size_t at, std::uint32_t v, int width) {
        for (int i = 0; i < width; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    h.replace(0, 4, "RIFF");
    h.replace(8, 8, "WAVEfmt ");
    put(22, channels, 2);
    put(24, rate, 4);
    put(34, bits, 2);
    h.replace(36, 4, "data");
    put(40, declared, 4);
    return h + std::string(present, '\x01');
}

TEST(MockProvider, AnswersWordByWordOnTheInjectedClock) {
    auto clock = std::make_shared<qvx::testing::ManualClock>();
    MockProvider mock(clock);
    auto reply = mock.chat({{"user", "anything", "", {}, {}}}, {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "This is a mock response from Quorvalentix. ");
    EXPECT_FALSE(reply->usage);
    EXPECT_EQ(clock->sleeps(), std::vector<Clock::Duration>(7, std::chrono::milliseconds(50)));
}

TEST(MockProvider, TranscribesByWavLength) {
    qvx::test::EnglishLocaleGuard english;
    qvx::testing::TempDir dir;
    MockProvider mock(std::make_shared<qvx::testing::ManualClock>());
    auto transcribe = [&](const std::string& bytes) {
        qvx::testing::write_file(dir / "a.wav", bytes);
        return mock.transcribe(dir / "a.wav", {});
    };
    EXPECT_EQ(transcribe(wav(16000, 1, 16, 32000, 32000)).value(), "mock-stt 1000ms");
    EXPECT_EQ(transcribe(wav(16000, 1, 16, 64000, 16000)).value(), "mock-stt 500ms");  // bytes present win
    EXPECT_EQ(transcribe(wav(48000, 2, 16, 19200, 192000)).value(), "mock-stt 100ms");  // header length wins
    EXPECT_EQ(transcribe(std::string(40, 'x')).error().message, "Invalid audio data");
    EXPECT_EQ(transcribe(wav(0, 1, 16, 10, 10)).error().message, "Invalid audio data");
    EXPECT_EQ(transcribe(wav(16000, 1, 4, 10, 10)).error().message, "Invalid audio data");  // 4 bits: byte rate 0
    auto missing = mock.transcribe(dir / "missing.wav", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("Failed to read audio data: ", 0), 0u);
    EXPECT_EQ(missing.error().kind, domain::ActionErrorKind::ProviderError);
}

}  // namespace
}  // namespace qvx::infrastructure::providers
