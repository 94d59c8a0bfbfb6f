// The capture worker on the scripted sound server: the take, pause, device loss
// with re-opens, the start time-out and how open failures are reported.
#include <gtest/gtest.h>

#include <future>

#include "capture_fake_support.hpp"
#include "infrastructure/audio/capture_worker.hpp"

namespace qvx::infrastructure::audio {
namespace {

// Runs recordings through start, pause, resume and stop against a fake sound server, and checks
// both the finished take and what reached the sink. A test typically adds a microphone, starts a
// recording under an id, pushes float buffers or reports errors, and stops it by the same id. The
// ramps make samples recognisable: i / 32768 goes in and the 16-bit value i comes out, so a lost,
// repeated or swapped sample shows up in the comparison. The sink's record is shared with the
// running recording, so its sample lists are read under its mutex.
std::vector<float> worker_test_ramp(int first, int count) {
    std::vector<float> out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<float>(first + i) / 32768.0f);
    return out;
}

// Gives the 16-bit values expected for worker_test_ramp with the same arguments. first + count - 1
// must stay within 32767, or the cast wraps; the largest value used here is 10000 + 799 = 10799.
std::vector<std::int16_t> worker_test_ramp16(int first, int count) {
    std::vector<std::int16_t> out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<std::int16_t>(first + i));
    return out;
}

TEST(CaptureWorker, StopBeforeAnyBufferGivesAnEmptyTake) {
    FakeCapture f;
    f.audio->add_device(fake_mic("mic", "Mic"));
    f.audio->set_default("mic");
    auto record = std::make_shared<SinkRecord>();
    ASSERT_TRUE(start_capture(f.service, f.request("r1", record)));
    EXPECT_EQ(f.service->active_recordings(), 1u);
    auto take = stop_capture(*f.service, "r1");
    ASSERT_TRUE(take);
    EXPECT_EQ(take->duration_ms, 0u);
    EXPECT_TRUE(take->silent);
    EXPECT_FALSE(take->had_activity);
    // 44 bytes are the WAV header alone, so a take without audio still comes with a header.
    EXPECT_EQ(take->wav.size(), 44u);
    EXPECT_EQ(f.service->active_recordings(), 0u);
}

TEST(CaptureWorker, PauseDropsTheAudioUntilResume) {
    FakeCapture f;
    f.audio->add_device(fake_mic("mic", "Mic"));
    f.audio->set_default("mic");
    auto record = std::make_shared<SinkRecord>();
    ASSERT_TRUE(start_capture(f.service, f.request("r1", record)));
    f.audio->push(worker_test_ramp(1, 800));
    ASSERT_TRUE(pause_capture(*f.service, "r1"));
    f.audio->push(worker_test_ramp(5000, 800));
    ASSERT_TRUE(resume_capture(*f.service, "r1"));
    ASSERT_TRUE(resume_capture(*f.service, "r1"));  // a second resume marks nothing
    f.audio->push(worker_test_ramp(10000, 800));
    auto take = stop_capture(*f.service, "r1");
    ASSERT_TRUE(take);
    // Two of the three pushes count: 1600 samples at 16 kHz are 100 ms.
    EXPECT_EQ(take->duration_ms, 100u);
    std::vector<std::int16_t> expected = worker_test_ramp16(1, 800);
    auto after = worker_test_ramp16(10000, 800);
    expected.insert(expected.end(), after.begin(), after.end());
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->samples, expected);
    // One flag per delivered block: the paused block delivers none, and the first block after the
    // resume is marked as not joining the one before.
    EXPECT_EQ(record->discontinuities, (std::vector<bool>{false, true}));
    EXPECT_EQ(take->wav.size(), 44u + 1600u * 2);
}

TEST(CaptureWorker, LostDeviceIsReopenedAndTheTakeContinues) {
    FakeCapture f;
    f.audio->add_device(fake_mic("mic", "Mic"));
    f.audio->set_default("mic");
    auto record = std::make_shared<SinkRecord>();
    ASSERT_TRUE(start_capture(f.service, f.request("r1", record)));
    f.audio->push(worker_test_ramp(1, 800));
    // The device comes back at another rate and channel count; the take stays at 16 kHz.
    f.audio->remove_device("mic");
    f.audio->add_device(fake_mic("mic", "Mic", 48000, platform::SampleFormat::I16, 2));
    // The replacement device is in place before the error is reported, so a re-open has something
    // to find.
    f.audio->report_error({platform::AudioErrorKind::device_not_available, std::nullopt});
    // The first stream played once; the re-opened one is the second play.
    ASSERT_TRUE(FakeCapture::eventually([&] { return f.audio->plays() == 2 && f.audio->playing_streams() == 1; }));
    f.audio->push(std::vector<float>(9600, 0.25f));  // 100 ms of stereo at 48 kHz
    auto take = stop_capture(*f.service, "r1");
    ASSERT_TRUE(take);
    std::lock_guard lock(record->mutex);
    // The 4800 stereo frames are worth 1600 samples at 16 kHz. A lower bound is enough here,
    // because the duration below is worked out from the count that really arrived.
    ASSERT_GE(record->samples.size(), 800u + 1600u);
    // The audio from before the loss must still stand at the start, sample for sample.
    EXPECT_EQ(std::vector<std::int16_t>(record->samples.begin(), record->samples.begin() + 800), worker_test_ramp16(1, 800));
    EXPECT_EQ(record->discontinuities.at(1), true);
    EXPECT_EQ(take->duration_ms, record->samples.size() * 1000 / 16000);
    EXPECT_EQ(record->limits.load(), 0);
}

TEST(CaptureWorker, TenFailedReopensEndTheRecordingWithWhatItHas) {
    FakeCapture f;
    f.audio->add_device(fake_mic("mic", "Mic"));
    f.audio->set_default("mic");
    auto record = std::make_shared<SinkRecord>();
    ASSERT_TRUE(start_capture(f.service, f.request("r1", record)));
    f.audio->push(worker_test_ramp(1, 1600));
    f.audio->remove_device("mic");
    // With the default cleared as well, a re-open has no other microphone to turn to.
    f.audio->set_default(std::nullopt);
    // Counted after the start, so that the recording's own build isn't taken for a re-open.
    const int builds_before = f.audio->builds();
    f.audio->report_error({platform::AudioErrorKind::stream_invalidated, std::nullopt});
    // Giving up shows as one count in limits. Waiting for it makes sure the attempts are over
    // before the device returns below.
    ASSERT_TRUE(FakeCapture::eventually([&] { return record->limits.load() == 1; }));
    f.audio->add_device(fake_mic("mic", "Mic"));  // too late: no eleventh attempt
    f.audio->set_default("mic");
    // The ended recording can still be stopped by its id and hands over the 1600 samples it had:
    // 100 ms, or 3200 bytes after the header.
    auto take = stop_capture(*f.service, "r1");
    ASSERT_TRUE(take);
    EXPECT_EQ(take->duration_ms, 100u);
    EXPECT_EQ(take->wav.size(), 44u + 3200u);
    EXPECT_FALSE(take->silent);
    EXPECT_EQ(record->limits.load(), 1);
    EXPECT_EQ(record->lost.load(), 1);  // the user is told the device was lost
    EXPECT_EQ(f.audio->builds(), builds_before);  // no device: nothing was built
}

TEST(CaptureWorker, NonFatalNoticeChangesNothing) {
    FakeCapture f;
    f.audio->add_device(fake_mic("mic", "Mic"));
    f.audio->set_default("mic");
    auto record = std::make_shared<SinkRecord>();
    ASSERT_TRUE(start_capture(f.service, f.request("r1", record)));
    f.audio->push(worker_test_ramp(1, 160));
    f.audio->report_error({platform::AudioErrorKind::xrun, std::nullopt});
    f.audio->push(worker_test_ramp(161, 160));
    auto take = stop_capture(*f.service, "r1");
    ASSERT_TRUE(take);
    // 320 samples at 16 kHz are 20 ms, so both pushes were kept.
    EXPECT_EQ(take->duration_ms, 20u);
    EXPECT_EQ(f.audio->plays(), 1);  // no re-open
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->samples, worker_test_ramp16(1, 320));
}

TEST(CaptureWorker, StartTimeOut) {
    // Held by a shared pointer that is copied into the release callback, so the counter stays
    // alive whichever of the test and the late worker ends first.
    auto released = std::make_shared<std::atomic<int>>(0);
    // The device opens only once the test lets it, after the start has given up on it.
    std::promise<void> let_open;
    // A shared future can be copied along with the opener. If an assertion ends the test early,
    // destroying the promise also makes the future ready, so a waiting opener isn't left blocked.
    auto opening = let_open.get_future().share();
    auto opener = [opening](const std::optional<std::string>&, CaptureSender, StartPhaseLog&) -> OpenCaptureResult {
        opening.wait();
        auto input = std::make_unique<CaptureInput>();
        input->sample_rate = 16000;
        input->channels = 1;
        return input;
    };
    auto service = std::make_shared<CaptureService>(opener, [released](CaptureInputPtr) { ++*released; });
    // Can be this short because the opener has no chance to win: it waits for a promise that is
    // fulfilled after start_capture has returned.
    service->start_timeout = std::chrono::milliseconds(20);
    CaptureRequest request;
    request.recording_id = "slow";
    auto started = start_capture(service, std::move(request));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CaptureOpenError::unavailable("device did not start in time"));
    EXPECT_EQ(started.error().debug(), "Unavailable(\"device did not start in time\")");
    EXPECT_EQ(service->active_recordings(), 0u);
    // The late worker finds nobody waiting and lets the microphone go.
    let_open.set_value();
    // The release follows some time after the promise is set, so it is polled for.
    EXPECT_TRUE(FakeCapture::eventually([&] { return released->load() == 1; }));
}

TEST(CaptureWorker, OpenFailuresAreReportedByKind) {
    using platform::AudioErrorKind;
    struct Case {
        std::optional<platform::AudioError> build_error;
        platform::SampleFormat format;
        bool with_default;
        std::string debug;
    } cases[] = {
        {std::nullopt, platform::SampleFormat::F32, false, "NoDevice"},
        {platform::AudioError{AudioErrorKind::permission_denied, std::nullopt}, platform::SampleFormat::F32, true,
         "AccessDenied"},
        {platform::AudioError{AudioErrorKind::device_busy, std::string("held")}, platform::SampleFormat::F32, true,
         "Unavailable(\"held\")"},
        {platform::AudioError{AudioErrorKind::device_not_available, std::nullopt}, platform::SampleFormat::F32, true,
         "NoDevice"},
        {std::nullopt, platform::SampleFormat::I24, true, "Failed(\"unsupported sample format i24\")"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps a queued build failure or a default device from
        // reaching the next one.
        FakeCapture f;
        f.audio->add_device(fake_mic("mic", "Mic", 16000, c.format));
        // The first row leaves the default unset and queues no build error, so the missing default
        // alone must give NoDevice.
        if (c.with_default) f.audio->set_default("mic");
        if (c.build_error) f.audio->fail_next_builds(*c.build_error);
        auto record = std::make_shared<SinkRecord>();
        auto started = start_capture(f.service, f.request("r", record));
        ASSERT_FALSE(started) << c.debug;
        EXPECT_EQ(started.error().debug(), c.debug);
    }
}

TEST(CaptureWorker, ClaimSentToARunningWorkerIsDropped) {
    FakeCapture f;
    f.audio->add_device(fake_mic("mic", "Mic"));
    f.audio->set_default("mic");
    auto record = std::make_shared<SinkRecord>();
    ASSERT_TRUE(start_capture(f.service, f.request("r1", record)));
    CaptureSender tx;
    {
        // The lock covers just the copy of the sender and is let go before the worker is sent
        // anything.
        std::lock_guard lock(f.service->active_mutex);
        tx = f.service->active.at("r1").tx;
    }
    auto start = make_channel<CaptureStartReport>(1);
    tx.send(CaptureMsg{capture_msg::Claim{start.tx, f.request("r2", std::make_shared<SinkRecord>())}});
    // The test gives up its own sender, leaving the one inside the claim. Once the worker drops
    // the message the channel closes; with this sender still alive, recv_for would run into its 5
    // s limit instead of returning Closed.
    start.tx.reset();
    std::optional<CaptureStartReport> report;
    EXPECT_EQ(start.rx.recv_for(std::chrono::seconds(5), report), RecvStatus::Closed);
    // The dropped claim must not have disturbed the recording in progress.
    EXPECT_TRUE(stop_capture(*f.service, "r1"));
}

}  // namespace
}  // namespace qvx::infrastructure::audio
