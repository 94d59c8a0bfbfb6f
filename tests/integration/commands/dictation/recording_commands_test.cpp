// The recording and transcription commands as the front end calls them: the program's own
// command table and state over a temp data folder, a scripted sound server (fake audio
// input) and an OpenAI-compatible loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <mutex>
#include <regex>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/action_error.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "commands/dictation/recording_commands.hpp"
#include "commands/dictation/recording_sink.hpp"
#include "core/clock.hpp"
#include "infrastructure/audio/capture_options.hpp"
#include "infrastructure/audio/prearm.hpp"
#include "platform/fake/fake_audio_input.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/module_dirs.hpp"
#include "support/speech_wav.hpp"
#include "support/temp_dir.hpp"

namespace qvx::commands::dictation {
namespace {

using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;

// Limit for a command's reply, also used as the deadline of the polling loops below.
constexpr auto kReplyWait = std::chrono::seconds(60);

// The real clock with a hook a test arms: the next sleep of the armed length runs it first.
// The stop's wait for the end of the last word is such a sleep, so a test can speak into it.
class ArmedClock final : public Clock {
public:
    SystemTime now() const override { return real_.now(); }
    MonoTime monotonic_now() const override { return real_.monotonic_now(); }
    // Runs the hook on the sleeping thread, before the real sleep starts, so what the hook does
    // falls inside the wait. Sleeps of another length pass straight through.
    void sleep_for(Duration d) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // Swapping with an empty function disarms the clock, so a hook runs once. It is taken
            // out under the lock and called after it is released, so the hook may itself use the
            // clock or call arm().
            if (hook_ && d == armed_for_) hook.swap(hook_);
        }
        if (hook) hook();
        real_.sleep_for(d);
    }
    // There is room for one hook; arming again replaces one that has not run yet.
    void arm(Duration length, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        armed_for_ = length;
        hook_ = std::move(hook);
    }

private:
    RealClock real_;
    std::mutex mutex_;
    Duration armed_for_{0};
    std::function<void()> hook_;
};

// n samples of a 440 Hz tone at 48 kHz.
std::vector<float> tone_48k(std::size_t n) {
    // At 48 kHz, 48 samples are 1 ms, so the tests below read n / 48 as milliseconds: 24000 is 500
    // ms.
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    return out;
}

class RecordingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the program is opened, so that the sleep of a stop goes through the
        // armed clock.
        set_default_clock(clock);
        audio = std::make_shared<platform::FakeAudioInput>();
        qvx::testing::add_default_microphone(*audio, 48000);
        qvx::testing::write_dictation_action(dir.path());

        // The clipboard is kept as a member because the quick prompt tests put files on it and
        // read the result back.
        clipboard = qvx::testing::use_fake_platform(app, windows, secrets);
        // The key sender uses the program's clock and the same clipboard the tests look at.
        app->platform.keys = std::make_shared<platform::fake::FakeKeySender>(app->platform.clock, clipboard);
        app->platform.audio_input = audio;
        qvx::testing::open_command_program(app, state, table, *windows, dir.path(), 3);
        // start_recording() asks for the overlay, so its window is created along with "main".
        for (const char* label : {"main", "recording-overlay"}) {
            platform::WindowConfig config;
            config.label = label;
            ASSERT_TRUE(windows->create_window(config));
        }
        qvx::testing::add_speech_connection(*state, *secrets, server.url("/v1"), "sk-stt");
        // The default answer; tests that need a refusal or another text script the server again.
        server.script(ScriptedReply::json(R"({"text":"the words that were spoken"})"));
    }
    // The program is closed while the fixture's clock is still installed, and the default clock is
    // changed after that.
    void TearDown() override {
        qvx::testing::close_command_program(app);
        set_default_clock(nullptr);
    }

    // Reports a missing reply as a failure and returns a default Reply, so the test's own checks
    // on `ok` still run.
    platform::fake::Reply call(const std::string& command, json args) {
        auto reply = windows->invoke("main", command, std::move(args), kReplyWait);
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    // Sends no "background" request, so these tests work with one whole take. The id is empty if
    // the start failed.
    std::string start_recording(const std::string& scope = "action") {
        auto reply = call("recording_start", {{"scope", scope}, {"actionId", "dict"}, {"overlay", true}});
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value.value("recording_id", "") : "";
    }

    // Declared first and so destroyed last, after the program's state.
    std::shared_ptr<ArmedClock> clock = std::make_shared<ArmedClock>();
    test::EnglishLocaleGuard english;
    qvx::testing::TempDir dir;
    LoopbackServer server;
    std::shared_ptr<platform::FakeAudioInput> audio;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    CommandTable table;
};

TEST_F(RecordingCommands, StartStopAndASecondStop) {
    const std::string id = start_recording();
    // The pattern is that of a version 4 UUID in lower case: the third group starts with 4, the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    ASSERT_EQ(audio->push(tone_48k(24000)), 1);  // 500 ms before the stop
    // And 750 ms said while the stop waits for the end of the last word.
    clock->arm(std::chrono::milliseconds(750), [&] { audio->push(tone_48k(36000)); });
    // The stop sleeps for 750 ms, which fires the hook. The hook's 36000 samples are 750 ms, so
    // the take is 500 + 750 = 1250 ms.
    auto stopped = call("recording_stop", {{"recordingId", id}});
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    // Collected in iteration order, which makes this a check of the order as well as the names:
    // sorted by name, "had_activity" would come before "silent".
    std::vector<std::string> keys;
    for (auto it = stopped.value.begin(); it != stopped.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "silent", "had_activity"}));
    EXPECT_NEAR(stopped.value["duration_ms"].get<double>(), 1250.0, 30.0);  // the 750 ms after the stop belong to it
    EXPECT_FALSE(stopped.value["silent"].get<bool>());
    EXPECT_TRUE(stopped.value["had_activity"].get<bool>());
    // The second stop is refused because the recording is no longer running, but it must not drop
    // the take the first one stored.
    auto again = call("recording_stop", {{"recordingId", id}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.value, "Invalid audio data");
    EXPECT_TRUE(has_finished_recording(*state->audio_capture, id));  // the first take stays
}

TEST_F(RecordingCommands, ChatScopeSetsNoCancelTarget) {
    auto hotkeys = application::delivery::hotkey_state_of(*state);
    if (!hotkeys) GTEST_SKIP() << "no hotkey service in this state";
    const std::string chat = start_recording("chat");
    // The lock is a temporary that ends with this statement, so the commands that follow can take
    // it.
    EXPECT_FALSE((*hotkeys->lock())->cancel_target_id);
    // Ends the chat recording before the action's starts, so the target read below can come from
    // the second recording alone.
    call("recording_cancel", {{"recordingId", chat}});
    const std::string action = start_recording("action");
    // An action's recording, unlike a chat's, becomes the one that the cancel hotkey would act on.
    EXPECT_EQ((*hotkeys->lock())->cancel_target_id.value_or(""), action);
    call("recording_cancel", {{"recordingId", action}});
}

TEST_F(RecordingCommands, ALostMicrophoneTellsTheUserAndKeepsWhatWasCaptured) {
    // The notice may be presented from another thread than the test's, so `notices` is read and
    // written under this mutex.
    std::mutex notice_mutex;
    std::vector<std::string> notices;
    application::action_orchestrator::set_notice_presenter([&](const state::AppHandlePtr&, const std::string& text, bool) {
        std::lock_guard lock(notice_mutex);
        notices.push_back(text);
    });
    // Cut to 1 ms so that the waits between attempts to reopen the microphone do not hold up the
    // test.
    state->audio_capture->reopen_interval = std::chrono::milliseconds(1);
    const std::string id = start_recording();
    ASSERT_EQ(audio->push(tone_48k(24000)), 1);  // 500 ms at 48 kHz
    // The device and the default are both taken away before the error is reported, so an attempt
    // to reopen finds no microphone to go on with.
    audio->remove_device("vmic");
    audio->set_default(std::nullopt);
    audio->report_error({platform::AudioErrorKind::device_not_available, std::nullopt});
    // Matches the recording's id as well as the event name, so an event for another recording
    // would not count.
    auto limit_sent = [&] {
        for (const auto& e : windows->emitted())
            if (e.event == "recording-limit-reached" && e.payload.value("recording_id", "") == id) return true;
        return false;
    };
    auto told = [&] {
        std::lock_guard lock(notice_mutex);
        return !notices.empty();
    };
    // Waits for the event and the notice together, since neither order of arrival is assumed. The
    // loop also ends at the deadline, which is why the results are asserted again below.
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    while (!(limit_sent() && told()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The presenter refers to this test's local variables, so it is withdrawn before the results
    // are checked and the locals go away.
    application::action_orchestrator::set_notice_presenter({});
    ASSERT_TRUE(limit_sent());
    {
        std::lock_guard lock(notice_mutex);
        // Exactly one notice: the user is told once, however many attempts to reopen were made.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], "The microphone was disconnected, so the recording stopped. What was recorded up to then is used.");
    }
    // The front end answers the limit event with a stop: the take holds the half second.
    auto stopped = call("recording_stop", {{"recordingId", id}});
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    // 24000 / 48 = 500 ms, all of it captured before the device went.
    EXPECT_NEAR(stopped.value["duration_ms"].get<double>(), 500.0, 30.0);
    EXPECT_FALSE(stopped.value["silent"].get<bool>());
    EXPECT_TRUE(has_finished_recording(*state->audio_capture, id));
}

TEST_F(RecordingCommands, TheStartClaimsTheHotkeysPrearmedInputWithItsAudio) {
    // Resolved for the same scope and action that start_recording() sends, so the later start can
    // match the prearmed input.
    auto options = infrastructure::audio::resolve_capture_options(
        *state->settings, state->action_catalog.get(), infrastructure::audio::RecordingScope::action, std::string("dict"));
    ASSERT_TRUE(options) << options.error();
    infrastructure::audio::prearm_recording(state->audio_capture, "dict", *options);  // the hotkey
    // The prearm opens its stream on another thread. Audio pushed before that stream plays would
    // not be captured.
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    while (audio->playing_streams() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Spoken between the hotkey and the page's recording_start.
    ASSERT_EQ(audio->push(tone_48k(14400)), 1);  // 300 ms
    // Counted after the prearm has built its stream, so any increase would come from
    // recording_start.
    const int builds = audio->builds();
    const std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(audio->builds(), builds);  // no second stream: the prearmed one was claimed
    auto stopped = call("recording_stop", {{"recordingId", id}});
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    // No audio was pushed after the start, so the 300 ms can come only from what the prearmed
    // input had buffered.
    EXPECT_NEAR(stopped.value["duration_ms"].get<double>(), 300.0, 30.0);
    EXPECT_FALSE(stopped.value["silent"].get<bool>());
}

TEST_F(RecordingCommands, AStartWhosePrearmThreadHasGoneOpensTheMicrophoneAfresh) {
    auto options = infrastructure::audio::resolve_capture_options(
        *state->settings, state->action_catalog.get(), infrastructure::audio::RecordingScope::action, std::string("dict"));
    ASSERT_TRUE(options) << options.error();
    auto& service = *state->audio_capture;
    infrastructure::audio::prearm_recording(state->audio_capture, "dict", *options);
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    while (audio->playing_streams() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The test's own handle on the worker lets it watch the thread end without holding the prearm
    // lock.
    infrastructure::audio::WorkerHandle worker;
    {
        // The thread has opened the input and reported ready; it goes while its record stays in the slot.
        std::lock_guard lock(service.prearm_mutex);
        ASSERT_TRUE(service.prearm);
        worker = service.prearm->worker;
        // Cancel makes the thread end, while service.prearm still holds its record. That is the
        // state the start has to cope with.
        service.prearm->tx.send(infrastructure::audio::CaptureMsg{infrastructure::audio::capture_msg::Cancel{}});
    }
    // Waits outside the block, with the lock released, until the thread has really ended; starting
    // sooner would test an ordinary claim.
    while (!worker->finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(worker->finished());

    const std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    // Pushed after the start this time. The expected 1 shows that a stream is listening, which
    // must be a new one since the prearmed worker has finished.
    ASSERT_EQ(audio->push(tone_48k(14400)), 1);  // 300 ms
    auto stopped = call("recording_stop", {{"recordingId", id}});
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    EXPECT_NEAR(stopped.value["duration_ms"].get<double>(), 300.0, 30.0);
}

TEST_F(RecordingCommands, AnAudioQuickPromptTranscribesTheCopiedAudioFile) {
    namespace fs = std::filesystem;
    // The upper-case extension checks that the file type is recognised whatever its case. "later"
    // is a second audio file that must not be chosen.
    const fs::path notes = dir.path() / "notes.txt", take = dir.path() / "TAKE.WAV", later = dir.path() / "later.wav";
    std::ofstream(notes) << "not audio";
    // 44.1 kHz: the file is sent as the 16 kHz speech WAV.
    std::ofstream(take, std::ios::binary) << qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(4410, 44100, 44100), 44100);
    // 1600 samples at 16 kHz are 0.1 s, against 1.1 s for TAKE.WAV (4410 + 44100 samples at 44100
    // Hz), so the length of the upload tells which file was sent.
    std::ofstream(later, std::ios::binary) << qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(0, 1600), 16000);
    // The instruction is blanks, and the result expected further down is the bare transcript.
    const json args = {{"quickPromptId", "qp-audio-transcribe"}, {"promptText", "  "}, {"label", "Transcribe file"},
                       {"executionMode", "clipboard"}};
    // Counts the events of the whole test so far, so the expected numbers below are running
    // totals.
    auto executing_events = [&] {
        int n = 0;
        for (const auto& e : windows->emitted()) n += e.event == "action-executing";
        return n;
    };

    // A file that is not audio is refused before the action is announced as executing, hence no
    // events.
    clipboard->foreign_write(platform::Selection::Clipboard, {.files = {notes.string()}});
    auto none = call("execute_audio_quick_prompt", args);
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(none.value, "No audio file on clipboard");
    EXPECT_EQ(executing_events(), 0);

    const fs::path huge = dir.path() / "huge.mp3";
    // Closing creates an empty file; resize_file then sets its length without the test writing 24
    // MiB of data.
    std::ofstream(huge).close();
    // 24 * 1024 * 1024 = 25,165,824, so this is the smallest size over the limit. Rounded to one
    // decimal, the message still says 24.0 MB.
    fs::resize_file(huge, 25165825);  // one byte over 24 MiB
    clipboard->foreign_write(platform::Selection::Clipboard, {.files = {huge.string()}});
    auto too_large = call("execute_audio_quick_prompt", args);
    ASSERT_FALSE(too_large.ok);
    EXPECT_EQ(too_large.value, "Audio data too large (24.0 MB, max 24 MB)");
    EXPECT_TRUE(server.requests().empty());

    // The text file is passed over and the first audio file in the list is used, not the last.
    clipboard->foreign_write(platform::Selection::Clipboard, {.files = {notes.string(), take.string(), later.string()}});
    auto done = call("execute_audio_quick_prompt", args);
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_EQ(done.value, json({{"result", "the words that were spoken"}}));
    auto requests = server.requests();
    // A total of one: the two refused calls have sent nothing.
    ASSERT_EQ(requests.size(), 1u);
    std::string sent;
    for (const auto& part : requests[0].parts)
        if (part.name == "file") sent = part.content;
    // Checked before the header fields are read, and it also rules out a WAV with a header and no
    // samples.
    ASSERT_GT(sent.size(), 44u);
    EXPECT_EQ(qvx::testing::wav_u16(sent, 22), 1);          // mono
    EXPECT_EQ(qvx::testing::wav_u32(sent, 24), 16000u);     // 16 kHz
    // One second is 16000 samples of 2 bytes, or 32000 bytes, so 1.1 s is about 35,200 bytes after
    // the header.
    EXPECT_NEAR(static_cast<double>(sent.size() - 44) / 32000.0, 1.1, 0.02);  // TAKE.WAV's 1.1 s, not later.wav
    // The "clipboard" execution mode puts the answer in place of the copied files.
    EXPECT_EQ(clipboard->read(platform::Selection::Clipboard, platform::ClipboardFormat::Text).bytes,
              "the words that were spoken");
    EXPECT_EQ(executing_events(), 2);  // true, then false
    // `auto` makes a copy of the entries, and the lock ends with the statement, so the iterator
    // found below stays valid while later commands add to the history.
    const auto history = (*state->history->lock())->entries();
    // Quick prompts share this action id in the history; the label the caller sent is kept as the
    // action name.
    auto entry = std::find_if(history.begin(), history.end(), [](const auto& e) { return e.action_id == "__quick_prompt__"; });
    ASSERT_NE(entry, history.end());
    EXPECT_EQ(entry->action_name, "Transcribe file");
    EXPECT_TRUE(entry->audio_base64.has_value());  // kept for a rerun

    // A refused transcription keeps the file's audio and the instruction for a rerun.
    server.script(ScriptedReply::json(R"({"error":{"message":"bad key"}})", 401));
    json instructed = args;
    // The blanks around the text must be gone in the stored instruction, which is checked as
    // "Summarise it".
    instructed["promptText"] = "  Summarise it ";
    // The file has to be copied again, since the successful run replaced it with its text.
    clipboard->foreign_write(platform::Selection::Clipboard, {.files = {take.string()}});
    auto failed = call("execute_audio_quick_prompt", instructed);
    ASSERT_FALSE(failed.ok);
    const auto after = (*state->history->lock())->entries();
    // The earlier successful run has the same action id, so the Error status is needed to pick out
    // this one.
    auto failed_entry = std::find_if(after.begin(), after.end(), [](const auto& e) {
        return e.action_id == "__quick_prompt__" && e.status == domain::HistoryEntryStatus::Error;
    });
    ASSERT_NE(failed_entry, after.end()) << failed.value.dump();
    EXPECT_EQ(failed_entry->rerun_instruction.value_or(""), "Summarise it");
    EXPECT_TRUE(failed_entry->audio_base64.has_value());
}

TEST_F(RecordingCommands, AnAudioQuickPromptWithoutTheDecoderSaysSoAndSendsNothing) {
    const std::filesystem::path take = dir.path() / "take.wav";
    // A valid 0.1 s WAV, so the missing decoder is the one reason left for a refusal.
    std::ofstream(take, std::ios::binary) << qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(0, 1600), 16000);
    clipboard->foreign_write(platform::Selection::Clipboard, {.files = {take.string()}});
    qvx::testing::TempDir no_modules;
    // Makes an empty folder the place where modules are looked for. It is in force for the command
    // below, and the error has to name that folder.
    qvx::testing::ModuleDirsOverride only({no_modules.path()});
    auto refused = call("execute_audio_quick_prompt", {{"quickPromptId", "qp-audio-transcribe"}, {"promptText", ""},
                                                       {"label", "Transcribe file"}, {"executionMode", "clipboard"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "The audio decoder is not available: libqvx_audio_decode.so is missing (looked in " +
                                 no_modules.path().string() + ")");
    // The check comes before any upload, so not even a file that is already WAV is sent undecoded.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RecordingCommands, FinishedRecordingsArePurgedAtSixHundredSeconds) {
    auto& service = *state->audio_capture;
    // Taken from the same default clock the fixture installed, so the ages below are measured on
    // one time line.
    const auto now = default_clock().monotonic_now();
    // The limit is inclusive: an age of exactly 600 s is purged. The second take is 599 s old,
    // which leaves one second for the start to run before it too would be due.
    store_finished_recording(service, "old", {"wav", std::nullopt, now - std::chrono::seconds(600)});
    store_finished_recording(service, "young", {"wav", std::nullopt, now - std::chrono::seconds(599)});
    const std::string id = start_recording();  // a start purges
    EXPECT_FALSE(has_finished_recording(service, "old"));
    EXPECT_TRUE(has_finished_recording(service, "young"));
    call("recording_cancel", {{"recordingId", id}});
    // A cancel of a stopped recording removes the take.
    call("recording_cancel", {{"recordingId", "young"}});
    EXPECT_FALSE(has_finished_recording(service, "young"));
}

TEST_F(RecordingCommands, BadLanguageCodesAreRefusedAndTheTakeIsKept) {
    auto& service = *state->audio_capture;
    // Puts a take of 16000 samples, 1 s at 16 kHz, straight into the store, so no microphone or
    // stop is needed.
    store_finished_recording(service, "take", {qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(0, 16000), 16000),
                                               std::nullopt, default_clock().monotonic_now()});
    // Upper case, a region suffix, one letter and four letters are all refused, while "en" passes
    // below. One stored take serves the whole loop, which works because a refusal does not use it
    // up.
    for (const char* language : {"EN", "pt-BR", "e", "engl"}) {
        auto reply = call("transcribe_audio", {{"recordingId", "take"}, {"target", "text"}, {"language", language},
                                               {"outputLanguage", ""}, {"fromHotkey", false}, {"isPromptbar", false}});
        ASSERT_FALSE(reply.ok) << language;
        EXPECT_EQ(reply.value, "Invalid language code format") << language;
        EXPECT_TRUE(has_finished_recording(service, "take")) << language;
    }
    EXPECT_TRUE(server.requests().empty());
    // The language is valid this time, so the refusal is about the output language, which has its
    // own message.
    auto reply = call("transcribe_audio", {{"recordingId", "take"}, {"target", "text"}, {"language", "en"},
                                           {"outputLanguage", "pt-BR"}, {"fromHotkey", false}, {"isPromptbar", false}});
    EXPECT_EQ(reply.value, "Invalid output_language code format");
    EXPECT_TRUE(has_finished_recording(service, "take"));
}

TEST_F(RecordingCommands, ARecordedTakeIsUploadedAsSixteenKilohertzMonoWavAndReturned) {
    const std::string id = start_recording();
    ASSERT_EQ(audio->push(tone_48k(19200)), 1);  // 400 ms
    // The stop stores the finished take under the id, which transcribe_audio then looks up.
    ASSERT_TRUE(call("recording_stop", {{"recordingId", id}}).ok);
    auto reply = call("transcribe_audio", {{"recordingId", id}, {"target", "text"}, {"language", ""},
                                           {"outputLanguage", ""}, {"actionId", "dict"}, {"fromHotkey", false},
                                           {"isPromptbar", false}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, (json{{"result", "the words that were spoken"}}));
    // The microphone runs at 48 kHz, so the rate found in this request shows that the take was
    // converted before the upload.
    auto sent = server.last_request();
    ASSERT_TRUE(sent);
    std::string file;
    for (const auto& p : sent->parts)
        if (p.name == "file") file = p.content;
    // The fields read next lie inside the 44-byte WAV header: the channel count at offset 22 and
    // the sample rate at 24.
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(qvx::testing::wav_u16(file, 22), 1);
    EXPECT_EQ(qvx::testing::wav_u32(file, 24), 16000u);
    // Used once: the take is gone.
    auto again = call("transcribe_audio", {{"recordingId", id}, {"target", "text"}, {"language", ""},
                                           {"outputLanguage", ""}, {"fromHotkey", false}, {"isPromptbar", false}});
    // The same error as for an id that was never recorded: a successful transcription takes the
    // recording out of the store.
    EXPECT_EQ(again.value, "Invalid audio data");
    // The history entry keeps the audio for a rerun.
    auto guard = state->history->lock();
    ASSERT_TRUE(guard);
    ASSERT_FALSE((*guard)->entries().empty());
    EXPECT_TRUE((*guard)->entries().front().audio_base64.has_value());
}

TEST_F(RecordingCommands, AFailedTranscriptionKeepsTheAudioInTheHistory) {
    // Replaces the fixture's reply so that the upload is refused with status 401.
    server.script(ScriptedReply::json(R"({"error":{"message":"bad key"}})", 401));
    store_finished_recording(*state->audio_capture, "take",
                             {qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(0, 16000), 16000),
                              std::nullopt, default_clock().monotonic_now()});
    auto reply = call("transcribe_audio", {{"recordingId", "take"}, {"target", "text"}, {"language", ""},
                                           {"outputLanguage", ""}, {"actionId", "dict"}, {"fromHotkey", false},
                                           {"isPromptbar", false}});
    ASSERT_FALSE(reply.ok);
    std::string entry_id;
    // The run was made with the action's language list.
    const std::optional<std::vector<domain::SttLanguage>> languages =
        std::vector<domain::SttLanguage>{{"en", "English"}, {"de", "German"}};
    {
        auto guard = state->history->lock();
        ASSERT_TRUE(guard);
        ASSERT_FALSE((*guard)->entries().empty());
        // A reference that is not const, so the language list set below is stored in the history
        // entry itself.
        auto& e = (*guard)->entries().front();
        EXPECT_TRUE(e.audio_base64.has_value());
        // The id is copied out because the lock ends with this block and the rerun needs the
        // history again.
        entry_id = e.id;
        e.rerun_stt_languages = languages;
    }
    // From here the server accepts, so the rerun can succeed with the audio kept in the entry.
    server.script(ScriptedReply::json(R"({"text":"second time it worked"})"));
    auto rerun = call("rerun_audio_from_history", {{"entryId", entry_id}});
    ASSERT_TRUE(rerun.ok) << rerun.value.dump();
    EXPECT_EQ(rerun.value, (json{{"result", "second time it worked"}}));
    // The rerun's own entry keeps the language list, so it can be run again alike.
    auto guard = state->history->lock();
    ASSERT_TRUE(guard);
    // The newest entry is at the front. Its different id shows that a rerun adds an entry and does
    // not rewrite the failed one.
    const auto& made = (*guard)->entries().front();
    EXPECT_NE(made.id, entry_id);
    EXPECT_EQ(made.output_full, "second time it worked");
    EXPECT_EQ(made.rerun_stt_languages, languages);
}

// The Parts drop a take that meets a locked keyring; it is kept in History instead, the reply
// says so, and Run Again sends it once the keyring is open.
TEST_F(RecordingCommands, ATakeThatMeetsALockedKeyringIsKeptInHistoryAndRunsAgainOnceOpen) {
    // Locked before the take is sent, so the connection's key cannot be read when the
    // transcription needs it.
    secrets->set_locked(true);
    store_finished_recording(*state->audio_capture, "take",
                             {qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(0, 16000), 16000),
                              std::nullopt, default_clock().monotonic_now()});
    auto reply = call("transcribe_audio", {{"recordingId", "take"}, {"target", "text"}, {"language", ""},
                                           {"outputLanguage", ""}, {"actionId", "dict"}, {"fromHotkey", true},
                                           {"isPromptbar", false}});
    ASSERT_FALSE(reply.ok);
    // Here the error is an object with fields, not a plain string, so the front end can tell this
    // case from other failures.
    EXPECT_EQ(reply.value.value("kind", ""), "keyring_locked") << reply.value.dump();
    EXPECT_EQ(reply.value.value("recording_kept", false), true) << reply.value.dump();
    // Nothing was uploaded: the run stopped at the missing key.
    EXPECT_EQ(server.requests().size(), 0u);
    std::string entry_id;
    {
        auto guard = state->history->lock();
        ASSERT_TRUE(guard);
        // One entry for one failed run, marked as an error and carrying the audio that the rerun
        // will send.
        ASSERT_EQ((*guard)->entries().size(), 1u);
        const auto& e = (*guard)->entries().front();
        EXPECT_EQ(e.status, domain::HistoryEntryStatus::Error);
        ASSERT_TRUE(e.audio_base64.has_value());
        entry_id = e.id;
    }
    // The locked keyring is the one thing changed before the rerun, so its success shows that the
    // entry held all it needed.
    secrets->set_locked(false);
    auto rerun = call("rerun_audio_from_history", {{"entryId", entry_id}});
    ASSERT_TRUE(rerun.ok) << rerun.value.dump();
    EXPECT_EQ(rerun.value, (json{{"result", "the words that were spoken"}}));
    // The count is for the whole test, so this request is the rerun's.
    EXPECT_EQ(server.requests().size(), 1u);
}

// One call of the sink's emit function as the tests record it; an empty `window` means the event
// was not aimed at a single window.
struct SinkEvent {
    std::string event;
    json payload;
    std::optional<std::string> window;
};

TEST(RecordingSink, LevelGainCountdownAndLimit) {
    std::vector<SinkEvent> events;
    auto collect = [&](const std::string& e, const nlohmann::ordered_json& p, const std::optional<std::string>& w) {
        events.push_back({e, p, w});
    };
    // The gain is 2.0 and the last argument turns the overlay's events on.
    RecordingSink sink(collect, "rec", std::nullopt, 2.0f, true);
    // 0.6 * 2.0 = 1.2 is capped at 1.0; the next level gives 0.3 * 2.0 = 0.6 and stays as it is.
    // The second is compared with a tolerance because the sink works from floats.
    sink.on_level(0.6f);
    sink.on_level(0.3f);
    sink.on_countdown(120);
    sink.on_limit_reached();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].payload["level"].get<double>(), 1.0);
    EXPECT_NEAR(events[1].payload["level"].get<double>(), 0.6, 1e-6);
    EXPECT_EQ(events[0].window.value_or(""), "recording-overlay");
    EXPECT_EQ(events[2].payload.dump(), R"({"remaining":120})");
    EXPECT_EQ(events[3].event, "recording-limit-reached");
    EXPECT_EQ(events[3].payload.dump(), R"({"recording_id":"rec"})");
    // Levels go to the overlay's window, but the limit event names none, since the page that must
    // stop the recording needs it.
    EXPECT_FALSE(events[3].window);
    // A gain of 0 still yields a value, 0.0; the fallback of -1 would show up if no value came
    // back.
    EXPECT_EQ(overlay_level_value(0.5f, 0.0f).value_or(-1), 0.0);

    // Emptied so that the count below covers the second sink alone.
    events.clear();
    // With the overlay off, levels and the countdown are dropped, but the limit event still goes
    // out because the front end answers it with a stop.
    RecordingSink hidden(collect, "rec2", std::nullopt, 2.0f, false);
    hidden.on_level(0.5f);
    hidden.on_countdown(3);
    hidden.on_limit_reached();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "recording-limit-reached");
}

}  // namespace
}  // namespace qvx::commands::dictation
