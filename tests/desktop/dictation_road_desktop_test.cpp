// Dictation in the real program: the dictation hotkey, a sentence spoken into a virtual
// microphone of a private PulseAudio, the hotkey again, and the loopback speech server's
// transcript pasted into the GTK text field in front, with the user's clipboard given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "dictation_harness.hpp"
#include "window_capture.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;

constexpr const char* kSentence = "the quick brown fox jumps over the lazy dog";

std::size_t times_in(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class DictationRoadDesktopTest : public DictationRoadTest {
protected:
    // An empty GTK field in front, and a dictation recording into it.
    void start_in_an_empty_field() {
        open_field();
        ASSERT_TRUE(field_->set(""));
        ASSERT_TRUE(activate_field());
        ASSERT_TRUE(start_dictation()) << harness_.diagnostics();
    }
};

TEST_F(DictationRoadDesktopTest, SpokenWordsArePastedAndTheClipboardComesBack) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    open_field();
    const WavFacts clip = spoken_clip(kSentence);
    ASSERT_TRUE(clip.valid);

    constexpr int kTrials = 20;
    int stale_or_empty = 0, not_restored = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_TRUE(field_->set(""));
        const std::string earlier = "earlier copy " + std::to_string(trial) + " — ü";
        user_copies(earlier, "UTF8_STRING");
        ASSERT_TRUE(activate_field());
        ASSERT_TRUE(start_dictation()) << "the recording did not start\n" << harness_.diagnostics();
        ASSERT_TRUE(say(kSentence));
        press_dictation_hotkey();

        const std::string expected = SpeechAnswerServer::transcript(trial + 1);
        if (!wait_until([&] { return field_->text() == expected; }, 60s)) {
            ++stale_or_empty;
            ADD_FAILURE() << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
        }
        if (!wait_until([&] { return clipboard_as("UTF8_STRING") == earlier; }, 20s)) ++not_restored;

        auto upload = stt.upload(trial + 1);
        ASSERT_TRUE(upload) << "the speech server got no upload";
        const WavFacts sent = wav_facts(upload->file);
        ASSERT_TRUE(sent.valid) << upload->file.substr(0, 64);
        EXPECT_EQ(sent.rate, 16000u);
        EXPECT_GT(sent.peak_rms, 300.0);  // not silent
        // All of the speech, once: no word lost, none twice. Silence the player left inside the
        // speech while the machine starved it lengthens what was heard, and only that.
        const double stall = playback_stall(clip);
        EXPECT_GE(sent.voiced_seconds, clip.voiced_seconds - 0.5)
            << "sent " << sent.seconds << " s, voiced " << sent.voiced_seconds << " s";
        EXPECT_LE(sent.voiced_seconds, clip.voiced_seconds + 0.5 + stall)
            << "sent " << sent.seconds << " s, voiced " << sent.voiced_seconds << " s, the player stalled " << stall
            << " s";
        EXPECT_EQ(upload->fields["model"], "whisper-1");
        if (trial == 0) {
            // The speech itself reached the server, not only sound.
            const std::string heard = qvx::testing::recognise_speech(upload->file);
            EXPECT_LE(qvx::testing::word_errors(kSentence, heard), 3u) << "heard '" << heard << "'";
        }
    }
    EXPECT_EQ(stale_or_empty, 0);
    EXPECT_EQ(not_restored, 0);
    EXPECT_EQ(stt.calls(), kTrials);

    // The last dictation is in the history and can be rerun through the page's bridge.
    auto history = harness_.invoke("get_history");
    ASSERT_TRUE(history.ok) << history.value.dump();
    std::string entry_id;
    for (const auto& e : history.value)
        if (e.dump().find(SpeechAnswerServer::transcript(kTrials)) != std::string::npos) entry_id = e.value("id", "");
    ASSERT_FALSE(entry_id.empty()) << history.value.dump();
    auto rerun = harness_.invoke("rerun_audio_from_history", {{"entryId", entry_id}});
    ASSERT_TRUE(rerun.ok) << rerun.value.dump();
    EXPECT_EQ(stt.calls(), kTrials + 1);
    EXPECT_NE(rerun.value.dump().find(SpeechAnswerServer::transcript(kTrials + 1)), std::string::npos)
        << rerun.value.dump();
    // The kept take went again (the rerun trims its silence first), and its text is on the clipboard.
    auto again = stt.upload(kTrials + 1);
    ASSERT_TRUE(again);
    const WavFacts resent = wav_facts(again->file);
    EXPECT_TRUE(resent.valid);
    EXPECT_GT(resent.peak_rms, 300.0);
    EXPECT_GE(resent.voiced_seconds, clip.voiced_seconds - 0.5);
    EXPECT_LE(resent.voiced_seconds, clip.voiced_seconds + 0.5 + playback_stall(clip));
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == SpeechAnswerServer::transcript(kTrials + 1); }, 20s));

    EXPECT_EQ(harness_.log_text().find(kSpeechServerKey), std::string::npos);
    EXPECT_EQ(harness_.log_text().find(SpeechAnswerServer::transcript(1)), std::string::npos);
}

TEST_F(DictationRoadDesktopTest, EscapeDuringTheRecordingSendsAndPastesNothing) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_NO_FATAL_FAILURE(start_in_an_empty_field());
    ASSERT_TRUE(say("this should never be sent"));
    press_escape();
    ASSERT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 30s)) << harness_.diagnostics();

    // The next dictation works and is the first thing the server hears or the field gets.
    ASSERT_TRUE(activate_field());
    ASSERT_TRUE(start_dictation()) << harness_.diagnostics();
    ASSERT_TRUE(say(kSentence));
    press_dictation_hotkey();
    EXPECT_TRUE(wait_until([&] { return field_->text() == SpeechAnswerServer::transcript(1); }, 60s))
        << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
    EXPECT_EQ(stt.calls(), 1);
}

// The Escape that cancels a recording, or its processing, is the program's: a terminal in
// front, where Escape is a byte of its own, never gets it. Once nothing is armed Escape is
// the terminal's again. A marker typed before and after each Escape shows what came between.
TEST_F(DictationRoadDesktopTest, EscapeDuringARecordingOrItsProcessingInXtermLeavesNoEscInItsInput) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    patch({{"logging", {{"enabled", true}, {"debug", true}, {"max_lines", 4000}}}});  // the grab's lines
    const std::filesystem::path out = harness_.home() / "xterm.out";
    harness_.spawn({"xterm", "-T", "esc-term", "-geometry", "80x10+0+0", "-e", "sh", "-c",
                    "stty -icanon -echo; exec cat > '" + out.string() + "'"},
                   "term.log");
    const auto terminal = harness_.wait_for_window("^esc-term$");
    ASSERT_TRUE(terminal) << harness_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(out); }, 20s));
    auto typed = [&] {
        std::ifstream in(out, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The terminal's input with its ESC bytes made visible, for the failure messages.
    auto shown = [&] {
        std::string text = typed();
        for (auto at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at))
            text.replace(at, 1, "<ESC>");
        return text;
    };
    // Types the keys into the terminal and waits until the last one has arrived.
    auto type_keys = [&](std::vector<std::string> keys, char last) {
        ASSERT_TRUE(harness_.activate_window(*terminal));
        keys.insert(keys.begin(), {"xdotool", "key"});
        harness_.run_tool(keys);
        ASSERT_TRUE(wait_until([&] { return typed().ends_with(last); }, 20s)) << shown();
    };
    // The last word of the hotkey service on its Escape grab.
    auto escape_held = [&] {
        const std::string log = harness_.log_text();
        const auto held = log.rfind("[hotkeys] Escape held while a cancel is armed");
        const auto back = log.rfind("[hotkeys] Escape given back");
        return held != std::string::npos && (back == std::string::npos || back < held);
    };
    auto escape_back = [&] { return harness_.log_text().find("[hotkeys] Escape given back") != std::string::npos &&
                                    !escape_held(); };

    // During the recording.
    ASSERT_TRUE(harness_.activate_window(*terminal));
    ASSERT_TRUE(start_dictation()) << harness_.diagnostics();
    ASSERT_TRUE(wait_until(escape_held, 30s)) << harness_.diagnostics();
    ASSERT_NO_FATAL_FAILURE(type_keys({"a", "Escape", "b"}, 'b'));
    EXPECT_TRUE(typed().ends_with("ab")) << shown();
    ASSERT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 30s)) << harness_.diagnostics();
    EXPECT_TRUE(wait_until(escape_back, 20s)) << harness_.diagnostics();

    // During its processing: the server holds its answer.
    stt.hold_replies();
    ASSERT_TRUE(harness_.activate_window(*terminal));
    ASSERT_TRUE(start_dictation()) << harness_.diagnostics();
    ASSERT_TRUE(say("this should never be pasted"));
    press_dictation_hotkey();
    ASSERT_TRUE(wait_until([&] { return stt.calls() == 1 && escape_held(); }, 60s)) << harness_.diagnostics();
    ASSERT_NO_FATAL_FAILURE(type_keys({"c", "Escape", "d"}, 'd'));
    EXPECT_TRUE(typed().ends_with("cd")) << shown();
    ASSERT_TRUE(wait_until(escape_back, 20s)) << harness_.diagnostics();
    stt.release_replies();
    ASSERT_TRUE(wait_until([&] { return stt.answered() == 1; }, 20s));
    ASSERT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 30s)) << harness_.diagnostics();
    ASSERT_TRUE(wait_until(escape_back, 20s)) << harness_.diagnostics();

    // Nothing armed: Escape reaches the terminal, and the cancelled words never came.
    ASSERT_NO_FATAL_FAILURE(type_keys({"Escape", "z"}, 'z'));
    const std::string all = typed();
    EXPECT_TRUE(all.ends_with("cd\x1bz")) << shown();
    EXPECT_EQ(all.find(SpeechAnswerServer::transcript(1)), std::string::npos) << shown();
}

TEST_F(DictationRoadDesktopTest, AFailedDictationWithTheMainWindowHiddenShowsItsPopUpAtTheCursor) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    // The provider turns the key down: the transcription fails after the recording stopped.
    auto saved = harness_.invoke("save_connection_secret",
                                 {{"connectionId", stt_connection_id_}, {"payload", {{"secret", "not-the-key"}}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    auto main_windows = harness_.visible_windows("^Quorvalentix$");
    for (const auto& id : main_windows) harness_.run_tool({"xdotool", "windowminimize", id});
    ASSERT_TRUE(wait_until([&] { return harness_.visible_windows("^Quorvalentix$").empty(); }, 20s))
        << harness_.diagnostics();

    ASSERT_NO_FATAL_FAILURE(start_in_an_empty_field());
    ASSERT_TRUE(say(kSentence));
    press_dictation_hotkey();

    json shown;
    EXPECT_TRUE(wait_until(
        [&] {
            if (harness_.overlay_windows().size() != 1) return false;
            shown = in_page("result-overlay",
                            "const e = document.querySelector('[data-testid=\"result-text\"]');"
                            "return e ? e.textContent : null;");
            return shown.is_string() && shown.get<std::string>().find("Run Again in History") != std::string::npos;
        },
        60s))
        << shown.dump() << "\n" << harness_.diagnostics();
    EXPECT_NE(shown.dump().find("Incorrect API key"), std::string::npos) << shown.dump();
    EXPECT_TRUE(harness_.visible_windows("^Quorvalentix$").empty());
    EXPECT_EQ(field_->text().value_or("?"), "");
}

TEST_F(DictationRoadDesktopTest, ThreeDictationsEachStartedAsThePreviousTextAppearsAreAllPasted) {
    // Each next press comes while the previous dictation is still being delivered (its text
    // just pasted, the clipboard being given back): it records, and its words are pasted too.
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_NO_FATAL_FAILURE(start_in_an_empty_field());
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("dictation " + std::to_string(n));
        ASSERT_TRUE(say("dictation number " + std::to_string(n)));
        press_dictation_hotkey();
        const std::string words = SpeechAnswerServer::transcript(n);
        ASSERT_TRUE(wait_until([&] { return field_->text().value_or("").find(words) != std::string::npos; }, 60s, 5ms))
            << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
        if (n < 3) {
            ASSERT_TRUE(start_dictation()) << "the recording did not start\n" << harness_.diagnostics();
        }
    }
    const std::string text = field_->text().value_or("");
    const auto first = text.find(SpeechAnswerServer::transcript(1));
    const auto second = text.find(SpeechAnswerServer::transcript(2));
    const auto third = text.find(SpeechAnswerServer::transcript(3));
    EXPECT_TRUE(first < second && second < third && third != std::string::npos) << text;
    EXPECT_EQ(stt.calls(), 3);
}

TEST_F(DictationRoadDesktopTest, TheOverlayShowsTheLevelThenProcessing) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_NO_FATAL_FAILURE(start_in_an_empty_field());
    std::vector<std::string> overlays;
    ASSERT_TRUE(wait_until([&] { return (overlays = harness_.overlay_windows()).size() == 1; }, 30s));
    const unsigned long window = std::stoul(overlays[0]);
    const auto dir = harness_.home();

    // Quiet: the meter rests at its floor.
    ASSERT_TRUE(wait_until([&] { return overlay_state() == "recording"; }, 30s)) << overlay_state();
    ASSERT_TRUE(wait_until(
        [&] {
            auto bars = meter_bars();
            return bars.size() == 5 && *std::max_element(bars.begin(), bars.end()) <= 18;
        },
        30s));
    const WindowPicture quiet = capture_window_png(harness_.display(), window, dir / "overlay-quiet.png");

    // Speaking: the bars rise, and the picture shows it.
    reset_loudest_level();
    auto speaking = pulse->say_async("one two three four five six seven eight nine ten");
    WindowPicture loud;
    bool rose = wait_until(
        [&] {
            auto bars = meter_bars();
            if (bars.size() != 5 || *std::max_element(bars.begin(), bars.end()) < 40) return false;
            loud = capture_window_png(harness_.display(), window, dir / "overlay-speaking.png");
            return loud.checksum != quiet.checksum;
        },
        30s, 50ms);
    ASSERT_TRUE(speaking.get());
    EXPECT_TRUE(rose) << "loudest level " << loudest_level();
    EXPECT_GT(loudest_level(), 0.2);

    // After the stop: the processing ring while the server is answering.
    stt.hold_replies();
    press_dictation_hotkey();
    ASSERT_TRUE(wait_until([&] { return overlay_state() == "processing"; }, 30s)) << overlay_state();
    ASSERT_TRUE(wait_until([&] { return stt.calls() == 1; }, 60s)) << harness_.diagnostics();
    EXPECT_EQ(overlay_state(), "processing");
    EXPECT_EQ(in_overlay("return !!document.querySelector('[data-testid=\"processing-ring\"]');"), true);
    const WindowPicture processing = capture_window_png(harness_.display(), window, dir / "overlay-processing.png");
    EXPECT_NE(processing.checksum, loud.checksum);
    EXPECT_GT(processing.distinct_colours, 1);
    stt.release_replies();
    EXPECT_TRUE(wait_until([&] { return field_->text() == SpeechAnswerServer::transcript(1); }, 60s))
        << harness_.diagnostics();
    EXPECT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 30s));
}

// The text of the pop-up at the cursor, once it is the only window the program shows.
std::string cursor_notice_text(DesktopHarness& harness) {
    if (harness.overlay_windows().size() != 1) return "";
    try {
        auto v = harness.execute_in_page("result-overlay",
                                         "const e = document.querySelector('[data-testid=\"result-text\"]');"
                                         "return e ? e.textContent : null;");
        return v.is_string() ? v.get<std::string>() : "";
    } catch (const std::exception&) {
        return "";
    }
}

TEST_F(DictationRoadDesktopTest, WithNoMicrophoneThePressSaysSoAndShowsNoRecording) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_TRUE(pulse->pactl({"unload-module", "module-virtual-source"})) << "the microphone could not be removed";
    open_field();
    ASSERT_TRUE(field_->set(""));
    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        ASSERT_TRUE(activate_field());
        press_dictation_hotkey();
        std::string shown;
        // The notice is the one window up: the recording box has gone.
        EXPECT_TRUE(wait_until([&] { return (shown = cursor_notice_text(harness_)).find("No microphone found") != std::string::npos; }, 60s))
            << "shown: '" << shown << "'\n" << harness_.diagnostics();
        EXPECT_EQ(in_overlay("return document.visibilityState;"), "hidden");
        // Escape dismisses the notice; nothing is left on screen.
        press_escape();
        EXPECT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 30s)) << harness_.diagnostics();
    }
    EXPECT_EQ(stt.calls(), 0);
    EXPECT_EQ(field_->text().value_or("?"), "");
}

TEST_F(DictationRoadDesktopTest, ASilentTakeIsNotSentAndSaysNothingWasHeard) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_NO_FATAL_FAILURE(start_in_an_empty_field());
    // A few seconds of the level meter's events with nothing said.
    const int heard = amplitude_events();
    ASSERT_TRUE(wait_until([&] { return amplitude_events() > heard + 60; }, 30s));
    press_dictation_hotkey();
    std::string shown;
    EXPECT_TRUE(wait_until([&] { return (shown = cursor_notice_text(harness_)).find("No speech detected") != std::string::npos; }, 60s))
        << "shown: '" << shown << "'\n" << harness_.diagnostics();
    EXPECT_EQ(shown.find("provider"), std::string::npos) << shown;
    EXPECT_EQ(stt.calls(), 0);
    EXPECT_EQ(field_->text().value_or("?"), "");
}

// Locks (or, with the keyring's password, unlocks) the keyring's default collection; "" when done.
std::string lock_default_keyring(DesktopHarness& harness) {
    auto alias = harness.run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                   "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                                   "string:default"});
    const auto quote = alias.output.find("object path \"");
    if (alias.exit_code != 0 || quote == std::string::npos) return "no default collection: " + alias.output;
    const auto begin = quote + std::string("object path \"").size();
    const std::string collection = alias.output.substr(begin, alias.output.find('"', begin) - begin);
    auto locked = harness.run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                    "array:objpath:" + collection});
    return locked.exit_code == 0 ? "" : "lock: " + locked.output;
}

// The error entry of a failed dictation in the history, with its take; null when there is none.
json failed_dictation_entry(DesktopHarness& harness) {
    auto history = harness.invoke("get_history");
    if (!history.ok || !history.value.is_array()) return nullptr;
    for (const auto& e : history.value)
        if (e.value("status", "") == "error" && e.contains("audio_base64") && e["audio_base64"].is_string() &&
            !e["audio_base64"].get<std::string>().empty())
            return e;
    return nullptr;
}

// The Parts' locked keyring used to cost the user the dictation: the take is in History, the
// notice says so, and Run Again transcribes it once the keyring is open.
TEST_F(DictationRoadDesktopTest, ADictationMeetingALockedKeyringIsKeptAndRunAgainTranscribesItOnceOpen) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_EQ(lock_default_keyring(harness_), "");
    ASSERT_NO_FATAL_FAILURE(start_in_an_empty_field());
    ASSERT_TRUE(say(kSentence));
    press_dictation_hotkey();
    std::string shown;
    EXPECT_TRUE(wait_until([&] { return (shown = cursor_notice_text(harness_)).find("Run Again in History") != std::string::npos; }, 60s))
        << "shown: '" << shown << "'\n" << harness_.diagnostics();
    EXPECT_EQ(stt.calls(), 0);
    const json entry = failed_dictation_entry(harness_);
    ASSERT_TRUE(entry.is_object()) << harness_.invoke("get_history").value.dump().substr(0, 2000);

    // The keyring opened again (its password, as a login would give it): Run Again sends the take.
    auto unlocked = harness_.run_tool({QVX_KEYRING_UNLOCK_HELPER, "desktop-test-keyring"});
    ASSERT_EQ(unlocked.exit_code, 0) << unlocked.output;
    auto rerun = harness_.invoke("rerun_audio_from_history", {{"entryId", entry.value("id", "")}});
    ASSERT_TRUE(rerun.ok) << rerun.value.dump();
    EXPECT_EQ(stt.calls(), 1);
    EXPECT_NE(rerun.value.dump().find(SpeechAnswerServer::transcript(1)), std::string::npos) << rerun.value.dump();
    auto upload = stt.upload(1);
    ASSERT_TRUE(upload);
    const std::string heard = qvx::testing::recognise_speech(upload->file);
    EXPECT_LE(qvx::testing::word_errors(kSentence, heard), 3u) << "heard '" << heard << "'";
}

// Escape on a transcription the server never answers ends that dictation for the user: the
// next press records at once and lands, and the late reply, when it comes, starts nothing.
TEST_F(DictationRoadDesktopTest, EscapeOnAHungTranscriptionLetsTheNextPressRecordAndTheLateReplyStartsNothing) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    open_field();
    ASSERT_TRUE(field_->set(""));
    stt.hold_call(1);
    ASSERT_TRUE(activate_field());
    ASSERT_TRUE(start_dictation()) << harness_.diagnostics();
    ASSERT_TRUE(say("this answer comes too late"));
    press_dictation_hotkey();
    ASSERT_TRUE(wait_until([&] { return stt.calls() == 1 && overlay_state() == "processing"; }, 60s))
        << harness_.diagnostics();
    // The processing display says how to cancel it.
    EXPECT_EQ(in_overlay("const e = document.querySelector('[data-testid=\"processing-cancel-hint\"]');"
                         "return e ? e.textContent.includes('Esc') : false;"),
              true);
    press_escape();
    ASSERT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 30s)) << harness_.diagnostics();

    // The next press records at once, and its words land while the first reply is still held.
    ASSERT_TRUE(activate_field());
    ASSERT_TRUE(start_dictation(20s)) << "the press after Escape did not record\n" << harness_.diagnostics();
    ASSERT_TRUE(say(kSentence));
    press_dictation_hotkey();
    ASSERT_TRUE(wait_until([&] { return field_->text() == SpeechAnswerServer::transcript(2); }, 60s))
        << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 30s)) << harness_.diagnostics();

    // The late reply: handled and dropped, no recording without a press.
    const std::size_t starts = times_in(harness_.log_text(), "[recording] start id=");
    stt.release_replies();
    ASSERT_TRUE(wait_until([&] { return stt.answered() == 2; }, 20s));
    ASSERT_TRUE(wait_until([&] { return harness_.log_text().find("late transcription dropped") != std::string::npos; }, 30s))
        << harness_.diagnostics();
    EXPECT_TRUE(harness_.overlay_windows().empty());
    EXPECT_EQ(field_->text().value_or("?"), SpeechAnswerServer::transcript(2));
    // A third dictation starts with its press and ends with the next: nothing was left recording.
    ASSERT_TRUE(activate_field());
    ASSERT_TRUE(start_dictation()) << harness_.diagnostics();
    ASSERT_TRUE(say("dictation number three"));
    press_dictation_hotkey();
    EXPECT_TRUE(wait_until([&] { return field_->text().value_or("").ends_with(SpeechAnswerServer::transcript(3)); }, 60s))
        << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
    EXPECT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 30s)) << harness_.diagnostics();
    EXPECT_EQ(times_in(harness_.log_text(), "[recording] start id="), starts + 1);
    EXPECT_EQ(stt.calls(), 3);
}

}  // namespace
}  // namespace qvx::desktop_test
