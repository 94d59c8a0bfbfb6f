// The chat's voice input and the rerun of a dictation from the history, called as the front
// end calls them: the program's own command table and state over a temp data folder, the
// real history store, and an OpenAI-compatible speech server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/dictation/recording_commands.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "infrastructure/audio/audio_transform.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "lib/notices.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/speech_wav.hpp"
#include "support/temp_dir.hpp"

namespace qvx::commands::dictation::voice_and_rerun {
namespace {

using nlohmann::json;
using qvx::testing::LoopbackServer;
using qvx::testing::RecordedRequest;
using qvx::testing::ScriptedReply;

// Used both as the limit for a command and as the length of a stalled reply, so a stalled request
// ends in time only if the test releases it.
constexpr auto kCommandWait = std::chrono::seconds(60);

std::string transcript_json(const std::string& text) { return json{{"text", text}}.dump(); }

// The reply of a chat model with one choice. The usage adds up, 12 + 3 = 15, and the 15 is what
// the usage test expects to find booked.
std::string chat_reply_json(const std::string& content) {
    return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
                {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}}
        .dump();
}

// Gives the first form part of that name, or an empty string when there is none, so a missing part
// and an empty one look the same.
std::string part(const RecordedRequest& r, const std::string& name) {
    for (const auto& p : r.parts)
        if (p.name == name) return p.content;
    return {};
}

// The text parts of the first message of a chat request (the instruction sent with the audio).
std::string chat_instruction(const RecordedRequest& r) {
    // Parsing with exceptions off gives a discarded value for a bad body. That isn't an object, so
    // the result is empty and the test fails on its own check instead of an exception.
    auto body = json::parse(r.body, nullptr, false);
    std::string text;
    if (!body.is_object()) return text;
    for (const auto& p : body["messages"][0]["content"])
        if (p.value("type", "") == "text") text += p.value("text", "");
    return text;
}

// Commands go through the fake window to the program's table, and from there to the loopback
// server. Tests then look at the requests received, the history, the clipboard and the emitted
// events. Catalogs and settings are changed directly under their locks, in short scopes that end
// before a command is called, because the command may need the same lock.
class ChatVoiceAndRerun : public ::testing::Test {
protected:
    // The order matters: the action is written to the folder before the program opens on it, the
    // fakes are in place by then too, and the connection is added only once there is a state to
    // hold it.
    void SetUp() override {
        qvx::testing::write_dictation_action(dir.path());
        clipboard = qvx::testing::use_fake_platform(app, windows, secrets);
        // Shares the clipboard with the rest of the fake platform, so a paste and a copy would act
        // on the same content.
        keys = std::make_shared<platform::fake::FakeKeySender>(app->platform.clock, clipboard);
        app->platform.keys = keys;
        app->platform.audio_input = std::make_shared<platform::FakeAudioInput>();
        qvx::testing::open_command_program(app, state, table, *windows, dir.path(), 3);
        for (const char* label : {"main", "recording-overlay", "chat-overlay"}) {
            platform::WindowConfig config;
            config.label = label;
            ASSERT_TRUE(windows->create_window(config));
        }
        // The recording overlay's page answers every state it is sent, as the real page does once
        // it has drawn; its answers reach the program as the running program routes them.
        windows->set_page_event_handler([weak = std::weak_ptr<state::AppHandle>(app)](
                                            const std::string&, const std::string& event, const nlohmann::ordered_json& payload) {
            // A weak pointer keeps the stored handler from holding the program alive; once the
            // program is gone, a late event is dropped.
            if (auto handle = weak.lock()) lib::handle_native_event(*handle, event, payload);
        });
        windows->set_emit_observer([this](const platform::fake::EmittedEvent& e) {
            if (e.target == "recording-overlay" && e.event == "overlay-state")
                windows->page_emit("recording-overlay", "overlay-ready",
                                   nlohmann::ordered_json{{"label", "recording-overlay"}});
        });
        qvx::testing::add_speech_connection(*state, *secrets, server.url("/v1"), "sk-stt");
        // The default answer of the server. Tests that need something else script their own reply
        // over it.
        server.script(ScriptedReply::json(transcript_json("the words that were spoken")));
    }
    // The observer goes first because it points to this fixture. Held replies are released before
    // the program closes, so no request is left waiting for a server that won't answer.
    void TearDown() override {
        windows->set_emit_observer(nullptr);
        server.release_held();
        qvx::testing::close_command_program(app);
    }

    platform::fake::Reply call(const std::string& command, json args) {
        auto reply = windows->invoke("main", command, std::move(args), kCommandWait);
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    // Starts the command, waits until the server holds its first request, cancels the
    // processing as the overlay's X button does, lets the server answer, and gives the reply.
    platform::fake::Reply call_and_cancel_during_upload(LoopbackServer& stalling, const std::string& command,
                                                        json args) {
        // The command blocks until it has its reply, so it runs on another thread while this one
        // cancels. The lambda refers to this function's parameters, which is sound because get()
        // waits for it before the function returns.
        auto pending = std::async(std::launch::async, [&] { return call(command, args); });
        const auto bound = std::chrono::steady_clock::now() + kCommandWait;
        // Waits for the upload itself, not for a fixed time, so the cancel arrives while the
        // request is under way. The bound keeps a request that was never sent from looping here.
        while (stalling.replies_held() == 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(stalling.replies_held(), 1) << "the upload never reached the server";
        // The cancel has to come before the release. The other way round, the command could
        // receive its answer and finish or retry before it was told to stop.
        EXPECT_TRUE(call("cancel_processing", json::object()).ok);
        stalling.release_held();
        return pending.get();
    }
    // Changes the connection in the loaded catalog. A failed assertion here leaves only this
    // helper, not the test that called it.
    void point_connection_at(const std::string& url) {
        auto guard = state->connection_catalog->lock();
        ASSERT_TRUE(guard);
        for (auto& c : (*guard)->connections)
            if (c.connection_id == "stt") c.endpoint_url = url;
    }
    // With this model the audio travels inside a chat request instead of a form upload, so the
    // scripted reply must have the chat form too.
    void use_audio_chat_model() {
        auto guard = state->connection_catalog->lock();
        ASSERT_TRUE(guard);
        for (auto& c : (*guard)->connections)
            if (c.connection_id == "stt") c.model_id = "gpt-audio";
    }
    std::vector<domain::HistoryEntry> history() {
        auto guard = state->history->lock();
        EXPECT_TRUE(guard);
        if (!guard) return {};
        // Returns copies made under the lock, so a test can examine them while the program goes on
        // using the store.
        return {(*guard)->entries().begin(), (*guard)->entries().end()};
    }
    // A stored dictation of the action "dict" whose audio can be rerun; returns its id.
    std::string add_dictation_entry(const std::string& audio_wav, std::optional<domain::AudioMode> mode = std::nullopt,
                                    std::optional<std::string> instruction = std::nullopt) {
        // The id is fixed, so a test that adds an entry repeatedly has to clear the history in
        // between.
        domain::HistoryEntry e;
        e.id = "entry-1";
        e.action_id = "dict";
        e.action_name = "Dictate";
        e.output_full = "first try";
        e.audio_base64 = base64_encode(audio_wav);
        e.audio_mode = mode;
        e.rerun_instruction = std::move(instruction);
        // Names the connection in the entry itself, which lets a rerun find it even when the
        // action is gone.
        e.rerun_stt_connection_id = "stt";
        auto guard = state->history->lock();
        EXPECT_TRUE(guard);
        (*guard)->push(e, false);
        return e.id;
    }
    // True marks the start of a run and false its end; counting them separately shows whether each
    // start was matched by an end.
    std::size_t executing_events(bool value) {
        std::size_t n = 0;
        for (const auto& e : windows->emitted())
            if (e.event == "action-executing" && e.payload == json(value)) ++n;
        return n;
    }
    // Tells an untouched clipboard, which gives no value, from one that holds content without
    // text.
    std::optional<std::string> clipboard_text() {
        auto content = clipboard->content(platform::Selection::Clipboard);
        if (!content) return std::nullopt;
        return content->text;
    }

    test::EnglishLocaleGuard english;
    // Declared before the program's handles, so it is destroyed after them and the data folder
    // outlasts the program that uses it.
    qvx::testing::TempDir dir;
    LoopbackServer server;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard;
    std::shared_ptr<platform::fake::FakeKeySender> keys;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    CommandTable table;
    const std::string wav = qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(1000, 16000), 16000);
};

// ---- transcribe_chat_audio ----

TEST_F(ChatVoiceAndRerun, ChatVoiceInputFromBase64AnswersTheTranscriptAndBooksTheRun) {
    // A chat reply carries token usage, which is what lets this test check the booking as well as
    // the text.
    use_audio_chat_model();
    server.script(ScriptedReply::json(chat_reply_json("please book a table for two")));
    // A finished recording given alongside is left alone: the Base64 audio wins.
    store_finished_recording(*state->audio_capture, "take", {wav, std::nullopt, default_clock().monotonic_now()});
    auto reply = call("transcribe_chat_audio",
                      {{"audioBase64", base64_encode(wav)}, {"recordingId", "take"}, {"sttConnectionId", "stt"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, "please book a table for two");
    // Still having the take proves that it was not used up, beyond the transcript being right.
    EXPECT_TRUE(has_finished_recording(*state->audio_capture, "take"));

    ASSERT_EQ(server.requests().size(), 1u);
    const auto body = json::parse(server.last_request()->body);
    std::string sent_audio;
    for (const auto& p : body["messages"][0]["content"])
        if (p["type"] == "input_audio") sent_audio = p["input_audio"]["data"];
    // Compares the audio as sent with the original, so a first attempt must pass it on without any
    // transform.
    EXPECT_EQ(sent_audio, base64_encode(wav));

    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action_id, "__chat_stt__");
    EXPECT_EQ(entries[0].action_name, "Chat Voice Input");
    EXPECT_EQ(entries[0].output_full, "please book a table for two");
    EXPECT_EQ(entries[0].connection_name.value_or(""), "Speech");
    EXPECT_EQ(entries[0].status, domain::HistoryEntryStatus::Success);

    auto usage = infrastructure::catalogs::lock_token_usage_tracker(*state->token_tracker);
    ASSERT_TRUE(usage);
    const auto& by_connection = (*usage)->store.by_connection;
    ASSERT_TRUE(by_connection.contains("stt"));
    // The total comes from the scripted usage, and the count of 1 shows that the run was booked
    // once.
    EXPECT_EQ(by_connection.at("stt").total_tokens, 15u);
    EXPECT_EQ(by_connection.at("stt").action_count, 1u);
    // Nothing reaches the clipboard and no run is announced: the text goes to the message box.
    EXPECT_FALSE(clipboard_text());
    EXPECT_EQ(executing_events(true), 0u);
}

TEST_F(ChatVoiceAndRerun, ChatVoiceInputFromARecordingUsesTheTakeOnceAndPassesTheLanguageAsGiven) {
    // The take is placed in the store directly, as if a recording had just been finished under
    // that id.
    store_finished_recording(*state->audio_capture, "take", {wav, std::nullopt, default_clock().monotonic_now()});
    // transcribe_audio refuses "EN"; the chat hands it to the service unchanged.
    auto reply = call("transcribe_chat_audio", {{"recordingId", "take"}, {"language", "EN"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, "the words that were spoken");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(part(*server.last_request(), "file"), wav);
    EXPECT_EQ(part(*server.last_request(), "language"), "EN");
    // The successful run has taken the recording out of the store, so the second call below fails
    // before it sends anything and the request count stays at 1.
    EXPECT_FALSE(has_finished_recording(*state->audio_capture, "take"));

    auto again = call("transcribe_chat_audio", {{"recordingId", "take"}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ChatVoiceAndRerun, ChatVoiceInputRefusesMissingOrBrokenAudioWithoutARequest) {
    struct Case {
        json args;
        std::string error;
    };
    // In "UklGR!!=" the first bad character is the sixth, which is offset 5, and 33 is the code of
    // "!". "UklGRg" has only valid characters, but six of them don't fill groups of four, so its
    // length is reported. The unknown recording has an empty expected text, which means that only
    // the failure is checked.
    const std::vector<Case> cases = {
        {json::object(), "Invalid audio data"},
        {{{"audioBase64", "UklGR!!="}}, "Invalid audio data: Invalid symbol 33, offset 5."},
        {{{"audioBase64", "UklGRg"}}, "Invalid audio data: Invalid input length"},
        {{{"recordingId", "no-such-take"}}, ""},
    };
    for (const auto& c : cases) {
        auto reply = call("transcribe_chat_audio", c.args);
        EXPECT_FALSE(reply.ok) << c.args.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(reply.value, c.error) << c.args.dump();
        }
    }
    // Bad audio is refused before the service is contacted, and it leaves no trace in the history.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(history().empty());
}

TEST_F(ChatVoiceAndRerun, ChatVoiceInputWithNoSpeechFailsWithTheNoticeAfterBookingTheRun) {
    server.script(ScriptedReply::json(transcript_json("")));
    {
        // No retries for the first model or the fallback, so the empty transcript becomes the
        // final result quickly. The lock ends with this scope, before the command reads the
        // settings.
        auto guard = state->settings->lock();
        ASSERT_TRUE(guard);
        (*guard)->chat_stt_retry_count = 0;
        (*guard)->chat_stt_fallback_model = "whisper-1";
        (*guard)->chat_stt_fallback_retry_count = 0;
    }
    auto reply = call("transcribe_chat_audio", {{"audioBase64", base64_encode(wav)}});
    ASSERT_FALSE(reply.ok) << reply.value.dump();
    // The notice arrives as plain text, not as an object with a kind, and its wording is left open
    // here.
    EXPECT_TRUE(reply.value.is_string()) << reply.value.dump();
    EXPECT_FALSE(reply.value.get<std::string>().empty());
    auto entries = history();
    // The service did answer, so the run is recorded once even though the caller gets a failure.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action_id, "__chat_stt__");
}

// The two sources of audio report a cancel differently: a recording gives success with an empty
// text, while Base64 audio gives an error. In both cases the request already under way stays the
// only one.
TEST_F(ChatVoiceAndRerun, ACancelledChatVoiceInputSendsNoFurtherRequest) {
    for (bool from_recording : {false, true}) {
        SCOPED_TRACE(from_recording ? "recorded audio" : "Base64 audio");
        // A server of its own per case: a released stall stays released.
        LoopbackServer stalling;
        point_connection_at(stalling.url("/v1"));
        // An empty first answer would be retried; after the cancel nothing more is sent.
        auto stalled = ScriptedReply::json(transcript_json(""));
        stalled.stall = kCommandWait;
        // The second reply would go to a retry. If one were sent, the request count would be 2 and
        // "too late" could turn up as the transcript.
        stalling.script({stalled, ScriptedReply::json(transcript_json("too late"))});
        json args;
        if (from_recording) {
            // The take is stored inside the loop because only this round uses it.
            store_finished_recording(*state->audio_capture, "take", {wav, std::nullopt, default_clock().monotonic_now()});
            args = {{"recordingId", "take"}};
        } else {
            args = {{"audioBase64", base64_encode(wav)}};
        }
        auto reply = call_and_cancel_during_upload(stalling, "transcribe_chat_audio", args);
        if (from_recording) {
            EXPECT_TRUE(reply.ok) << reply.value.dump();
            EXPECT_EQ(reply.value, "");
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value, "Processing cancelled.");
        }
        EXPECT_EQ(stalling.requests().size(), 1u);
    }
    // Neither cancelled run may leave an entry, unlike the run without speech above, which was
    // completed and recorded.
    EXPECT_TRUE(history().empty());
}

// ---- rerun_audio_from_history ----

TEST_F(ChatVoiceAndRerun, RerunTranscribesTheStoredAudioAgainWithTheNextTransformAndCopiesTheResult) {
    const std::string id = add_dictation_entry(wav);
    // The entry's action pastes its results; a rerun only copies.
    {
        auto guard = state->action_catalog->lock();
        ASSERT_TRUE(guard);
        // Pasting is switched on so that the check for sent keys means something; without it, no
        // keys would be expected anyway.
        for (auto& a : (*guard)->actions) a.hotkey_execution_mode = domain::HotkeyExecutionMode::Paste;
    }
    server.script(ScriptedReply::json(transcript_json("second time it worked")));
    auto reply = call("rerun_audio_from_history", {{"entryId", id}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(reply.value, (json{{"result", "second time it worked"}}));
    ASSERT_EQ(server.requests().size(), 1u);
    // The entry has not been rerun before, so this is attempt 1 and the audio is changed by
    // transform 1. The service gets different bytes from the stored ones, which gives it a new
    // chance at audio that failed before.
    EXPECT_EQ(part(*server.last_request(), "file"), infrastructure::audio::apply_audio_transform(wav, 1, "wav"));
    EXPECT_EQ(clipboard_text().value_or(""), "second time it worked");
    EXPECT_TRUE(keys->sent().empty()) << "the rerun pasted";
    auto entries = history();
    ASSERT_EQ(entries.size(), 2u);
    // Searches by id because the rerun has added an entry of its own, and the test doesn't rely on
    // their order.
    const auto old = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    ASSERT_NE(old, entries.end());
    // The count goes up on the old entry, from 0 to 1, which is how a later rerun can move on to
    // another transform.
    EXPECT_EQ(old->rerun_count, 1u);
    EXPECT_EQ(executing_events(true), 1u);
    EXPECT_EQ(executing_events(false), 1u);
}

TEST_F(ChatVoiceAndRerun, RerunKeepsTheStoredInstructionOnlyInTheEntrysOwnMode) {
    use_audio_chat_model();
    struct Case {
        std::optional<std::string> audio_mode;
        bool instruction_sent;
    };
    // The entry was made in instruct mode. No mode given means the entry's own, so the first two
    // cases keep the instruction; asking for transcribe differs from it and drops the instruction.
    const std::vector<Case> cases = {{std::nullopt, true}, {"instruct", true}, {"transcribe", false}};
    const std::string instruction = "Turn what I say into a polite e-mail to Mr. Brown";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audio_mode.value_or("absent"));
        {
            // Removes the entry of the previous round, since the next one is added under the same
            // id.
            auto guard = state->history->lock();
            ASSERT_TRUE(guard);
            (*guard)->entries().clear();
        }
        const std::string id = add_dictation_entry(wav, domain::AudioMode::Instruct, instruction);
        server.script(ScriptedReply::json(chat_reply_json("Dear Mr. Brown, the meeting moves to Monday.")));
        json args = {{"entryId", id}};
        // Set only when the case has a mode, so the first case sends no field at all instead of a
        // null.
        if (c.audio_mode) args["audioMode"] = *c.audio_mode;
        auto reply = call("rerun_audio_from_history", args);
        // The request is read through an optional below, so its presence has to be certain first.
        ASSERT_TRUE(server.last_request());
        const std::string sent = chat_instruction(*server.last_request());
        EXPECT_EQ(sent.find(instruction) != std::string::npos, c.instruction_sent) << sent;
        // Success is required only where the instruction was sent. For the transcribe case the
        // scripted e-mail is not a fitting transcript, and the test leaves open how the reply is
        // judged.
        EXPECT_TRUE(reply.ok || !c.instruction_sent) << reply.value.dump();
    }
}

TEST_F(ChatVoiceAndRerun, RerunOfAnUnknownOrAudiolessEntryIsNotFound) {
    // Gives a usable entry too, so the refusals below can't be explained by an empty history, and
    // the bad mode further down meets an entry that could have been rerun.
    add_dictation_entry(wav);
    {
        domain::HistoryEntry no_audio;
        no_audio.id = "entry-2";
        no_audio.action_id = "dict";
        no_audio.output_full = "audio too large to keep";
        auto guard = state->history->lock();
        ASSERT_TRUE(guard);
        (*guard)->push(no_audio, false);
    }
    // An entry without audio, an unknown id and an empty id all get the same text, so the caller
    // can't tell which it was.
    for (const char* id : {"entry-2", "no-such-entry", ""}) {
        auto reply = call("rerun_audio_from_history", {{"entryId", id}});
        EXPECT_FALSE(reply.ok) << id;
        EXPECT_EQ(reply.value, "History entry not found") << id;
    }
    // The entry is fine here and the mode is not, so the failure comes from reading the arguments.
    // The value is named in the message, which is searched for instead of compared whole.
    auto reply = call("rerun_audio_from_history", {{"entryId", "entry-1"}, {"audioMode", "translate"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.dump().find("unknown variant `translate`"), std::string::npos) << reply.value.dump();
    EXPECT_TRUE(server.requests().empty());
    // Refused calls stop before a run is announced, so the page sees no start that would need an
    // end.
    EXPECT_EQ(executing_events(true), 0u);
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(ChatVoiceAndRerun, RerunOfADeletedActionStillRunsAndCopiesTheResult) {
    const std::string id = add_dictation_entry(wav);
    ASSERT_TRUE(call("delete_action", {{"actionId", "dict"}}).ok);
    {
        auto guard = state->action_catalog->lock();
        ASSERT_TRUE(guard);
        // The catalog is empty, so the rerun has to work from what the entry itself holds.
        ASSERT_TRUE((*guard)->actions.empty());
    }
    server.script(ScriptedReply::json(transcript_json("the action is gone but the words are not")));
    auto reply = call("rerun_audio_from_history", {{"entryId", id}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, (json{{"result", "the action is gone but the words are not"}}));
    EXPECT_EQ(clipboard_text().value_or(""), "the action is gone but the words are not");
}

TEST_F(ChatVoiceAndRerun, ACancelledRerunFailsAsCancelledAndLeavesTheEntryAsItWas) {
    const std::string id = add_dictation_entry(wav);
    auto stalled = ScriptedReply::json(transcript_json(""));
    stalled.stall = kCommandWait;
    server.script({stalled, ScriptedReply::json(transcript_json("too late"))});
    // Uses the fixture's own server, which is fine for a single cancel: once released it no longer
    // stalls, and the rerun at the end of the test depends on that.
    auto reply = call_and_cancel_during_upload(server, "rerun_audio_from_history", {{"entryId", id}});
    EXPECT_FALSE(reply.ok);
    // Here a cancel is an object with a message and a kind, not the plain text that the chat
    // command gives, so the page can recognise it without comparing wording.
    EXPECT_EQ(reply.value.value("message", ""), "Processing cancelled.") << reply.value.dump();
    EXPECT_EQ(reply.value.value("kind", ""), "cancelled") << reply.value.dump();
    EXPECT_EQ(server.requests().size(), 1u);
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    // A cancelled attempt doesn't count, so the next rerun starts from the same attempt number. No
    // second entry is added either.
    EXPECT_EQ(entries[0].rerun_count, 0u);
    EXPECT_FALSE(clipboard_text());
    // The run had started before the cancel, so both its start and its end are announced; without
    // the end, the page would go on showing it as running.
    EXPECT_EQ(executing_events(true), 1u);
    EXPECT_EQ(executing_events(false), 1u);
    // The cancel was for that run only: the next rerun goes through.
    server.script(ScriptedReply::json(transcript_json("this time it went through")));
    auto next = call("rerun_audio_from_history", {{"entryId", id}});
    ASSERT_TRUE(next.ok) << next.value.dump();
    EXPECT_EQ(next.value, (json{{"result", "this time it went through"}}));
}

}  // namespace
}  // namespace qvx::commands::dictation::voice_and_rerun
