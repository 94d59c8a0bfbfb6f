// A long dictation in the real program: about 70 s of flite sentences with pauses spoken
// into the private PulseAudio microphone. The program cuts it at the pauses and sends the
// segments to the loopback speech server while the user still speaks; after the stop
// only the rest is sent, and the field receives every segment's transcript in order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dictation_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

const char* const kLongDictationSentences[] = {
    "the quick brown fox jumps over the lazy dog",
    "she sells sea shells by the sea shore",
    "a journey of a thousand miles begins with a single step",
    "the rain in spain stays mainly in the plain",
    "all that glitters is not gold",
    "time and tide wait for no man",
};

class LongDictationDesktopTest : public DictationRoadTest {};

TEST_F(LongDictationDesktopTest, SegmentsReachTheServerBeforeTheStopAndThePastedTextJoinsThemInOrder) {
    SpeechAnswerServer stt;
    set_up_dictation(stt.endpoint());
    open_field();
    ASSERT_TRUE(field_->set(""));
    ASSERT_TRUE(activate_field());
    ASSERT_TRUE(start_dictation()) << "the recording did not start\n" << harness_.diagnostics();

    // Sentences with a second of silence after each, until 70 s have been spoken.
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; std::chrono::steady_clock::now() - started < std::chrono::seconds(70); ++i) {
        ASSERT_TRUE(say(kLongDictationSentences[i % std::size(kLongDictationSentences)]));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the speaking pause itself
    }
    ASSERT_TRUE(wait_until([&] { return stt.calls() >= 3; }, 60s))
        << "segments sent before the stop: " << stt.calls() << "\n" << harness_.diagnostics();
    const int before_stop = stt.calls();
    for (int n = 1; n <= before_stop; ++n) {
        const WavFacts segment = wav_facts(stt.upload(n)->file);
        ASSERT_TRUE(segment.valid);
        EXPECT_EQ(segment.rate, 16000u);
        EXPECT_GE(segment.seconds, 14.9) << "segment " << n;
        EXPECT_LE(segment.seconds, 29.1) << "segment " << n;
        EXPECT_GT(segment.peak_rms, 300.0) << "segment " << n;
    }

    press_dictation_hotkey();
    std::string expected;
    const bool pasted = wait_until(
        [&] {
            expected.clear();
            for (int n = 1; n <= stt.calls(); ++n) expected += (n > 1 ? " " : "") + SpeechAnswerServer::transcript(n);
            return stt.calls() > before_stop && field_->text() == expected;
        },
        90s);
    EXPECT_TRUE(pasted) << "the field holds '" << field_->text().value_or("?") << "', expected '" << expected << "'\n"
                        << harness_.diagnostics();
    // After the stop only what the segments had not taken yet went out, never the whole take.
    for (int n = before_stop + 1; n <= stt.calls(); ++n) EXPECT_LE(wav_facts(stt.upload(n)->file).seconds, 37.5);
}

TEST_F(LongDictationDesktopTest, WithBackgroundTranscriptionSwitchedOffInSettingsTheWholeTakeGoesOnceAfterTheStop) {
    SpeechAnswerServer stt;
    set_up_dictation(stt.endpoint());
    PageDriver page(harness_);
    ASSERT_TRUE(page.click_when_ready("#open-settings")) << page.text("body");
    ASSERT_TRUE(page.click_when_ready("#nav-audio"));
    ASSERT_TRUE(page.wait_for("#setting-background-transcription[aria-checked='true']"));
    ASSERT_TRUE(page.click("#setting-background-transcription"));
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = harness_.invoke("get_settings");
            return s.ok && s.value["audio"].value("stt_background_transcription", true) == false;
        },
        20s));

    open_field();
    ASSERT_TRUE(field_->set(""));
    ASSERT_TRUE(activate_field());
    ASSERT_TRUE(start_dictation()) << "the recording did not start\n" << harness_.diagnostics();
    // Long enough for segments to be cut twice over if the switch were on.
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; std::chrono::steady_clock::now() - started < std::chrono::seconds(40); ++i) {
        ASSERT_TRUE(say(kLongDictationSentences[i % std::size(kLongDictationSentences)]));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the speaking pause itself
    }
    EXPECT_EQ(stt.calls(), 0) << "sent while recording";
    press_dictation_hotkey();
    EXPECT_TRUE(wait_until([&] { return field_->text() == SpeechAnswerServer::transcript(1); }, 90s))
        << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
    ASSERT_EQ(stt.calls(), 1);
    EXPECT_GE(wav_facts(stt.upload(1)->file).seconds, 39.0) << "the whole take in one upload";
}

}  // namespace
}  // namespace qvx::desktop_test
