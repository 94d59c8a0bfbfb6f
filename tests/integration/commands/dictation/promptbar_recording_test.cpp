// A recording of the prompt bar, as its page makes one: it records with the prompt bar's own
// audio settings, not the action's or the global ones, and its transcription goes out with them.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/speech_wav.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing::promptbar_recording {

using nlohmann::json;
// Longest wait for one command's reply, used by call().
constexpr auto kPromptbarReplyWait = std::chrono::seconds(60);

struct PromptbarRecording : ::testing::Test {
    void SetUp() override {
        audio = std::make_shared<platform::FakeAudioInput>();
        add_default_microphone(*audio, 48000);
        // The action file is written before open_command_program() is given the folder. It
        // supplies the "dict" action that both recordings name.
        write_dictation_action(dir.path());
        // The returned clipboard is not kept: the transcriptions here use the "text" target and
        // the test reads the reply instead.
        use_fake_platform(app, windows, secrets);
        app->platform.audio_input = audio;
        open_command_program(app, state, table, *windows, dir.path(), 3);
        platform::WindowConfig config;
        config.label = "main";
        ASSERT_TRUE(windows->create_window(config));
        add_speech_connection(*state, *secrets, server.url("/v1"), "sk-stt");
        // Scripted once although the test uploads twice; both uploads are expected to get this
        // text.
        server.script(ScriptedReply::json(R"({"text":"the prompt bar heard this"})"));
    }
    void TearDown() override { close_command_program(app); }

    platform::fake::Reply call(const std::string& command, json args) {
        auto reply = windows->invoke("main", command, std::move(args), kPromptbarReplyWait);
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    // The take's rate as the speech server received it, after a recording of `scope` that
    // the page ends as the prompt bar (isPromptbar) or the hotkey road does.
    std::uint32_t uploaded_rate(const std::string& scope, bool is_promptbar) {
        // The overlay is off, and "main" is the one window this fixture creates.
        auto started = call("recording_start", {{"scope", scope}, {"actionId", "dict"}, {"overlay", false}});
        EXPECT_TRUE(started.ok) << started.value.dump();
        // 24000 samples at the microphone's 48 kHz, so 500 ms of a tone near 440 Hz.
        std::vector<float> tone(24000);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * static_cast<float>(std::sin(0.0576 * static_cast<double>(i)));
        EXPECT_EQ(audio->push(tone), 1);
        const std::string id = started.value.value("recording_id", "");
        EXPECT_TRUE(call("recording_stop", {{"recordingId", id}}).ok);
        auto reply = call("transcribe_audio", {{"recordingId", id}, {"target", "text"}, {"language", ""},
                                               {"outputLanguage", ""}, {"actionId", "dict"}, {"fromHotkey", false},
                                               {"isPromptbar", is_promptbar}});
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value, (json{{"result", "the prompt bar heard this"}}));
        auto sent = server.last_request();
        // ASSERT cannot be used in a function that returns a value. A result of 0 matches neither
        // expected rate, so a missing upload or file still fails the test.
        if (!sent) return 0;
        // Finds the uploaded WAV among the form's parts. A plain WAV header takes 44 bytes and
        // holds the sample rate as a 32-bit number at offset 24.
        for (const auto& p : sent->parts)
            if (p.name == "file" && p.content.size() >= 44) return wav_u32(p.content, 24);
        return 0;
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

TEST_F(PromptbarRecording, TheTakeHasThePromptBarsRateWhereTheActionsHasTheGlobalOne) {
    {
        // The lock lives in its own block, so it is released before the commands below run and may
        // need the settings themselves.
        auto s = state->settings->lock();
        ASSERT_TRUE(s);
        (*s)->audio.sample_rate = 16000;
        (*s)->promptbar_sample_rate = 24000;
    }
    // The two rates differ from each other and from the microphone's 48000, so a take made with
    // the wrong setting shows up. Both calls name the action "dict"; the scope and the isPromptbar
    // flag are what change.
    EXPECT_EQ(uploaded_rate("promptbar", true), 24000u);
    EXPECT_EQ(uploaded_rate("action", false), 16000u);
}

}  // namespace qvx::testing::promptbar_recording
