// Speech generation through the program's commands against an HTTPS server shaped like
// the speech service: takes, partial failures, take counts, PCM as WAV, the cancel, the
// preview with its apply, the notice of where kept takes went, regeneration and exit
// save, and speech to speech.
#include <future>
#include <thread>

#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/audio_gen/generation_run.hpp"
#include "application/audio_gen/preview_flow.hpp"
#include "commands/dictation/recording_commands.hpp"
#include "infrastructure/audio/wav.hpp"
#include "core/base64.hpp"
#include "integration/application/audio_gen/audio_gen_harness.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"
#include "lib/service_seams.hpp"
#include "support/log_capture.hpp"

namespace qvx::testing {
namespace {

namespace fs = std::filesystem;

// Reads the sample rate at offset 24 of the WAV header, low byte first. Going from byte 27 down to
// 24 builds the number from its high end: 22 56 00 00 in hex gives 0x5622, which is 22050. The
// cast stops bytes above 127 from being sign-extended. The input must have at least 28 bytes.
std::uint32_t wav_rate(const std::string& wav) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(wav[24 + i]);
    return v;
}

// Polls for work that ends on another thread: 3000 tries with 10 ms between them, so about 30
// seconds before it gives up. It returns as soon as the condition holds, so the long limit costs
// time only when a test fails.
template <typename F>
bool eventually(F&& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, since the condition may have come true during the final sleep.
    return done();
}

struct AudioGenRun : ::testing::Test {
    AudioGenHarness h;
};

TEST_F(AudioGenRun, ASecondTakeThatFailsKeepsTheFirstAndStops) {
    h.open(json::array({speech_action("speak", 3, false, h.out.path().string())}));
    // The third reply is there to be left unused: if the run went on after the 500, a third
    // request and a second file would appear.
    h.speech.script({speech_reply("take-one"), speech_reply(R"({"detail":{"status":"busy"}})", 500),
                     speech_reply("take-three")});
    auto reply = h.run("speak", json{{"prompt", "Hello there"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const fs::path first = h.out.path() / "take.mp3";
    // The command still succeeds, and its result names just the take that was saved.
    EXPECT_EQ(reply.value, (json{{"result", first.string()}}));
    EXPECT_EQ(h.files_in(h.out.path()), std::vector<fs::path>{first});
    EXPECT_EQ(read_file(first), "take-one");
    ASSERT_EQ(h.speech.requests().size(), 2u) << "take 3 is never tried";
    EXPECT_EQ(h.speech.requests()[0].target, "/v1/text-to-speech/v1?output_format=mp3_44100_128");
    // The notice may come after the command's reply, so it is waited for.
    EXPECT_TRUE(eventually([&] { return !h.notice_texts().empty(); }));
    const std::string notice = h.notice_texts().front();
    // Checks only the start of the text; what follows the colon comes from the failure itself.
    EXPECT_EQ(notice.rfind("Only 1 of 3 takes generated: ", 0), 0u) << notice;
    auto entries = h.history();
    // A partly failed run still leaves a single history entry, with the kept file as its output.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].output_full, first.string());
}

TEST_F(AudioGenRun, TakeCountsAreBetweenOneAndTenAndEveryTakeIsCounted) {
    // Pairs of takes asked for and takes made: 0 is raised to 1 and 25 is cut to 10. Each pair
    // gets a harness of its own, so files, requests and the call counter start from nothing.
    for (const auto& [asked, made] : {std::pair{0u, 1u}, std::pair{25u, 10u}}) {
        AudioGenHarness run;
        run.open(json::array({speech_action("speak", asked, false, run.out.path().string())}));
        // A single scripted reply answers every request, here up to ten.
        run.speech.script(speech_reply("bytes"));
        auto reply = run.run("speak", json{{"prompt", "Count"}});
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(run.speech.requests().size(), made) << asked;
        EXPECT_EQ(run.files_in(run.out.path()).size(), made) << asked;
        // The counter goes up per take, not per run, so ten takes use ten calls of the daily
        // limit.
        EXPECT_EQ((*run.state->api_call_counter->lock())->count, made);
    }
    // A daily limit of 0 refuses the first take: nothing is generated.
    AudioGenHarness limited;
    limited.open(json::array({speech_action("speak", 2, false, limited.out.path().string())}));
    (*limited.state->settings->lock())->safety.daily_api_call_limit = 0;
    auto refused = limited.run("speak", json{{"prompt", "Count"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json("Daily API limit reached (0/0). Increase in Settings > General > Data."));
    // The limit is checked before anything is sent, so a refused run costs no request.
    EXPECT_TRUE(limited.speech.requests().empty());

    // Settings that cannot be read leave the default limit of 500, not 0.
    AudioGenHarness unreadable;
    json action = speech_action("speak", 2, false, unreadable.out.path().string());
    // The routing defaults live in the settings, which this test makes unreadable, so the action
    // has to name its connection itself.
    action["audio_gen_connection_id"] = "el";
    unreadable.open(json::array({action}));
    unreadable.speech.script(speech_reply("bytes"));
    // Only after open(), which has to lock the settings to fill in the defaults.
    unreadable.state->settings->poison();
    auto made = unreadable.run("speak", json{{"prompt", "Count"}});
    // Two requests show that both takes got past the limit; a fallback of 0 would have refused the
    // first.
    EXPECT_EQ(unreadable.speech.requests().size(), 2u) << made.value.dump();
}

TEST_F(AudioGenRun, PcmRepliesAreSavedAsWavAtTheFormatsRate) {
    h.open(json::array({speech_action("speak", 1, false, h.out.path().string(), "pcm_22050")}));
    // 400 bytes of raw samples with no header, so the header in the saved file must come from the
    // program.
    ScriptedReply pcm = speech_reply(std::string(400, '\x10'));
    pcm.content_type = "application/octet-stream";
    h.speech.script(pcm);
    auto reply = h.run("speak", json{{"prompt", "Wave"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const fs::path wav = h.out.path() / "take.wav";
    // The extension follows the saved container, so a PCM format gives take.wav.
    ASSERT_TRUE(fs::exists(wav));
    const std::string bytes = read_file(wav);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The raw reply carries no rate; it has to come from the format name, pcm_22050.
    EXPECT_EQ(wav_rate(bytes), 22050u);
    // 400 bytes of samples plus a 44-byte header.
    EXPECT_EQ(bytes.size(), 444u);
}

TEST_F(AudioGenRun, ACancelDropsTheTakeInFlight) {
    h.open(json::array({speech_action("speak", 3, false, h.out.path().string())}));
    ScriptedReply slow = speech_reply("late");
    // Twice as long as the 60-second wait below, so a run that merely sat out the reply would fail
    // the test.
    slow.stall = std::chrono::seconds(120);
    h.speech.script({speech_reply("first"), slow});
    // Calls the run directly rather than by command, to see its outcome with the cancelled flag
    // and the saved paths. The config names no folder; open() made the out folder both the default
    // save folder and the home folder.
    application::audio_gen::AudioGenRunArgs args;
    args.input = application::audio_gen::AudioGenInput::of_text("Stop me");
    args.action_name = "speak";
    args.connection_id = "el";
    args.config.voice_id = "v1";
    args.config.num_takes = 3;
    args.config.show_preview = false;
    args.config.output_format = "mp3_44100_128";
    args.config.filename_template = "take";
    args.cancellable = true;
    // Created before the run starts, so the cancel raised below finds it in place.
    args.cancellation = application::action_orchestrator::new_run_cancellation();
    LogCapture log;
    // The lambda borrows h and args. Both are declared before the future, whose destructor waits
    // for the run, so they outlive it even if an ASSERT leaves the test early.
    auto running = std::async(std::launch::async, [&] { return application::audio_gen::run_audio_generation(h.state, args); });
    // The second request arriving means take 1 is finished and take 2 is in flight, which is the
    // moment the cancel has to hit.
    ASSERT_TRUE(eventually([&] { return h.speech.requests().size() == 2; }));
    application::action_orchestrator::raise_cancel_generation();
    // The server still holds take 2's reply: only the run's own cancel can end it.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto outcome = running.get();
    // A cancel is not an error: the outcome holds a value, with the flag set and the takes saved
    // so far.
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(outcome->saved_paths, std::vector<std::string>{(h.out.path() / "take.mp3").string()});
    EXPECT_EQ(h.files_in(h.out.path()).size(), 1u) << "take 1 stays, take 2 never lands";
    EXPECT_TRUE(log.contains("[audio_gen] cancelled during take 2 — synthesis dropped in flight"));
}

TEST_F(AudioGenRun, ThePreviewKeepsTheChosenTakesAndRegeneratesOnward) {
    h.open(json::array({speech_action("speak", 3, true, h.out.path().string())}));
    // Three replies for the run and a fourth for the regeneration.
    h.speech.script({speech_reply("one"), speech_reply("two"), speech_reply("three"), speech_reply("four")});
    auto reply = h.run("speak", json{{"prompt", "Choose"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, (json{{"result", ""}})) << "nothing is written before the choice";
    EXPECT_TRUE(h.files_in(h.out.path()).empty());
    auto shows = h.events("audio-preview-show");
    ASSERT_EQ(shows.size(), 1u) << "the page answered the first show";
    EXPECT_EQ(shows[0].target, "audio-preview");
    // File names are settled before anything is written, and indices start at 1. The later steps
    // refer to takes by these indices.
    EXPECT_EQ(shows[0].payload["takes"], (json::array({{{"index", 1}, {"file_name", "take.mp3"}},
                                                       {{"index", 2}, {"file_name", "take_1.mp3"}},
                                                       {{"index", 3}, {"file_name", "take_2.mp3"}}})));
    EXPECT_EQ(shows[0].payload["generation_type"], "text_to_speech");

    // The takes are not in the output folder yet, so the page gets its audio through this command,
    // as base64 in a small wrapper object.
    auto bytes = h.call("read_audio_preview_file", json{{"takeIndex", 2}});
    ASSERT_TRUE(bytes.ok);
    EXPECT_EQ(bytes.value, (json{{"__qvx_base64", base64_encode("two")}}));
    auto unknown = h.call("read_audio_preview_file", json{{"takeIndex", 9}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, json("Audio generation failed"));

    // Adds a take to the open session instead of replacing one: after 1 to 3 the new one gets
    // index 4.
    auto regenerated = h.call("audio_preview_regenerate_take", json::object());
    ASSERT_TRUE(regenerated.ok) << regenerated.value.dump();
    auto ready = h.events("audio-preview-take-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].payload["take"]["index"], 4);

    // Drops takes 2 and 4; 99 matches no take and is ignored. Takes 1 and 3 remain and keep their
    // planned names, so take_2.mp3 is not renamed to fill the gap left by take_1.mp3.
    auto applied = h.call("audio_preview_apply_selection", json{{"discardIndices", {2, 4, 99}}});
    ASSERT_TRUE(applied.ok) << applied.value.dump();
    EXPECT_EQ(applied.value, (json::array({(h.out.path() / "take.mp3").string(), (h.out.path() / "take_2.mp3").string()})));
    EXPECT_EQ(h.files_in(h.out.path()),
              (std::vector<fs::path>{h.out.path() / "take.mp3", h.out.path() / "take_2.mp3"}));
    // Proves that the name still belongs to the third take's audio after the second was dropped.
    EXPECT_EQ(read_file(h.out.path() / "take_2.mp3"), "three");
    EXPECT_FALSE(h.events("audio-preview-dismiss").empty());
    auto entries = h.history();
    ASSERT_EQ(entries.size(), 1u) << "the parked entry is written when the choice is made";
    // Several kept files become one history output, joined with a comma and a space.
    EXPECT_EQ(entries[0].output_full, (h.out.path() / "take.mp3").string() + ", " + (h.out.path() / "take_2.mp3").string());

    // A regeneration that ends after the preview closed is saved on its own.
    auto none = h.call("audio_preview_regenerate_take", json::object());
    EXPECT_FALSE(none.ok) << "no session is open any more";
}

TEST_F(AudioGenRun, ClosingWithKeptTakesSaysWhichFolderTheyWentToAndOpensIt) {
    h.open(json::array({speech_action("speak", 2, true, h.out.path().string())}));
    h.speech.script(speech_reply("take"));
    // The result overlay can be shown for other reasons too; only a notice about a folder carries
    // the button label.
    auto folder_notices = [&] {
        std::vector<json> found;
        for (const auto& e : h.events("result-overlay-show"))
            if (e.payload.contains("open_folder_label")) found.push_back(e.payload);
        return found;
    };
    // Every take discarded: nothing reaches the folder and nothing is said.
    ASSERT_TRUE(h.run("speak", json{{"prompt", "Drop all"}}).ok);
    // Both indices are discarded, so this session ends with no kept take.
    ASSERT_TRUE(h.call("audio_preview_apply_selection", json{{"discardIndices", {1, 2}}}).ok);
    // The close button keeps every take; the notice comes after the preview has gone.
    ASSERT_TRUE(h.run("speak", json{{"prompt", "Keep all"}}).ok);
    // Closing without a choice counts as keeping everything, so both takes are saved.
    ASSERT_TRUE(h.call("dismiss_audio_preview", json::object()).ok);
    ASSERT_TRUE(eventually([&] { return !folder_notices().empty(); }));
    EXPECT_FALSE(h.events("audio-preview-dismiss").empty());
    const json notice = folder_notices().front();
    EXPECT_EQ(notice["text"], "Audio saved to " + h.out.path().string());
    EXPECT_EQ(notice["open_folder_label"], "Open folder");
    // Both files come from the second run, as the first one wrote none.
    EXPECT_EQ(h.files_in(h.out.path()).size(), 2u);
    EXPECT_EQ(folder_notices().size(), 1u) << "the run that kept nothing said nothing";

    // The command takes no folder; it opens the one the last notice was about.
    ASSERT_TRUE(h.call("open_result_overlay_folder", json::object()).ok);
    // Guards the back() below, which is undefined on an empty list.
    ASSERT_FALSE(h.shell->calls().empty());
    EXPECT_EQ(h.shell->calls().back(), (platform::fake::FakeDesktopShell::Call{"open_folder", h.out.path().string()}));
    // From here the fake shell fails, and its reason must reach the user at the end of the
    // message.
    h.shell->fail_with("no file manager");
    auto failed = h.call("open_result_overlay_folder", json::object());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, json("Failed to open the file manager: no file manager"));
}

TEST_F(AudioGenRun, ATakeRegeneratedWhileThePreviewClosesIsSavedAlone) {
    h.open(json::array({speech_action("speak", 3, true, h.out.path().string())}));
    ScriptedReply slow = speech_reply("late-four");
    // Leaves a gap of 2.5 seconds between the request's arrival and its reply, in which the
    // preview can be closed.
    slow.stall = std::chrono::milliseconds(2500);
    h.speech.script({speech_reply("one"), speech_reply("two"), speech_reply("three"), slow});
    ASSERT_TRUE(h.run("speak", json{{"prompt", "Choose"}}).ok);
    LogCapture log;
    // The call blocks until the reply is there, so it needs its own thread while the test closes
    // the preview.
    auto regenerating = std::async(std::launch::async, [&] { return h.call("audio_preview_regenerate_take", json::object()); });
    // Three requests from the run and one from the regeneration: the fourth take is now in flight.
    ASSERT_TRUE(eventually([&] { return h.speech.requests().size() == 4; }));
    // Discards every finished take, so whatever file turns up later can only be the late one.
    ASSERT_TRUE(h.call("audio_preview_apply_selection", json{{"discardIndices", {1, 2, 3}}}).ok);
    // The regeneration is still waiting for its reply, so closing the preview has written nothing.
    EXPECT_TRUE(h.files_in(h.out.path()).empty());
    // The regeneration succeeds although its session is gone, because its audio was kept.
    ASSERT_TRUE(regenerating.get().ok);
    // Its planned name stays clear of the session's other takes.
    EXPECT_EQ(h.files_in(h.out.path()), std::vector<fs::path>{h.out.path() / "take_3.mp3"});
    EXPECT_EQ(read_file(h.out.path() / "take_3.mp3"), "late-four");
    EXPECT_TRUE(log.contains("[audio_gen] saved 1 takes of the preview session (regenerated after its preview closed)"));
    // No page is left to show the take, so it is not announced.
    EXPECT_TRUE(h.events("audio-preview-take-ready").empty());
}

TEST_F(AudioGenRun, WaitingTakesAreOnDiskAfterTheExit) {
    h.open(json::array({speech_action("speak", 2, true, h.out.path().string())}));
    h.speech.script(speech_reply("take"));
    // Leaves two unsaved takes in the open preview session.
    ASSERT_TRUE(h.run("speak", json{{"prompt", "Keep me"}}).ok);
    // A second session waits behind the first (its show is put off while runs are active).
    infrastructure::audio_gen::AudioPreviewSession waiting;
    waiting.session_id = "later";
    waiting.output_folder = h.out.path();
    waiting.takes.push_back({(h.out.path() / "queued.mp3").string(), "queued.mp3", "queued", 1, std::nullopt});
    // Queued directly, which spares the test a second run timed to overlap with the first.
    infrastructure::audio_gen::push_waiting_preview_session(waiting);
    LogCapture log;
    lib::save_preview_sessions_at_exit(*h.app, *h.state);
    // Two takes from the open session and one from the waiting session.
    EXPECT_EQ(h.files_in(h.out.path()).size(), 3u);
    EXPECT_TRUE(log.contains("(open at exit)"));
    EXPECT_TRUE(log.contains("(waiting at exit)"));

    // With no session open, the waiting ones are still saved.
    infrastructure::audio_gen::push_waiting_preview_session(waiting);
    lib::save_preview_sessions_at_exit(*h.app, *h.state);
    // The same session is queued twice and queued.mp3 exists from the first exit, so the second
    // copy gets a suffix and overwrites nothing.
    EXPECT_TRUE(fs::exists(h.out.path() / "queued_1.mp3"));
}

TEST_F(AudioGenRun, SpeechToSpeechTakesTheRecordingOutOfTheStoreOnlyForAFittingAction) {
    h.open(json::array({speech_action("speak", 1, false, h.out.path().string()),
                        speech_action("change", 1, false, h.out.path().string(), "mp3_44100_128", "voice_changer")}));
    // 1600 samples at 16000 per second make a tenth of a second of audio.
    const std::vector<std::int16_t> samples(1600, 900);
    const std::string recording = infrastructure::audio::encode_wav_pcm16_mono(samples, 16000);
    commands::dictation::store_finished_recording(*h.state->audio_capture, "rec-1", {recording, std::nullopt, {}});

    // "speak" is a text-to-speech action, so it cannot take a recording. The refusal has to come
    // before the recording is removed from the store, or the user would lose it.
    auto refused = h.call("execute_sts_with_audio", json{{"actionId", "speak"}, {"recordingId", "rec-1"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json("Audio generation not supported by this provider"));
    EXPECT_TRUE(commands::dictation::has_finished_recording(*h.state->audio_capture, "rec-1"))
        << "the recording stays for a fitting action";

    h.speech.script(speech_reply("changed"));
    auto changed = h.call("execute_sts_with_audio", json{{"actionId", "change"}, {"recordingId", "rec-1"}});
    ASSERT_TRUE(changed.ok) << changed.value.dump();
    auto request = h.speech.last_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/v1/speech-to-speech/v1");
    ASSERT_FALSE(request->parts.empty());
    // Compares the whole WAV, header included, so re-encoding or trimming on the way would be
    // noticed.
    EXPECT_EQ(request->parts[0].content, recording) << "the recorded take is what is sent";
    EXPECT_EQ(changed.value, (json{{"result", (h.out.path() / "take.mp3").string()}}));
    // The fitting action consumes the recording, so each one can be used for a single run.
    EXPECT_FALSE(commands::dictation::has_finished_recording(*h.state->audio_capture, "rec-1"));

    // A recording that was taken (or never made) is not there a second time.
    const std::size_t sent = h.speech.requests().size();
    auto again = h.call("execute_sts_with_audio", json{{"actionId", "change"}, {"recordingId", "rec-1"}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.value, json("Invalid audio data"));
    // The request count has not moved, so the missing recording was noticed before the service was
    // called.
    EXPECT_EQ(h.speech.requests().size(), sent);
}

TEST_F(AudioGenRun, TheVoiceListComesFromTheSpeechConnectionOnly) {
    h.open(json::array());
    // The second voice has no category, to see how a missing field is passed on.
    h.speech.script(ScriptedReply::json(
        R"({"voices":[{"voice_id":"a","name":"Anna","category":"premade"},{"voice_id":"b","name":"Ben"}]})"));
    auto voices = h.call("fetch_tts_voices", json{{"connectionId", "el"}});
    ASSERT_TRUE(voices.ok) << voices.value.dump();
    // The missing category stays absent rather than turning into null or an empty string.
    EXPECT_EQ(voices.value, (json::array({{{"voice_id", "a"}, {"name", "Anna"}, {"category", "premade"}},
                                          {{"voice_id", "b"}, {"name", "Ben"}}})));
    // The key comes from the secret store entry that add_connection() made for this connection.
    EXPECT_EQ(h.speech.last_request()->header("xi-api-key"), "key-el");
    // Taken before the call, so the check below sees only what this command sent.
    const std::size_t before = h.llm.requests().size();
    auto other = h.call("fetch_tts_voices", json{{"connectionId", "llm"}});
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(h.llm.requests().size(), before) << "no other provider's key goes out for voices";
    // An unknown connection id still gets a proper reply, just not a successful one.
    EXPECT_EQ(h.call("fetch_tts_voices", json{{"connectionId", "ghost"}}).ok, false);
}

}  // namespace
}  // namespace qvx::testing
