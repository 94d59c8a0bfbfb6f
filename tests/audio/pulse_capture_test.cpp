// The capture engine against a real PulseAudio server started by the test: the
// microphone list, recordings of flite's speech read back by pocketsphinx, pause,
// the standby and the prearm.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/audio/capture_worker.hpp"
#include "infrastructure/audio/input_source.hpp"
#include "infrastructure/audio/prearm.hpp"
#include "infrastructure/audio/resample.hpp"
#include "infrastructure/audio/wav.hpp"
#include "platform/linux/audio_input_pulse.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"

namespace qvx::infrastructure::audio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhrase = "hello world this is a test";

class NullSink : public CaptureSink {
public:
    void on_level(float) override {}
    void on_samples(std::span<const std::int16_t>, bool) override {}
    void on_countdown(std::uint64_t) override {}
    void on_limit_reached() override {}
};

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        pulse = testing::PulseServer::start(&why);
        ASSERT_TRUE(pulse) << why;
        context = make_audio_input_context(platform::make_pulse_audio_input());
        service = make_capture_service(context);
    }
    void TearDown() override {
        if (context) {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (context->standby_done.load() != context->standby_runs.load() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            std::lock_guard lock(context->standby_mutex);
            context->standby.reset();
        }
        service.reset();
        context.reset();
        pulse.reset();
    }
    CaptureRequest request(std::string id, CaptureOptions options = {}) {
        CaptureRequest r;
        r.recording_id = std::move(id);
        r.start_instant = std::chrono::steady_clock::now();
        r.options = options;
        r.sink = std::make_unique<NullSink>();
        return r;
    }
    static void expect_speech(const FinishedTake& take, const std::string& expected) {
        ASSERT_GT(take.wav.size(), 44u);
        EXPECT_EQ(take.wav.substr(22, 2), std::string("\x01\x00", 2));          // mono
        EXPECT_EQ(take.wav.substr(24, 4), std::string("\x80\x3e\x00\x00", 4));  // 16000 Hz
        const std::string heard = testing::recognise_speech(take.wav);
        EXPECT_LE(testing::word_errors(heard, expected), 1u) << "heard: \"" << heard << "\"";
    }

    std::unique_ptr<testing::PulseServer> pulse;
    AudioInputContextPtr context;
    CaptureServicePtr service;
};

TEST_F(PulseCapture, ListsTheVirtualMicrophoneFirstAndNoMonitor) {
    ASSERT_TRUE(pulse->pactl({"load-module", "module-virtual-source", "source_name=vmic2", "master=vspk.monitor"}));
    auto list = list_input_devices(*context);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "pulse:vmic");
    EXPECT_TRUE(list[0].is_default);
    EXPECT_EQ(list[1].id, "pulse:vmic2");
    EXPECT_FALSE(list[1].is_default);
    for (const auto& m : list) EXPECT_EQ(m.id.find(".monitor"), std::string::npos) << m.id;
    // The default moves with the server's.
    ASSERT_TRUE(pulse->pactl({"set-default-source", "vmic2"}));
    list = list_input_devices(*context);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "pulse:vmic2");
    EXPECT_TRUE(list[0].is_default);
}

TEST_F(PulseCapture, RecordsSpeechFromTheDefaultMicrophone) {
    ASSERT_TRUE(start_capture(service, request("r1")));
    ASSERT_TRUE(pulse->say(kPhrase));
    std::this_thread::sleep_for(300ms);
    auto take = stop_capture(*service, "r1");
    ASSERT_TRUE(take);
    EXPECT_FALSE(take->silent);
    EXPECT_TRUE(take->had_activity);
    expect_speech(*take, kPhrase);
}

TEST_F(PulseCapture, RecordsTheNamedMicrophoneThroughTheChain) {
    // 48 kHz output with noise suppression and gain: the whole chain on real speech.
    CaptureOptions options;
    options.device_id = "pulse:vmic";
    options.sample_rate = 48000;
    options.noise_suppression = true;
    options.auto_gain_control = true;
    ASSERT_TRUE(start_capture(service, request("r1", options)));
    ASSERT_TRUE(pulse->say(kPhrase));
    std::this_thread::sleep_for(300ms);
    auto take = stop_capture(*service, "r1");
    ASSERT_TRUE(take);
    EXPECT_EQ(take->wav.substr(24, 4), std::string("\x80\xbb\x00\x00", 4));  // 48000 Hz
    // Read back at 16 kHz.
    std::vector<std::int16_t> pcm((take->wav.size() - 44) / 2);
    std::memcpy(pcm.data(), take->wav.data() + 44, pcm.size() * 2);
    auto down = resample_to_16k_mono(pcm, 48000);
    ASSERT_TRUE(down);
    FinishedTake at16k = *take;
    at16k.wav = encode_wav_pcm16_mono(std::span<const std::int16_t>(*down), 16000);
    expect_speech(at16k, kPhrase);
}

TEST_F(PulseCapture, PauseDropsTheAudioBetweenPauseAndResume) {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_capture(service, request("r1")));
    ASSERT_TRUE(pulse->say("hello world"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(pause_capture(*service, "r1"));
    const auto paused_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(pulse->say("this is a test"));
    std::this_thread::sleep_for(200ms);
    const auto paused_for = std::chrono::steady_clock::now() - paused_at;
    ASSERT_TRUE(resume_capture(*service, "r1"));
    ASSERT_TRUE(pulse->say("hello world"));
    std::this_thread::sleep_for(300ms);
    const auto wall = std::chrono::steady_clock::now() - began;
    auto take = stop_capture(*service, "r1");
    ASSERT_TRUE(take);
    const std::string heard = testing::recognise_speech(take->wav);
    EXPECT_EQ(heard.find("test"), std::string::npos) << heard;
    EXPECT_NE(heard.find("hello"), std::string::npos) << heard;
    // The take is the time recorded less the pause.
    const auto ms = [](auto d) { return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    EXPECT_LT(take->duration_ms, ms(wall) - ms(paused_for) + 200) << "paused " << ms(paused_for) << " ms of " << ms(wall);
}

TEST_F(PulseCapture, StandbyInputKeepsSpeechThatBeganJustAfterTheStart) {
    testing::LogCapture logs;
    ASSERT_TRUE(prepare_standby_input(*context, std::nullopt));
    auto speaking = pulse->say_async(kPhrase, 50ms);
    ASSERT_TRUE(start_capture(service, request("r1")));
    ASSERT_TRUE(speaking.get());
    std::this_thread::sleep_for(300ms);
    auto take = stop_capture(*service, "r1");
    ASSERT_TRUE(take);
    expect_speech(*take, kPhrase);
    // The recording went through the prepared input, not a fresh open.
    EXPECT_TRUE(logs.contains(" standby=")) << logs.text();
    EXPECT_FALSE(logs.contains("opening fresh")) << logs.text();
}

TEST_F(PulseCapture, ClaimedPrearmKeepsTheAudioFromTheHotkeyOn) {
    testing::LogCapture logs;
    const auto wav = pulse->synthesise(kPhrase);
    ASSERT_TRUE(wav);
    prearm_recording(service, "act-1", {});  // the hotkey
    auto speaking = std::async(std::launch::async, [&] { return pulse->play(*wav); });
    std::this_thread::sleep_for(1s);  // the front end's round trip, well within 3 s
    auto r = request("rec-1");
    r.action_id = "act-1";
    auto claimed = claim_prearmed_input(service, r);
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(*claimed) << claimed->error().debug();
    ASSERT_TRUE(speaking.get());
    std::this_thread::sleep_for(300ms);
    auto take = stop_capture(*service, "rec-1");
    ASSERT_TRUE(take);
    expect_speech(*take, kPhrase);
    EXPECT_TRUE(logs.contains("t0=hotkey")) << logs.text();
}

TEST_F(PulseCapture, UnclaimedPrearmClosesAfterThreeSeconds) {
    testing::LogCapture logs;
    const auto hotkey = std::chrono::steady_clock::now();
    prearm_recording(service, "act-1", {});
    const auto deadline = hotkey + 8s;
    while (!logs.contains("[recording] prearmed input not claimed, closed") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const auto closed_after = std::chrono::steady_clock::now() - hotkey;
    ASSERT_TRUE(logs.contains("[recording] prearmed input not claimed, closed"));
    EXPECT_GE(closed_after, 3s);
    // The microphone was handed back to a standby for the next recording.
    const auto wait = std::chrono::steady_clock::now() + 5s;
    while (context->standby_done.load() == 0 && std::chrono::steady_clock::now() < wait) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(context->standby_mutex);
    EXPECT_TRUE(context->standby);
}

}  // namespace
}  // namespace qvx::infrastructure::audio
