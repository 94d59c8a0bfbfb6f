// Between two recordings the microphone always has a stream of ours: a released input is
// stopped only once the standby stream for the next recording is connected. A moment with
// none lets the sound server fall back to its longest latency, and the next recording then
// waits for that block (up to 2 s) before its first buffer.
#include <gtest/gtest.h>

#include <mutex>

#include "capture_fake_support.hpp"
#include "infrastructure/audio/capture_worker.hpp"

namespace qvx::infrastructure::audio::standby_handover {

// The scripted sound server, noting how many streams were open when each one was built.
class BuildWatchingInput final : public platform::FakeAudioInput {
public:
    platform::AudioResult<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
        const platform::AudioDevice& device, const platform::StreamConfig& config, platform::InputDataCallback on_data,
        platform::InputErrorCallback on_error) override {
        {
            std::lock_guard lock(mutex_);
            open_at_build_.push_back(live_streams());
        }
        return FakeAudioInput::build_input_stream(device, config, std::move(on_data), std::move(on_error));
    }
    std::vector<int> open_at_build() {
        std::lock_guard lock(mutex_);
        return open_at_build_;
    }

private:
    std::mutex mutex_;
    std::vector<int> open_at_build_;
};

TEST(StandbyHandover, TheReleasedInputStaysOpenUntilTheStandbyStreamIsBuilt) {
    auto audio = std::make_shared<BuildWatchingInput>();
    audio->add_device(fake_mic("a", "A"));
    audio->set_default("a");
    AudioInputContextPtr context = make_audio_input_context(audio);
    context->standby_start_wait = std::chrono::milliseconds(20);
    CaptureServicePtr service = make_capture_service(context);
    auto standby_settled = [&] {
        return FakeCapture::eventually([&] { return context->standby_done.load() == context->standby_runs.load(); });
    };

    for (const char* id : {"r1", "r2", "r3"}) {
        CaptureRequest request;
        request.recording_id = id;
        request.start_instant = std::chrono::steady_clock::now();
        request.sink = std::make_unique<KeepingSink>(std::make_shared<SinkRecord>());
        ASSERT_TRUE(start_capture(service, std::move(request)));
        audio->push(std::vector<float>(160, 0.5f));
        ASSERT_TRUE(stop_capture(*service, id));
        ASSERT_TRUE(standby_settled());
        // The released stream is gone; the standby's stays, built while the recording's was open.
        EXPECT_EQ(audio->live_streams(), 1) << id;
    }
    // r1 opened fresh; each release built the next standby beside the open stream (r2 and
    // r3 took the standby over, so they built nothing).
    EXPECT_EQ(audio->open_at_build(), (std::vector<int>{0, 1, 1, 1}));
}

}  // namespace qvx::infrastructure::audio::standby_handover
