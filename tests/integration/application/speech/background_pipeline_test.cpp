// A long dictation through the audio pipeline with background transcription: segments go
// to an OpenAI-compatible loopback server while the recording is fed, the stop only
// sends the last one, and a failed segment gives the whole recording to the server.
#include <gtest/gtest.h>

#include <thread>

#include "application/speech/audio_pipeline.hpp"
#include "application/speech/background_stt_source.hpp"
#include "application/pipeline/pipeline_harness.hpp"
#include "infrastructure/audio/wav.hpp"
#include "support/speech_signal.hpp"

namespace qvx::testing {
namespace {

using namespace application::speech;

// Plays a dictation in the order the program does: begin() opens a session in the slot, record()
// feeds the samples, and run_audio_pipeline with the session's id stands for the stop and collects
// the text. The slot is what ties these together, since the feed and the installed transcript
// source both reach the session through it. The recorded uploads then show whether the text came
// from segments or from the whole recording. Replies are scripted in segment order, which fits
// because segments are transcribed one after another.
std::string segment_reply_json(const std::string& text) { return nlohmann::json{{"text", text}}.dump(); }

struct BackgroundPipelineTest : ::testing::Test {
    PipelineHarness h;
    BackgroundSlotPtr slot = make_background_slot();
    std::vector<std::int16_t> audio;
    std::string wav;
    // Both counts are read when fields() is called, so a test that changes them must do so before
    // begin(); a later change would reach the final request but not the segments.
    std::uint32_t retry_count = 3;
    std::optional<std::uint32_t> fallback_retry_count;

    void SetUp() override {
        auto c = h.openai("stt", "whisper-1");
        c.capabilities = {domain::Capability::Stt};
        h.add(c);
        h.set_key("stt", "sk-stt-key");
        (*h.context.settings->lock())->routing_defaults.default_stt_connection_id = "stt";
        // The source is registered through a free function and so outlives the fixture. It points
        // at this test's slot, which is why TearDown has to clear it.
        install_background_transcript_source(slot);
        // 70 s of speech with a pause every 16 s.
        audio = test_signal::render_signal(test_signal::speech_with_pauses(70.0, {16.0, 32.0, 48.0, 64.0}, 0.8));
        // Encodes the same samples that record() feeds, so segment uploads can be measured against
        // the recording and a whole upload compared byte for byte.
        wav = infrastructure::audio::encode_wav_pcm16_mono(audio, 16000);
    }
    void TearDown() override {
        // Leaves no hook behind: a later test in the same process would otherwise reach a slot
        // whose test is over.
        set_background_transcript_source({});
        set_background_session_canceller({});
    }

    SttRequestFields fields() const {
        SttRequestFields f;
        f.action_id = "dictate";
        f.retry.stt_retry_count = retry_count;
        f.retry.stt_fallback_retry_count = fallback_retry_count;
        f.retry.stt_unwrap_json = true;
        return f;
    }
    // The retry settings are those the segments use, so both paths follow one policy. The session
    // id is what makes the run look for background text before it uploads the recording.
    AudioPipelineRequest request(const std::string& session) const {
        AudioPipelineRequest r;
        r.audio = std::make_shared<const std::string>(wav);
        r.action_id = "dictate";
        r.label = "transcribe";
        r.retry = fields().retry;
        r.background_session_id = session;
        return r;
    }
    // What recording_start does for a dictation with background transcription.
    std::string begin() {
        // The checks in this helper are EXPECT, since ASSERT cannot be used in a function that
        // returns a value; after a failure it goes on with an empty target or id.
        auto target = resolve_stt_connection(h.context, fields(), 16000);
        EXPECT_TRUE(target);
        BackgroundBeginFacts facts;
        facts.setting_on = true;
        facts.request_id = "dictate";
        facts.profile = target ? *target : SttTarget{};
        // The transcriber is passed as a factory, which leaves it to the session's start whether
        // and when one is built.
        auto id = begin_background_session(*slot, facts, [&] {
            return make_pipeline_segment_transcriber(h.context, fields(), "dictate", false);
        });
        EXPECT_TRUE(id);
        return id.value_or("");
    }
    // The capture worker's 100 ms blocks through the recording sink.
    void record(const std::string& session) {
        // Blocks of 1600 samples are 100 ms at 16 kHz, and the last one is cut to what remains so
        // the span never passes the end. Nothing sleeps between blocks, so 70 s of audio are fed
        // far faster than real time.
        BackgroundFeed sink{session, slot};
        for (std::size_t at = 0; at < audio.size(); at += 1600)
            sink.on_samples(std::span<const std::int16_t>(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)),
                            false);
    }
    std::vector<std::string> uploaded_files() const {
        std::vector<std::string> out;
        for (auto& r : h.server.requests())
            if (r.path.ends_with("/audio/transcriptions"))
                for (const auto& p : r.parts)
                    if (p.name == "file") out.push_back(p.content);
        return out;
    }
    // Polls for up to 12000 * 5 ms, about 60 s, and returns the count it finds, so a timeout shows
    // in the caller's comparison as too few uploads.
    std::size_t wait_for_uploads(std::size_t n) const {
        for (int i = 0; i < 12000 && uploaded_files().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return uploaded_files().size();
    }
};

TEST_F(BackgroundPipelineTest, SegmentsAreSentWhileRecordingAndTheTextHoldsThemInOrder) {
    h.server.script({ScriptedReply::json(segment_reply_json("First part of the dictation.")),
                     ScriptedReply::json(segment_reply_json("Second part follows here.")),
                     ScriptedReply::json(segment_reply_json("Third part comes next.")),
                     ScriptedReply::json(segment_reply_json("And the last words."))});
    const std::string session = begin();
    record(session);
    // Three uploads before the run starts prove that segments leave during the recording; the
    // fourth has to wait for the stop, which closes the last segment.
    EXPECT_EQ(wait_for_uploads(3), 3u);  // before the stop

    auto result = run_audio_pipeline(request(session), h.context, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text,
              "First part of the dictation. Second part follows here. Third part comes next. And the last words.");
    // The flag is 1 when the text came from background segments and 0 when the whole recording was
    // transcribed, as the next test shows.
    EXPECT_EQ(result->history_flag, 1);
    const auto files = uploaded_files();
    ASSERT_EQ(files.size(), 4u);
    std::size_t sent = 0;
    // Takes the 44-byte WAV header off each file, leaving 2 bytes per sample. Overlapping segments
    // or an extra full upload would push the sum above the recording's size.
    for (const auto& f : files) sent += f.size() - 44;
    EXPECT_EQ(sent, audio.size() * 2);  // every sample once, never the whole take again
}

// The 401 meets the last segment, sent at the stop. The three texts already received are dropped,
// not joined with a partial result, and the fifth reply answers the full upload.
TEST_F(BackgroundPipelineTest, AFailedSegmentGivesTheWholeRecordingToTheServer) {
    h.server.script({ScriptedReply::json(segment_reply_json("First part of the dictation.")),
                     ScriptedReply::json(segment_reply_json("Second part follows here.")),
                     ScriptedReply::json(segment_reply_json("Third part comes next.")),
                     ScriptedReply::json(R"({"error":{"message":"bad key"}})", 401),
                     ScriptedReply::json(segment_reply_json("The whole dictation in one piece."))});
    const std::string session = begin();
    record(session);
    EXPECT_EQ(wait_for_uploads(3), 3u);

    auto result = run_audio_pipeline(request(session), h.context, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text, "The whole dictation in one piece.");
    EXPECT_EQ(result->history_flag, 0);
    const auto files = uploaded_files();
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files.back(), wav);  // segment 3 failed: the whole take went instead
}

TEST_F(BackgroundPipelineTest, ARunCancelledBeforeItStartsEndsItsBackgroundSession) {
    // The first segment is held at the server while the others wait in the queue.
    auto held = ScriptedReply::json(segment_reply_json("First part of the dictation."));
    // Two seconds at the server keep the worker busy with the first segment, so the cancelled run
    // below finds the others still queued.
    held.stall = std::chrono::seconds(2);
    h.server.script({held, ScriptedReply::json(segment_reply_json("Never asked for."))});
    const std::string session = begin();
    record(session);
    EXPECT_EQ(wait_for_uploads(1), 1u);

    auto cancelled = h.context;
    // The token is made for a generation one past the current one, and the run comes back as
    // cancelled without an upload of its own. It sits in a copy of the context, so the harness
    // keeps its own.
    cancelled.cancellation = application::action_orchestrator::new_run_cancellation_at(
        application::action_orchestrator::cancel_generation() + 1);
    auto result = run_audio_pipeline(request(session), cancelled, nullptr);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().was_cancelled);
    // The session is gone from the slot, its worker stopped: no queued segment goes out later.
    EXPECT_FALSE(take_background_session(*slot, session));
    EXPECT_EQ(uploaded_files().size(), 1u);
}

TEST_F(BackgroundPipelineTest, SegmentRetriesReachTheOutcomeAndItsNotices) {
    // The second segment comes back empty once before its text.
    h.server.script({ScriptedReply::json(segment_reply_json("First part of the dictation.")),
                     ScriptedReply::json(segment_reply_json("")),
                     ScriptedReply::json(segment_reply_json("Second part follows here.")),
                     ScriptedReply::json(segment_reply_json("Third part comes next.")),
                     ScriptedReply::json(segment_reply_json("And the last words."))});
    // There is no wait for uploads here, so the run itself has to wait until the queued segments
    // are done.
    const std::string session = begin();
    record(session);

    auto result = run_audio_pipeline(request(session), h.context, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->history_flag, 1);
    EXPECT_EQ(result->text,
              "First part of the dictation. Second part follows here. Third part comes next. And the last words.");
    // Four segments take five replies: the empty one costs the second segment a retry, and that
    // single retry is carried into the outcome of the whole run.
    EXPECT_EQ(result->retries, 1u);
    EXPECT_EQ(result->outcome_notice.value_or(""), "Transcription succeeded after 1 retry(s).");
}

TEST_F(BackgroundPipelineTest, AnEmptySessionCountsEverySegmentsAttemptsInItsNotice) {
    retry_count = 1;  // two attempts per segment on the model, then one on the fallback model
    fallback_retry_count = 0;
    // One scripted reply serves all the uploads: 4 segments with 2 attempts on the model and 1 on
    // the fallback make 12.
    h.server.script(ScriptedReply::json(segment_reply_json("")));
    const std::string session = begin();
    record(session);

    auto result = run_audio_pipeline(request(session), h.context, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->history_flag, 1);
    // Silence in all segments is a success with empty text. It does not count as a failed segment,
    // so the whole recording is not uploaded.
    EXPECT_EQ(result->text, "");
    // Four segments, each with one retry and one fallback attempt, summed.
    EXPECT_EQ(result->retries, 4u);
    EXPECT_EQ(result->fallback_attempt, 4u);
    // The notice's 9 equals the summed 4 retries and 4 fallback attempts plus 1.
    EXPECT_NE(result->empty_notice.value_or("").find("despite 9 attempt(s)"), std::string::npos)
        << result->empty_notice.value_or("");
}

}  // namespace
}  // namespace qvx::testing
