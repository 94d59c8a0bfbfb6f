// The pages of dictation in the real program, with a private PulseAudio microphone: Settings ›
// Audio offers the microphone the sound server has and stores the choice the capture reads, the
// panel records a dictation and delivers its transcript, and History transcribes a dictation again.
#include <gtest/gtest.h>

#include "dictation_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;

constexpr const char* kPanelSentence = "the quick brown fox jumps over the lazy dog";

class DictationPagesDesktopTest : public DictationRoadTest {
protected:
    void open_settings_page(const std::string& page) {
        if (!page_.exists("#nav-" + page)) { ASSERT_TRUE(page_.click_when_ready("#open-settings")); }
        ASSERT_TRUE(page_.click_when_ready("#nav-" + page)) << page_.text("body");
        ASSERT_TRUE(page_.wait_for("#settings-page[data-page='" + page + "']"));
    }
    void back_to_panel() {
        if (page_.exists("#settings-back")) { ASSERT_TRUE(page_.click("#settings-back")); }
        ASSERT_TRUE(page_.wait_for("#panel"));
    }
    json options_of(const std::string& select) {
        return page_.js("return [...document.querySelectorAll(arguments[0] + ' option')].map((o) => o.value);",
                        json::array({select}));
    }
    bool choose(const std::string& select, const std::string& value) {
        return page_.js("const e = document.querySelector(arguments[0]); if (!e) return false; e.value = arguments[1];"
                        "e.dispatchEvent(new Event('change', {bubbles: true})); return e.value === arguments[1];",
                        json::array({select, value})) == true;
    }

    PageDriver page_{harness_};
};

TEST_F(DictationPagesDesktopTest, TheAudioPageOffersTheServersMicrophoneAndStoresTheChoice) {
    open_settings_page("audio");
    json offered;
    ASSERT_TRUE(wait_until(
        [&] {
            offered = options_of("#setting-microphone");
            return offered.dump().find("\"pulse:vmic\"") != std::string::npos;
        },
        30s))
        << offered.dump();
    // A monitor of the null sink is no microphone.
    EXPECT_EQ(offered.dump().find("monitor"), std::string::npos) << offered.dump();
    ASSERT_TRUE(choose("#setting-microphone", "pulse:vmic"));
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = harness_.invoke("get_settings");
            return s.ok && s.value.value("preferred_microphone_id", "") == "pulse:vmic";
        },
        20s));
    // The OS default is no stored choice.
    ASSERT_TRUE(choose("#setting-microphone", ""));
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = harness_.invoke("get_settings");
            return s.ok && !s.value.contains("preferred_microphone_id");
        },
        20s));
}

TEST_F(DictationPagesDesktopTest, ThePanelRecordsADictationAndHistoryTranscribesItAgain) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_TRUE(page_.wait_for("#panel"));
    ASSERT_TRUE(page_.click_when_ready("#panel-category-stt"));
    ASSERT_TRUE(page_.click_when_ready("#panel-action-stt_paste"));
    // Recording is the dictation's only source: the panel records, the clipboard gets the words.
    ASSERT_TRUE(page_.click_when_ready("#execute-clipboard"));
    ASSERT_TRUE(page_.wait_for("#panel-recording", 30s)) << harness_.diagnostics();
    ASSERT_TRUE(say(kPanelSentence));
    ASSERT_TRUE(page_.click("#panel-recording-stop"));
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == SpeechAnswerServer::transcript(1); }, 60s))
        << harness_.diagnostics();
    ASSERT_EQ(stt.calls(), 1);
    auto upload = stt.upload(1);
    ASSERT_TRUE(upload);
    const WavFacts sent = wav_facts(upload->file);
    EXPECT_TRUE(sent.valid);
    EXPECT_GT(sent.peak_rms, 300.0);  // what was said, not silence

    // History: the dictation kept its recording; its Run Again sends it to the server once more.
    open_settings_page("history");
    const std::string rerun = "#history-list button[id^='history-rerun-']:not([id*='-mode-'])";
    ASSERT_TRUE(page_.wait_for(rerun, 20s)) << page_.text("#history-list");
    ASSERT_TRUE(page_.click(rerun));
    EXPECT_TRUE(wait_until([&] { return stt.calls() == 2; }, 60s)) << harness_.diagnostics();
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == SpeechAnswerServer::transcript(2); }, 60s))
        << harness_.diagnostics();
    auto again = stt.upload(2);
    ASSERT_TRUE(again);
    EXPECT_TRUE(wav_facts(again->file).valid);
}

// Paused in the panel, the microphone's audio stays out of the take: what was said while
// paused is not in what the speech service receives; what came before and after is.
TEST_F(DictationPagesDesktopTest, WordsSpokenWhileThePanelRecordingIsPausedAreNotSent) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_TRUE(page_.wait_for("#panel"));
    ASSERT_TRUE(page_.click_when_ready("#panel-category-stt"));
    ASSERT_TRUE(page_.click_when_ready("#panel-action-stt_paste"));
    ASSERT_TRUE(page_.click_when_ready("#execute-clipboard"));
    ASSERT_TRUE(page_.wait_for("#panel-recording", 30s)) << harness_.diagnostics();
    ASSERT_TRUE(say("the quick brown fox"));
    ASSERT_TRUE(page_.click("#panel-recording-pause"));
    ASSERT_TRUE(page_.wait_for("#panel-recording-state[data-paused='true']", 15s)) << page_.text("#panel-recording");
    EXPECT_EQ(page_.text("#panel-recording-state"), "Paused");
    ASSERT_TRUE(say("hello world this is a test of nothing"));
    ASSERT_TRUE(page_.click_when_ready("#panel-recording-pause"));
    ASSERT_TRUE(page_.wait_for("#panel-recording-state[data-paused='false']", 15s)) << page_.text("#panel-recording");
    ASSERT_TRUE(say("jumps over the lazy dog"));
    ASSERT_TRUE(page_.click_when_ready("#panel-recording-stop"));
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == SpeechAnswerServer::transcript(1); }, 60s))
        << harness_.diagnostics();
    ASSERT_EQ(stt.calls(), 1);
    auto upload = stt.upload(1);
    ASSERT_TRUE(upload);
    ASSERT_TRUE(wav_facts(upload->file).valid);
    const std::string heard = qvx::testing::recognise_speech(upload->file);
    EXPECT_LE(qvx::testing::word_errors(heard, kPanelSentence), 3u) << "heard '" << heard << "'";
}

}  // namespace
}  // namespace qvx::desktop_test
