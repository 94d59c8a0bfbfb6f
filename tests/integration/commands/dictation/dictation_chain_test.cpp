// A dictation followed by its chain, as the hotkey road's page runs it: the recording is
// transcribed by a loopback speech server, the transcript goes to the chained action on a
// loopback chat server, and the chain's answer is what the user gets, delivered the way the
// chain's last action says.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "domain/action_definition.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing::dictation_chain {

using nlohmann::json;
// Longest wait for one command's reply; call() hands it to invoke() and turns a missing reply into
// a test failure.
constexpr auto kChainReplyWait = std::chrono::seconds(60);

// Builds a chat completion reply with `content` as the assistant's text. The token counts agree
// with each other: 20 + 4 = 24.
std::string chat_answer(const std::string& content) {
    // In "choices" the outermost braces make an array and the next pair its one object, so the
    // reply holds a single choice.
    return json{{"id", "c1"},
                {"object", "chat.completion"},
                {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
                {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 4}, {"total_tokens", 24}}}}
        .dump();
}

struct DictationChain : ::testing::Test {
    void SetUp() override {
        // "dict" (pasted when alone) is followed by "polish", whose answer goes to the clipboard.
        domain::ActionDefinition dict;
        // The first step: it needs speech to text and has no prompt of its own.
        dict.id = "dict";
        dict.kind = domain::ActionKind::User;
        dict.mode = domain::ActionMode::AiTransform;
        dict.name = "Dictate";
        dict.enabled = true;
        dict.capability_requirements = {domain::CapabilityRequirement{domain::Capability::Stt, 0}};
        dict.stt_connection_id = "stt";
        // Paste here and Clipboard on "polish" differ on purpose of the check: where the answer
        // lands shows whose delivery mode was used.
        dict.hotkey_execution_mode = domain::HotkeyExecutionMode::Paste;
        // This id links the two steps and must equal polish.id below.
        dict.chained_action_id = "polish";
        domain::ActionDefinition polish;
        polish.id = "polish";
        polish.kind = domain::ActionKind::User;
        polish.mode = domain::ActionMode::AiTransform;
        polish.name = "Polish";
        polish.enabled = true;
        polish.prompt_text = "Polish the dictated text";
        polish.llm_connection_id = "llm";
        polish.hotkey_execution_mode = domain::HotkeyExecutionMode::Clipboard;
        // Each default action's id is listed as deleted, which leaves "dict" and "polish" as the
        // two actions the catalog file brings.
        json deleted = json::array();
        for (const auto& a : infrastructure::catalogs::default_action_set(std::nullopt)) deleted.push_back(a.id);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, well before open_command_program() gets the folder.
        std::ofstream(dir.path() / "actions.json")
            << json{{"catalog_version", 2},
                    {"actions", {json(domain::action_to_json(dict)), json(domain::action_to_json(polish))}},
                    {"deleted_default_ids", deleted}}
                   .dump(2);

        audio = std::make_shared<platform::FakeAudioInput>();
        add_default_microphone(*audio, 48000);
        // Has to come before the lines that follow: they reach through app->platform, and the key
        // sender needs the clipboard returned here.
        clipboard = use_fake_platform(app, windows, secrets);
        keys = std::make_shared<platform::fake::FakeKeySender>(app->platform.clock, clipboard);
        app->platform.keys = keys;
        app->platform.audio_input = audio;
        open_command_program(app, state, table, *windows, dir.path(), 3);
        // "main" is the window call() invokes from; the overlay window is there because dictate()
        // starts with overlay set.
        for (const char* label : {"main", "recording-overlay"}) {
            platform::WindowConfig config;
            config.label = label;
            ASSERT_TRUE(windows->create_window(config));
        }
        // Speech and chat have separate servers, so each step's requests and replies can be
        // scripted and checked apart.
        add_speech_connection(*state, *secrets, speech.url("/v1"), "sk-stt");
        domain::ConnectionDefinition llm;
        llm.connection_id = "llm";
        llm.display_name = "Chat";
        llm.provider_id = "openai";
        llm.model_id = "gpt-4.1";
        llm.capabilities = {domain::Capability::Llm};
        llm.endpoint_url = chat.url("/v1");
        (*state->connection_catalog->lock())->connections.push_back(llm);
        // The secret's name starts with the connection id set above, "llm".
        secrets->put("Quorvalentix", "llm::api_key", "sk-llm");
        // The transcript is the same for both tests; the chat server's reply is left to each test,
        // since one succeeds and the other fails.
        speech.script(ScriptedReply::json(R"({"text":"meeting moved to friday"})"));
    }
    void TearDown() override { close_command_program(app); }

    // Returns a default Reply when none came. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value, so callers still check `ok`.
    platform::fake::Reply call(const std::string& command, json args) {
        auto reply = windows->invoke("main", command, std::move(args), kChainReplyWait);
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    // The hotkey road's page: record, stop, transcribe for the action's paste delivery.
    platform::fake::Reply dictate() {
        auto started = call("recording_start", {{"scope", "action"}, {"actionId", "dict"}, {"overlay", true}});
        EXPECT_TRUE(started.ok) << started.value.dump();
        // 24000 samples at 48 kHz are 500 ms. A step of 0.0576 radians per sample gives 0.0576 *
        // 48000 / 2π, about 440 Hz.
        std::vector<float> tone(24000);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * static_cast<float>(std::sin(0.0576 * static_cast<double>(i)));
        EXPECT_EQ(audio->push(tone), 1);
        // The id ties the three commands together: the stop ends this recording and the
        // transcription then asks for its take.
        const std::string id = started.value.value("recording_id", "");
        EXPECT_TRUE(call("recording_stop", {{"recordingId", id}}).ok);
        // The request says "paste" although the chain ends in a clipboard action, so the last
        // action has to override what the page asked for.
        return call("transcribe_audio", {{"recordingId", id}, {"target", "paste"}, {"language", ""},
                                         {"outputLanguage", ""}, {"actionId", "dict"}, {"fromHotkey", true},
                                         {"isPromptbar", false}});
    }
    // No clipboard content and content without text both come back as nullopt.
    std::optional<std::string> clipboard_text() {
        auto c = clipboard->content(platform::Selection::Clipboard);
        return c ? c->text : std::nullopt;
    }

    test::EnglishLocaleGuard english;
    // Members are destroyed in reverse order, so the folder and both servers outlive app, state
    // and table.
    TempDir dir;
    LoopbackServer speech;
    LoopbackServer chat;
    std::shared_ptr<platform::FakeAudioInput> audio;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard;
    std::shared_ptr<platform::fake::FakeKeySender> keys;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    commands::CommandTable table;
};

TEST_F(DictationChain, TheTranscriptGoesThroughTheChainAndItsAnswerIsDeliveredByTheLastAction) {
    // Scripted before dictate(), because the chained request is made while transcribe_audio is
    // still being answered.
    chat.script(ScriptedReply::json(chat_answer("The meeting has been moved to Friday.")));
    auto reply = dictate();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, (json{{"result", "The meeting has been moved to Friday."}}));

    // The chained action was given the transcript.
    const auto asked = chat.last_request();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->path.ends_with("/chat/completions")) << asked->path;
    // The body is JSON text; the transcript has no characters that JSON escapes, so a plain
    // substring search finds it.
    EXPECT_NE(asked->body.find("meeting moved to friday"), std::string::npos) << asked->body;
    // "polish" delivers to the clipboard: its answer is there and nothing was pasted.
    EXPECT_EQ(clipboard_text().value_or(""), "The meeting has been moved to Friday.");
    // No keystroke was sent, in spite of the "paste" target and the Paste mode of "dict".
    EXPECT_TRUE(keys->sent().empty());
    // The history shows the dictation's transcript and the chain's answer.
    auto guard = state->history->lock();
    // The guard stays alive to the end of the test because `entry` below is a reference into the
    // locked history.
    ASSERT_TRUE(guard);
    ASSERT_FALSE((*guard)->entries().empty());
    const auto& entry = (*guard)->entries().front();
    EXPECT_EQ(entry.output_full, "The meeting has been moved to Friday.");
    EXPECT_EQ(entry.input_full, "meeting moved to friday");
}

TEST_F(DictationChain, AFailedChainStepIsTheCallsErrorAndDeliversNothing) {
    // Gives the clipboard a known text first, so the test can tell an untouched clipboard from an
    // empty one. The lambda is called on the spot to build the content.
    clipboard->foreign_write(platform::Selection::Clipboard, [] {
        platform::ClipboardContent c;
        c.text = "the user's own copy";
        return c;
    }());
    // The speech step still succeeds; the second step alone is refused, with status 400.
    chat.script(ScriptedReply::json(R"({"error":{"message":"model overloaded"}})", 400));
    auto reply = dictate();
    ASSERT_FALSE(reply.ok);
    // The provider's own message has to reach the caller inside the error.
    EXPECT_NE(reply.value.dump().find("model overloaded"), std::string::npos) << reply.value.dump();
    EXPECT_EQ(clipboard_text().value_or(""), "the user's own copy");
    EXPECT_TRUE(keys->sent().empty());
}

}  // namespace qvx::testing::dictation_chain
