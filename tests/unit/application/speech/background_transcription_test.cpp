/*
 * Tests the background session that cuts a dictation into segments during the recording, has a
 * worker transcribe them, and joins the replies after the stop. A session test fills a slot
 * through begin, feeds it 100 ms blocks, and may then call finish with the WAV of the whole
 * recording; finish answers with the joined text, a fallback and its reason, or a cancellation.
 * The scripted transcriber is shared by the test and the worker, so its failure and budget
 * settings go in before begin. The eligibility, remaining-budget and joining rules are called
 * directly, without a session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/speech/background_transcription.hpp"
#include "infrastructure/audio/wav.hpp"
#include "support/speech_signal.hpp"
#include "support/log_capture.hpp"

namespace qvx::application::speech {
namespace {

using test_signal::render_signal;
using test_signal::speech_with_pauses;

constexpr std::uint32_t kSessionTestRate = 16000;

// Transcribes each segment WAV as "part<N>" (N counts the requests); can fail on one
// request, and spends the daily budget as a real provider call would.
class ScriptedSegmentTranscriber : public SegmentTranscriber {
public:
    std::string request_id() const override { return "dictation"; }
    tl::expected<void, ActionError> prepare() override {
        if (fail_prepare) return tl::unexpected(action_orchestrator::action_error("no key", domain::ActionErrorKind::MissingConfig));
        return {};
    }
    // Runs on the session's worker while the test thread may poll requests(), so the lock covers
    // the whole body. The upload is recorded before the scripted failure is tested, which makes a
    // failed request count too: fail_at = 3 leaves requests() at 4.
    tl::expected<SegmentTranscript, ActionError> transcribe(const std::string& wav) override {
        std::lock_guard lock(mutex);
        const std::size_t n = wav_sizes.size();
        wav_sizes.push_back(wav.size());
        // Bytes 24 and 25 of a WAV header are the low half of the little-endian sample rate. For
        // 16000 they are 0x80 and 0x3E, and 128 + 62 * 256 = 16000. The upper two bytes are not
        // read, so the result holds only for rates up to 65535.
        rates.push_back(static_cast<std::uint32_t>(static_cast<unsigned char>(wav[24])) |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(wav[25])) << 8);
        // Charged before the failure check, so a request that fails still costs budget.
        if (budget) *budget -= spent_per_call;
        if (fail_at && *fail_at == n)
            return tl::unexpected(action_orchestrator::action_error("server error", domain::ActionErrorKind::ProviderError));
        return SegmentTranscript{"part" + std::to_string(n), 0, 0, false, std::nullopt};
    }
    // With no budget set this returns nullopt, and the session then sends segments without a
    // limit.
    std::optional<std::int64_t> remaining_calls() override {
        std::lock_guard lock(mutex);
        return budget;
    }
    std::size_t requests() {
        std::lock_guard lock(mutex);
        return wav_sizes.size();
    }

    std::mutex mutex;
    std::vector<std::size_t> wav_sizes;
    std::vector<std::uint32_t> rates;
    // Zero-based number of the request to fail, not a count of failures: 3 fails the fourth
    // upload.
    std::optional<std::size_t> fail_at;
    std::optional<std::int64_t> budget;
    std::int64_t spent_per_call = 1;
    bool fail_prepare = false;
};

// Begin and finish both describe their profile through this helper, so passing another model name
// at finish is enough to make the two disagree.
SttTarget session_test_target(const std::string& model) {
    SttTarget target;
    target.action_id = "dictation";
    target.model_id = model;
    target.sample_rate = kSessionTestRate;
    target.input_language = "en";
    return target;
}

// Baseline that the eligibility check accepts. Tests take a fresh copy and change only the fields
// they are about, so a refusal can be traced to that change.
BackgroundBeginFacts eligible_facts() {
    BackgroundBeginFacts facts;
    facts.setting_on = true;
    facts.sample_rate = kSessionTestRate;
    facts.request_id = "dictation";
    facts.profile = session_test_target("conn-1");
    return facts;
}

// Feeds the audio in 100 ms blocks as the recording sink does, until the sink would stop;
// `skip_chunk` leaves one block out.
void feed_session(BackgroundSlot& slot, const std::string& id, const std::vector<std::int16_t>& audio,
                  std::uint64_t skip_chunk = UINT64_MAX) {
    std::uint64_t seq = 0;
    for (std::size_t at = 0; at < audio.size(); at += 1600, ++seq) {
        // Only the number jumps: with skip_chunk = 20 the blocks are numbered 19, 21, 22 while
        // their samples stay contiguous. The session can notice the gap only through the sequence
        // number. The default UINT64_MAX is never reached, so nothing is skipped.
        if (seq == skip_chunk) ++seq;
        // The last block may be shorter than 1600 samples; without the minimum the span would run
        // past the end of the audio.
        const std::size_t n = std::min<std::size_t>(1600, audio.size() - at);
        if (!feed_background_segmenter(slot, id, seq, std::span<const std::int16_t>(audio.data() + at, n), false)) return;
    }
}

// Leaves one cut unreleased at the stop. A cut segment is held back until 8 s more have arrived,
// so the cuts at 16, 32 and 48 s are released at 24, 40 and 56 s, while the one at 64 s would need
// 72 s. The 6 s tail then joins it, which gives four segments: three of 16 s and a last one of 22
// s.
std::vector<std::int16_t> seventy_second_dictation() {
    std::vector<double> pauses;
    for (double c = 16.0; c < 70.0; c += 16.0) pauses.push_back(c);  // 16, 32, 48, 64
    return render_signal(speech_with_pauses(70.0, pauses, 0.8));
}

BackgroundFinishRequest finish_request(const std::string& id, const std::string& wav,
                                       const std::string& model = "conn-1") {
    BackgroundFinishRequest request;
    request.session_id = id;
    request.wav = wav;
    request.profile = session_test_target(model);
    // A short tick keeps the waiting inside finish quick enough for a unit test.
    request.wait_tick = std::chrono::milliseconds(5);
    return request;
}

TEST(BackgroundTranscription, EligibilityRulesInOrder) {
    struct Row {
        std::string name;
        std::function<void(BackgroundBeginFacts&)> change;
        std::optional<std::string_view> reason;
    };
    // A nullopt reason means eligible. The second row breaks two rules at once and expects the
    // setting's reason, which pins the order of the checks. The last two rows fix the edge of the
    // reserve: 24 remaining calls are refused, 25 are enough.
    const std::vector<Row> rows = {
        {"eligible", [](auto&) {}, std::nullopt},
        {"setting off wins over everything", [](auto& f) { f.setting_on = false; f.language = "EN"; }, "setting_off"},
        {"audio generation", [](auto& f) { f.audio_generation_action = true; }, "audio_generation_action"},
        {"audio chat that answers", [](auto& f) { f.audio_chat = true; f.audio_chat_plain_transcription = false; },
         "non_transcribe_audio_chat"},
        {"audio chat that translates", [](auto& f) { f.audio_chat = true; f.output_language = "de"; }, "audio_chat_translation"},
        {"a dedicated endpoint may translate", [](auto& f) { f.output_language = "de"; }, std::nullopt},
        {"44.1 kHz", [](auto& f) { f.sample_rate = 44100; }, "unsupported_sample_rate"},
        {"48 kHz", [](auto& f) { f.sample_rate = 48000; }, std::nullopt},
        {"upper-case language", [](auto& f) { f.language = "EN"; }, "invalid_language"},
        {"four letters", [](auto& f) { f.language = "engl"; }, "invalid_language"},
        {"bad output language", [](auto& f) { f.output_language = "d1"; }, "invalid_language"},
        {"de and deu", [](auto& f) { f.language = "de"; f.output_language = "deu"; }, std::nullopt},
        {"24 calls left", [](auto& f) { f.remaining_calls = 24; }, "api_reserve"},
        {"25 calls left", [](auto& f) { f.remaining_calls = 25; }, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackgroundBeginFacts facts = eligible_facts();
        row.change(facts);
        EXPECT_EQ(background_ineligible_reason(facts), row.reason);
    }
}

TEST(BackgroundTranscription, AnIneligibleRecordingHasNoSessionAndSaysWhy) {
    testing::LogCapture log;
    auto slot = make_background_slot();
    bool built = false;
    // The flag records whether begin got as far as the factory. A refused recording must not build
    // a transcriber, so both begins below have to leave it false.
    const auto factory = [&]() -> std::shared_ptr<SegmentTranscriber> {
        built = true;
        return std::make_shared<ScriptedSegmentTranscriber>();
    };
    BackgroundBeginFacts off = eligible_facts();
    off.setting_on = false;
    EXPECT_FALSE(begin_background_session(*slot, off, factory));
    BackgroundBeginFacts upper = eligible_facts();
    upper.language = "EN";
    EXPECT_FALSE(begin_background_session(*slot, upper, factory));
    EXPECT_FALSE(built);
    // The outer dereference opens the result of taking the lock; has_value() then asks whether a
    // session is stored in the slot.
    EXPECT_FALSE((*slot->lock())->has_value());
    EXPECT_TRUE(log.contains("[bg_stt] begin ineligible reason=setting_off"));
    EXPECT_TRUE(log.contains("[bg_stt] begin ineligible reason=invalid_language"));
}

TEST(BackgroundTranscription, ANewSessionReplacesTheOldOne) {
    testing::LogCapture log;
    auto slot = make_background_slot();
    // Makes a new transcriber on each call, so the two sessions share none.
    const auto factory = [] { return std::make_shared<ScriptedSegmentTranscriber>(); };
    auto first = begin_background_session(*slot, eligible_facts(), factory);
    auto second = begin_background_session(*slot, eligible_facts(), factory);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ((*slot->lock())->value().session_id, *second);
    const std::string text = log.text();
    // Positions in the captured log prove the order: the old session is cancelled before the new
    // one is announced. Finding both lines would not show that by itself.
    const auto cancel_at = text.find("[bg_stt] cancel session=" + *first + " reason=replaced");
    const auto begin_at = text.find("[bg_stt] begin session=" + *second + " sample_rate=16000 action=dictation");
    // npos is the largest size_t, so a missing begin line would pass the comparison below. Both
    // positions are therefore checked first.
    ASSERT_NE(cancel_at, std::string::npos);
    ASSERT_NE(begin_at, std::string::npos);
    EXPECT_LT(cancel_at, begin_at);
    // The old session's sink stops feeding; the new one's goes on.
    std::vector<std::int16_t> block(1600, 0);
    // Both calls send block number 0 with the same samples, so the session id alone decides the
    // answer.
    EXPECT_FALSE(feed_background_segmenter(*slot, *first, 0, block, false));
    EXPECT_TRUE(feed_background_segmenter(*slot, *second, 0, block, false));
    // The second session is never finished, so the test ends it here.
    cancel_background_transcription(*slot, *second, CancelReason::user);
}

TEST(BackgroundTranscription, SegmentsAreTranscribedWhileRecordingAndJoinedInOrder) {
    auto slot = make_background_slot();
    auto transcriber = std::make_shared<ScriptedSegmentTranscriber>();
    // The factory returns the transcriber the test already holds, which lets the test look at the
    // uploads afterwards.
    auto id = begin_background_session(*slot, eligible_facts(), [&] { return transcriber; });
    ASSERT_TRUE(id);
    const auto audio = seventy_second_dictation();
    // Unlike feed_session, the test passes no block numbers here; the sink is given the samples
    // alone and has to feed the slot by itself.
    BackgroundFeed sink{*id, slot};
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        sink.on_samples(std::span<const std::int16_t>(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)), false);
    EXPECT_TRUE(sink.feeding);
    // Before the stop: cuts at 16, 32, 48 and 64 s; the last one is still held back.
    for (int i = 0; i < 12000 && transcriber->requests() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(transcriber->requests(), 3u);

    const auto wav = infrastructure::audio::encode_wav_pcm16_mono(audio, kSessionTestRate);
    // Finish releases the held-back segment together with the tail and waits for its reply, hence
    // a fourth part that had not been requested before the stop.
    BackgroundFinish done = finish_background_transcription(*slot, finish_request(*id, wav));
    ASSERT_EQ(done.kind, BackgroundFinish::Kind::ready);
    EXPECT_EQ(done.transcript.text, "part0 part1 part2 part3");
    EXPECT_EQ(done.transcript.segments, 4u);
    // Every sample went out once: the four uploads hold the whole recording.
    std::size_t audio_bytes = 0;
    // Each WAV has a 44-byte header followed by 16-bit mono audio, two bytes a sample. At 16000
    // Hz, 70 s are 1120000 samples, so the four uploads must add up to 2240000 bytes. A stretch
    // lost or doubled at a cut would change the sum.
    for (std::size_t size : transcriber->wav_sizes) audio_bytes += size - 44;
    EXPECT_EQ(audio_bytes, audio.size() * 2);
    EXPECT_EQ(transcriber->rates, std::vector<std::uint32_t>(4, kSessionTestRate));
    EXPECT_FALSE((*slot->lock())->has_value());
    // Once the session is gone the sink stops feeding for good.
    sink.on_samples(std::vector<std::int16_t>(1600, 0), false);
    EXPECT_FALSE(sink.feeding);
}

TEST(BackgroundTranscription, AFailedSegmentStopsTheWorkerAndTheWholeRecordingIsTranscribed) {
    testing::LogCapture log;
    auto slot = make_background_slot();
    auto transcriber = std::make_shared<ScriptedSegmentTranscriber>();
    // Set before begin, because from then on the worker may read it and the test takes no lock to
    // write it.
    transcriber->fail_at = 3;
    auto id = begin_background_session(*slot, eligible_facts(), [&] { return transcriber; });
    ASSERT_TRUE(id);
    std::vector<double> pauses;
    // Pauses at 16, 32, 48, 64, 80 and 96 s leave further segments after the failing one, so a
    // worker that carried on would show up as a fifth request.
    for (double c = 16.0; c < 110.0; c += 16.0) pauses.push_back(c);
    const auto audio = render_signal(speech_with_pauses(110.0, pauses, 0.8));
    feed_session(*slot, *id, audio);
    // The failed session stays in the slot with its status until finish takes it out, so the
    // status has to be read before finish is called.
    for (int i = 0; i < 12000 && !(*slot->lock())->value().stop_status(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ((*slot->lock())->value().stop_status(), SessionStatus::segment_failed);

    const auto wav = infrastructure::audio::encode_wav_pcm16_mono(audio, kSessionTestRate);
    BackgroundFinish done = finish_background_transcription(*slot, finish_request(*id, wav));
    EXPECT_EQ(done.kind, BackgroundFinish::Kind::fallback);
    EXPECT_EQ(done.reason, SessionStatus::segment_failed);
    EXPECT_EQ(transcriber->requests(), 4u);  // segments 0..3; 4 and later never sent
    EXPECT_TRUE(log.contains("[bg_stt] segment failed session=" + *id + " index=3 category=ProviderError"));
    EXPECT_TRUE(log.contains("[bg_stt] fallback session=" + *id + " reason=segment_failed"));
    EXPECT_FALSE((*slot->lock())->has_value());
}

TEST(BackgroundTranscription, TheBudgetIsReadBeforeEverySegment) {
    // 30 calls left, and the user's own runs spend two more for every segment: the
    // reserve of 25 is reached during the dictation, not only checked at its start.
    auto slot = make_background_slot();
    auto transcriber = std::make_shared<ScriptedSegmentTranscriber>();
    transcriber->budget = 30;
    // One call for the segment itself plus the two of the user's own runs.
    transcriber->spent_per_call = 3;
    BackgroundBeginFacts facts = eligible_facts();
    // Enough to pass the check at begin, so the refusal has to come from a later read of the
    // budget.
    facts.remaining_calls = 30;
    auto id = begin_background_session(*slot, facts, [&] { return transcriber; });
    ASSERT_TRUE(id);
    const auto audio = seventy_second_dictation();
    feed_session(*slot, *id, audio);
    const auto wav = infrastructure::audio::encode_wav_pcm16_mono(audio, kSessionTestRate);
    // No polling is needed before this call: finish waits until the outstanding segments are
    // answered or the worker has stopped.
    BackgroundFinish done = finish_background_transcription(*slot, finish_request(*id, wav));
    EXPECT_EQ(done.kind, BackgroundFinish::Kind::fallback);
    EXPECT_EQ(done.reason, SessionStatus::api_reserve);
    EXPECT_EQ(transcriber->requests(), 2u);  // 30 → 27 → 24: the third segment is not sent
}

TEST(BackgroundTranscription, FallsBackWhenTheSessionCannotGiveTheWholeText) {
    const auto audio = seventy_second_dictation();
    const auto wav = infrastructure::audio::encode_wav_pcm16_mono(audio, kSessionTestRate);
    struct Row {
        std::string name;
        SessionStatus reason;
    };
    // Each row spoils one condition and expects the reason that belongs to it. Begin must succeed
    // in all of them, so the trouble always shows up after the session exists.
    for (const Row& row : std::vector<Row>{{"another connection", SessionStatus::fingerprint_mismatch},
                                           {"a missed block", SessionStatus::push_gap},
                                           {"too short for a segment", SessionStatus::no_segments_dispatched},
                                           {"no such session", SessionStatus::no_session},
                                           {"no preparation", SessionStatus::prepare_failed}}) {
        SCOPED_TRACE(row.name);
        auto slot = make_background_slot();
        auto transcriber = std::make_shared<ScriptedSegmentTranscriber>();
        // Begin still returns an id in this row; the failed preparation appears only later, as the
        // session's stop status.
        transcriber->fail_prepare = row.reason == SessionStatus::prepare_failed;
        auto id = begin_background_session(*slot, eligible_facts(), [&] { return transcriber; });
        ASSERT_TRUE(id);
        // Block 20 would start at 2 s, long before the first cut. The 20 s recording is cut at 18
        // s but has only 2 s of audio after that, so its segment is still held back and nothing
        // has been sent. The other rows feed the full 70 s.
        if (row.reason == SessionStatus::push_gap)
            feed_session(*slot, *id, audio, 20);
        else if (row.reason == SessionStatus::no_segments_dispatched)
            feed_session(*slot, *id, render_signal(speech_with_pauses(20.0, {18.0}, 0.8)));
        else
            feed_session(*slot, *id, audio);
        // Waiting for the status here keeps finish from being called before the failed preparation
        // has been recorded.
        if (row.reason == SessionStatus::prepare_failed)
            for (int i = 0; i < 12000 && !(*slot->lock())->value().stop_status(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The session was begun with "conn-1", so "conn-2" gives a profile mismatch. The id
        // "other" names no session, although a real one is in the slot.
        auto request = finish_request(row.reason == SessionStatus::no_session ? "other" : *id, wav,
                                      row.reason == SessionStatus::fingerprint_mismatch ? "conn-2" : "conn-1");
        BackgroundFinish done = finish_background_transcription(*slot, request);
        EXPECT_EQ(done.kind, BackgroundFinish::Kind::fallback);
        // Comparing names instead of enum values makes a failed row print readable reasons.
        EXPECT_EQ(session_status_name(done.reason), session_status_name(row.reason));
        // The "other" row never finishes the session it began, so the cleanup cancels by the real
        // id.
        cancel_background_transcription(*slot, *id, CancelReason::disposed);
    }
}

TEST(BackgroundTranscription, SilentSegmentsAreNotSent) {
    auto slot = make_background_slot();
    auto transcriber = std::make_shared<ScriptedSegmentTranscriber>();
    auto id = begin_background_session(*slot, eligible_facts(), [&] { return transcriber; });
    ASSERT_TRUE(id);
    // 40 s of faint room noise before the user starts speaking.
    auto audio = render_signal({{40.0, 0.0}});
    // Speech makes up the last 30 s of a 70 s recording, so there is both something to skip and
    // something to send.
    auto speech = render_signal(speech_with_pauses(30.0, {16.0}, 0.8));
    audio.insert(audio.end(), speech.begin(), speech.end());
    feed_session(*slot, *id, audio);
    const auto wav = infrastructure::audio::encode_wav_pcm16_mono(audio, kSessionTestRate);
    BackgroundFinish done = finish_background_transcription(*slot, finish_request(*id, wav));
    ASSERT_EQ(done.kind, BackgroundFinish::Kind::ready);
    // Only a lower bound, since the number of silent segments depends on where the segmenter cuts
    // the noise.
    EXPECT_GE(done.transcript.skipped_silent, 1u);
    // Skipped segments still count in segments, so the difference is what must have been uploaded.
    EXPECT_EQ(transcriber->requests(), done.transcript.segments - done.transcript.skipped_silent);
}

TEST(BackgroundTranscription, ACancelWhileWaitingEndsTheRun) {
    testing::LogCapture log;
    auto slot = make_background_slot();
    // A transcriber that only answers once released: the finishing step is still waiting.
    struct SlowTranscriber : ScriptedSegmentTranscriber {
        // Atomic because the test thread sets it while the worker is spinning on it.
        std::atomic<bool> release{false};
        tl::expected<SegmentTranscript, ActionError> transcribe(const std::string& wav) override {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The base class takes its mutex only after the wait, so a call that is still blocked
            // holds no lock and is not yet counted by requests().
            return ScriptedSegmentTranscriber::transcribe(wav);
        }
    };
    auto transcriber = std::make_shared<SlowTranscriber>();
    auto id = begin_background_session(*slot, eligible_facts(), [&] { return transcriber; });
    ASSERT_TRUE(id);
    const auto audio = seventy_second_dictation();
    feed_session(*slot, *id, audio);
    const auto wav = infrastructure::audio::encode_wav_pcm16_mono(audio, kSessionTestRate);
    auto request = finish_request(*id, wav);
    int polls = 0;
    // False for the first three polls and true from the fourth, so the cancellation arrives while
    // finish is already waiting.
    request.is_cancelled = [&] { return ++polls > 3; };
    BackgroundFinish done = finish_background_transcription(*slot, request);
    // Comes after finish has returned, which shows that finish does not wait for the blocked call.
    // Without it the worker would spin forever.
    transcriber->release = true;
    EXPECT_EQ(done.kind, BackgroundFinish::Kind::cancelled);
    EXPECT_TRUE(log.contains("[bg_stt] cancel session=" + *id + " reason=user"));
    // Gives the released worker, which checks every 2 ms, time to send another segment if it were
    // still going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(transcriber->requests(), 1u);  // the call under way finishes; nothing more is sent
}

TEST(BackgroundTranscription, RemainingCallsAreTheDailyLimitMinusTodaysCount) {
    Guarded<config::SettingsSchema> settings("Settings lock poisoned: ");
    (*settings.lock())->safety.daily_api_call_limit = 500;
    // Taken from the shared default clock, so that the rows marked today carry the date the
    // counter is compared with.
    const std::string today = infrastructure::catalogs::local_date_of(*shared_default_clock());
    struct Row {
        std::string day;
        std::uint32_t count;
        std::int64_t remaining;
    };
    // With a limit of 500, 480 calls today leave 20. The same count stored under an old date is
    // ignored, which leaves 500. A count of 600 gives 0, not -100.
    for (const Row& row : std::vector<Row>{{today, 480, 20}, {"2001-01-01", 480, 500}, {today, 600, 0}, {"", 0, 500}}) {
        infrastructure::catalogs::ApiCallCounter counter;
        counter.day = row.day;
        counter.count = row.count;
        auto slot = infrastructure::catalogs::make_api_call_counter_slot(counter);
        EXPECT_EQ(remaining_daily_calls(settings, *slot), row.remaining) << row.day << " " << row.count;
    }
    auto poisoned = infrastructure::catalogs::make_api_call_counter_slot({});
    poisoned->poison();
    // A counter that cannot be read reports no calls left instead of the full limit. Zero is below
    // the reserve of 25, so background work stays off in that case.
    EXPECT_EQ(remaining_daily_calls(settings, *poisoned), 0);
}

TEST(BackgroundTranscription, JoinsSegmentTexts) {
    const auto text = [](std::string t) { return SegmentOutcome(SegmentTranscript{std::move(t), 0, 0, false, std::nullopt}); };
    struct Row {
        std::string name;
        // Keyed by segment index, so the join follows the recording and not the order of the
        // replies. A nullopt entry is a segment skipped as silent; an absent key is a segment
        // without a result.
        std::map<std::uint32_t, SegmentOutcome> results;
        std::string joined;
    };
    // The last two rows show the difference between nullopt and an absent key: silence at index 0
    // is passed over and "two" is kept, while the gap at index 1 ends the text at "one", so
    // "three" is not joined across missing speech.
    const std::vector<Row> rows = {
        {"latin with one space", {{0, text(" Hello there. ")}, {1, text("General Kenobi.")}}, "Hello there. General Kenobi."},
        {"han without a space", {{0, text("你好")}, {1, text("世界")}}, "你好世界"},
        {"latin then han", {{0, text("OK")}, {1, text("世界")}}, "OK世界"},
        {"a bare mode word is dropped", {{0, text("one")}, {1, text("Transcribe")}, {2, text("two")}}, "one two"},
        {"the no-speech marker is dropped", {{0, text("NOSPEECH.")}, {1, text("two")}}, "two"},
        {"silence is skipped", {{0, std::nullopt}, {1, text("two")}}, "two"},
        {"a missing segment ends the join", {{0, text("one")}, {2, text("three")}}, "one"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(join_segment_transcripts(row.results).text, row.joined);
    }
    auto silent = join_segment_transcripts({{0, std::nullopt}, {1, text("NOSPEECH")}});
    // True although no segment returned real text: one was silent and the other came back as the
    // marker, so both agree that nothing was said.
    EXPECT_TRUE(silent.no_speech);
    EXPECT_EQ(silent.skipped_silent, 1u);
    EXPECT_EQ(silent.dropped_no_speech, 1u);
    // Blank replies for segments with sound are the server returning no text: not "no speech".
    auto blank = join_segment_transcripts({{0, text("")}, {1, text("  ")}});
    EXPECT_EQ(blank.text, "");
    // Blank replies are counted here just like the marker, so this counter alone cannot tell a
    // silent recording from a server that returned nothing; no_speech makes that distinction.
    EXPECT_EQ(blank.dropped_no_speech, 2u);
    EXPECT_FALSE(blank.no_speech);
}

}  // namespace
}  // namespace qvx::application::speech
