// Long dictations through the program's own state and commands: recording_start with the
// "background" request begins a session, the capture worker's sink feeds its segmenter,
// segments reach an OpenAI-compatible loopback server before the stop, and transcribe_audio
// gives the segment texts joined in order. A short dictation, the setting off or a request
// the session cannot serve sends the whole take once as before.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_audio_input.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/speech_signal.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing::recording_background {
namespace {

using nlohmann::json;
namespace test_signal = application::speech::test_signal;

// Longest wait for one reply. It is twice the limit of wait_for_uploads(), as a transcription here
// may have several segments to finish.
constexpr auto kCommandWait = std::chrono::seconds(120);
constexpr std::uint32_t kMicRate = 48000;
// One text for each upload, in order. joined(n) indexes this list, so n must not exceed its eight
// entries; the 70 s dictation must therefore give no more than eight segments.
const std::vector<std::string> kSegmentTexts = {"Part one.", "Part two.", "Part three.", "Part four.",
                                                "Part five.", "Part six.", "Part seven.", "Part eight."};

class RecordingBackground : public ::testing::Test {
protected:
    void SetUp() override {
        audio = std::make_shared<platform::FakeAudioInput>();
        add_default_microphone(*audio, kMicRate);
        write_dictation_action(dir.path());

        // The clipboard is needed just to build the key sender, so it is not a member here.
        auto clipboard = use_fake_platform(app, windows, secrets);
        app->platform.keys = std::make_shared<platform::fake::FakeKeySender>(app->platform.clock, clipboard);
        app->platform.audio_input = audio;
        open_command_program(app, state, table, *windows, dir.path(), 3);
        for (const char* label : {"main", "recording-overlay"}) {
            platform::WindowConfig config;
            config.label = label;
            ASSERT_TRUE(windows->create_window(config));
        }
        add_speech_connection(*state, *secrets, server.url("/v1"), "sk-stt");
        // The n-th request is meant to get the n-th text, which lets the joined result reveal a
        // lost, repeated or swapped segment.
        std::vector<ScriptedReply> replies;
        for (const auto& text : kSegmentTexts) replies.push_back(ScriptedReply::json(json{{"text", text}}.dump()));
        server.script(replies);
    }
    void TearDown() override { close_command_program(app); }

    platform::fake::Reply call(const std::string& command, json args) {
        auto reply = windows->invoke("main", command, std::move(args), kCommandWait);
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    // Starts with the "background" request that asks for a session. On failure it returns an empty
    // id, which callers check with ASSERT.
    std::string start_recording(const std::string& language = "") {
        auto reply = call("recording_start", {{"scope", "action"},
                                              {"actionId", "dict"},
                                              {"overlay", false},
                                              {"background", {{"language", language}, {"output_language", ""}}}});
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value.value("recording_id", "") : "";
    }
    // The dictation into the microphone in 100 ms buffers, as a sound server hands them on.
    void speak(const std::vector<std::int16_t>& samples) {
        // 48000 / 10 = 4800 samples, or 100 ms.
        constexpr std::size_t kBuffer = kMicRate / 10;
        // std::min shortens the last buffer when the samples are not a multiple of 4800. There is
        // no sleep between buffers, so a 70 s dictation goes in much faster than it would be
        // spoken.
        for (std::size_t at = 0; at < samples.size(); at += kBuffer) {
            // Dividing by 32768 maps the 16-bit range to -1.0 up to just under 1.0.
            std::vector<float> buffer;
            for (std::size_t i = at; i < std::min(samples.size(), at + kBuffer); ++i)
                buffer.push_back(static_cast<float>(samples[i]) / 32768.0f);
            audio->push(buffer);
        }
    }
    // Collects the audio files from the server's whole request log. The list grows over a test, so
    // a test with several recordings has to compare counts before and after.
    std::vector<std::string> uploads() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path.ends_with("/audio/transcriptions"))
                for (const auto& p : r.parts)
                    if (p.name == "file") out.push_back(p.content);
        return out;
    }
    // Polls every 10 ms for up to 60 s. It returns the count reached even when time runs out, so
    // the caller must check it.
    std::size_t wait_for_uploads(std::size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (uploads().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return uploads().size();
    }
    // Stops the recording and transcribes it as the front end does; the text returned.
    std::string stop_and_transcribe(const std::string& id) {
        auto stopped = call("recording_stop", {{"recordingId", id}});
        EXPECT_TRUE(stopped.ok) << stopped.value.dump();
        // The language is empty here whatever start_recording() was given, so an unusable code in
        // the background request does not make this command fail as well.
        auto reply = call("transcribe_audio", {{"recordingId", id}, {"target", "text"}, {"language", ""},
                                               {"outputLanguage", ""}, {"actionId", "dict"}, {"fromHotkey", false},
                                               {"isPromptbar", false}});
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value.value("result", "") : "";
    }
    // Puts a space between texts but not before the first: joined(2) is "Part one. Part two."
    static std::string joined(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + kSegmentTexts[i];
        return out;
    }
    // Adds up the audio bytes without each file's 44-byte header. Mono 16-bit audio at 16 kHz
    // takes 32000 bytes a second, so 70 s come to 2,240,000. Files must be at least 44 bytes long,
    // as the subtraction is unsigned.
    static std::size_t sample_bytes(const std::vector<std::string>& files) {
        std::size_t n = 0;
        for (const auto& f : files) n += f.size() - 44;
        return n;
    }

    test::EnglishLocaleGuard english;
    TempDir dir;
    LoopbackServer server;
    std::shared_ptr<platform::FakeAudioInput> audio;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    state::AppHandlePtr app;
    state::AppStatePtr state;
    commands::CommandTable table;
};

TEST_F(RecordingBackground, ALongDictationIsSentInSegmentsBeforeTheStopAndTheTextJoinsThemInOrder) {
    const std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    // The pauses are 16 s apart, well inside the 29 s limit checked below, so there is a quiet
    // place to cut before a segment grows too long.
    speak(test_signal::render_signal(test_signal::speech_with_pauses(70.0, {16.0, 32.0, 48.0, 64.0}, 0.8), kMicRate));
    ASSERT_GE(wait_for_uploads(3), 3u);  // while the recording still runs

    const std::string text = stop_and_transcribe(id);
    // Read after the transcription has returned, so the last segment, sent once the recording
    // ended, is counted too.
    const auto files = uploads();
    ASSERT_GE(files.size(), 4u);
    EXPECT_EQ(text, joined(files.size()));
    // Every sample went out once, in segments of at most 29 s: the take was never sent whole.
    EXPECT_NEAR(static_cast<double>(sample_bytes(files)), 70.0 * 16000 * 2, 3200.0);
    // 29 s are 928,000 bytes. The whole 70 s take would be far above that.
    for (const auto& f : files) EXPECT_LE(f.size() - 44, 29u * 16000 * 2);
    auto guard = state->history->lock();
    ASSERT_TRUE(guard);
    // The history must show the joined text as one dictation.
    ASSERT_FALSE((*guard)->entries().empty());
    EXPECT_EQ((*guard)->entries().front().output_full, text);
}

TEST_F(RecordingBackground, AShortOrIneligibleDictationSendsTheWholeTakeOnce) {
    // Each case has its own reason for not using segments; `name` labels its failures through
    // SCOPED_TRACE.
    struct Case {
        const char* name;
        double seconds;
        bool setting;
        const char* background_language;
    };
    // The two 40 s cases are longer than a 29 s segment, so it is the setting or the language
    // code, not the length, that keeps them whole.
    for (const Case& c : {Case{"short", 8.0, true, ""}, Case{"setting off", 40.0, false, ""},
                          Case{"not a language code", 40.0, true, "EN"}}) {
        SCOPED_TRACE(c.name);
        server.script(ScriptedReply::json(R"({"text":"the whole dictation"})"));
        (*state->settings->lock())->audio.stt_background_transcription = c.setting;
        // Uploads of earlier cases stay in the server's log, so each case counts from here.
        const std::size_t before = uploads().size();
        const std::string id = start_recording(c.background_language);
        ASSERT_FALSE(id.empty());
        speak(test_signal::render_signal(test_signal::speech_with_pauses(c.seconds, {c.seconds / 2}, 0.8), kMicRate));
        EXPECT_EQ(stop_and_transcribe(id), "the whole dictation");
        const auto files = uploads();
        // Exactly one more upload. Its size has a lower bound only, because the quiet after the
        // stop adds to it: for 8 s that is 256,000 bytes less a margin of 3200, or 100 ms.
        ASSERT_EQ(files.size(), before + 1);
        // The whole take: what was spoken (at 16 kHz) and the quiet after the stop press.
        EXPECT_GE(files.back().size() - 44, static_cast<std::size_t>(c.seconds * 16000 * 2) - 3200);
    }
}

}  // namespace
}  // namespace qvx::testing::recording_background
