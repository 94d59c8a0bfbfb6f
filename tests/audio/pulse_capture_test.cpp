// The capture engine against a real PulseAudio server started by the test: the
// microphone list, recordings of flite's speech read back by pocketsphinx, pause,
// the standby and the prearm. A step that needs what was played to have reached the
// engine waits for the microphone's own timeline to pass it, never for a fixed time.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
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

// The sound server's backend, counting what each stream hands on: the microphone's own
// timeline, which a loaded machine delays but never shortens.
class CountingInput final : public platform::AudioInput {
public:
    explicit CountingInput(std::shared_ptr<platform::AudioInput> real) : real_(std::move(real)) {}

    std::string_view host_name() const override { return real_->host_name(); }
    std::optional<platform::AudioDevice> default_input_device() override { return real_->default_input_device(); }
    platform::AudioResult<std::vector<platform::AudioDevice>> capture_endpoints() override {
        return real_->capture_endpoints();
    }
    std::optional<platform::AudioDevice> input_device_by_id(std::string_view id) override {
        return real_->input_device_by_id(id);
    }
    platform::AudioResult<platform::StreamConfig> default_input_config(const platform::AudioDevice& device) override {
        return real_->default_input_config(device);
    }
    platform::AudioResult<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
        const platform::AudioDevice& device, const platform::StreamConfig& config, platform::InputDataCallback on_data,
        platform::InputErrorCallback on_error) override {
        auto stream = std::make_shared<Stream>(config.sample_rate);
        const std::size_t frame_bytes = std::max<std::size_t>(1, config.channels * platform::sample_format_bytes(config.format));
        {
            std::lock_guard lock(mutex_);
            newest_ = stream;
        }
        // Counted once the engine has the buffer: what is counted is on the worker's channel.
        auto counting = [stream, frame_bytes, on_data = std::move(on_data)](std::span<const std::uint8_t> bytes) {
            on_data(bytes);
            stream->frames += bytes.size() / frame_bytes;
        };
        return real_->build_input_stream(device, config, std::move(counting), std::move(on_error));
    }

    struct Stream {
        explicit Stream(std::uint32_t rate) : rate(rate) {}
        const std::uint32_t rate;
        std::atomic<std::uint64_t> frames{0};
        // How much audio it has handed to the engine.
        std::chrono::milliseconds delivered() const {
            return std::chrono::milliseconds(rate ? frames.load() * 1000 / rate : 0);
        }
    };
    // The stream built last (a released input can be followed by the standby's).
    std::shared_ptr<const Stream> newest() const {
        std::lock_guard lock(mutex_);
        return newest_;
    }
    std::chrono::milliseconds delivered() const {
        auto stream = newest();
        return stream ? stream->delivered() : 0ms;
    }

private:
    std::shared_ptr<platform::AudioInput> real_;
    mutable std::mutex mutex_;
    std::shared_ptr<Stream> newest_;
};

using Instant = std::chrono::steady_clock::time_point;

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        pulse = testing::PulseServer::start(&why);
        ASSERT_TRUE(pulse) << why;
        input = std::make_shared<CountingInput>(platform::make_pulse_audio_input());
        context = make_audio_input_context(input);
        service = make_capture_service(context);
    }
    void TearDown() override {
        if (context) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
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
    // Waits until the engine has everything that was played before now. `before_the_stream`
    // is a moment before the stream that feeds the recording was opened: the stream's
    // timeline can be no further than the time since then, and once what it handed on is
    // longer than that (with a second to spare for the sound server's own buffers), every
    // sound played so far is on the worker's channel, ahead of the next pause, resume or stop.
    bool engine_has_all_played(Instant before_the_stream) {
        const auto needed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - before_the_stream) + 1s;
        const auto bound = std::chrono::steady_clock::now() + 60s;  // only against a hang
        while (input->delivered() < needed) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static void expect_speech(const FinishedTake& take, const std::string& expected) {
        ASSERT_GT(take.wav.size(), 44u);
        EXPECT_EQ(take.wav.substr(22, 2), std::string("\x01\x00", 2));          // mono
        EXPECT_EQ(take.wav.substr(24, 4), std::string("\x80\x3e\x00\x00", 4));  // 16000 Hz
        const std::string heard = testing::recognise_speech(take.wav);
        EXPECT_LE(testing::word_errors(heard, expected), 1u) << "heard: \"" << heard << "\"";
    }

    std::unique_ptr<testing::PulseServer> pulse;
    std::shared_ptr<CountingInput> input;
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
    const Instant opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_capture(service, request("r1")));
    ASSERT_TRUE(pulse->say(kPhrase));
    ASSERT_TRUE(engine_has_all_played(opened));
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
    const Instant opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_capture(service, request("r1", options)));
    ASSERT_TRUE(pulse->say(kPhrase));
    ASSERT_TRUE(engine_has_all_played(opened));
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
    const Instant opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_capture(service, request("r1")));
    ASSERT_TRUE(pulse->say("hello world"));
    ASSERT_TRUE(engine_has_all_played(opened));
    const auto stream = input->newest();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(pause_capture(*service, "r1"));
    const auto before_pause = stream->delivered();
    ASSERT_TRUE(pulse->say("this is a test"));
    // All of the paused speech is on the channel before the resume.
    ASSERT_TRUE(engine_has_all_played(opened));
    const auto paused_stream = stream->delivered() - before_pause;
    ASSERT_TRUE(resume_capture(*service, "r1"));
    ASSERT_TRUE(pulse->say("hello world"));
    ASSERT_TRUE(engine_has_all_played(opened));
    auto take = stop_capture(*service, "r1");
    const auto whole_stream = stream->delivered();  // everything ahead of the stop, and maybe a little more
    ASSERT_TRUE(take);
    const std::string heard = testing::recognise_speech(take->wav);
    EXPECT_EQ(heard.find("test"), std::string::npos) << heard;
    EXPECT_NE(heard.find("hello"), std::string::npos) << heard;
    // The take is the stream less what it delivered while paused (give or take the one
    // buffer that was on its way as the pause began).
    EXPECT_LE(std::chrono::milliseconds(take->duration_ms), whole_stream - paused_stream + 50ms)
        << "the stream delivered " << whole_stream.count() << " ms, " << paused_stream.count() << " ms of them paused";
}

TEST_F(PulseCapture, StandbyInputKeepsSpeechThatBeganJustAfterTheStart) {
    testing::LogCapture logs;
    const Instant opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(prepare_standby_input(*context, std::nullopt));
    auto speaking = pulse->say_async(kPhrase, 50ms);
    ASSERT_TRUE(start_capture(service, request("r1")));
    ASSERT_TRUE(speaking.get());
    ASSERT_TRUE(engine_has_all_played(opened));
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
    // The front end's round trip is the test's own here: a lifetime no wait below comes near.
    auto patient = std::make_shared<CaptureService>(service->open_input, service->release_input, 10min);
    patient->input_context = context;
    service = patient;
    const Instant opened = std::chrono::steady_clock::now();
    prearm_recording(service, "act-1", {});  // the hotkey
    // The whole phrase is said between the hotkey and the recording's claim.
    ASSERT_TRUE(pulse->play(*wav));
    ASSERT_TRUE(engine_has_all_played(opened));
    auto r = request("rec-1");
    r.action_id = "act-1";
    auto claimed = claim_prearmed_input(service, r);
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(*claimed) << claimed->error().debug();
    auto take = stop_capture(*service, "rec-1");
    ASSERT_TRUE(take);
    expect_speech(*take, kPhrase);
    EXPECT_TRUE(logs.contains("t0=hotkey")) << logs.text();
}

TEST_F(PulseCapture, UnclaimedPrearmClosesAfterThreeSeconds) {
    testing::LogCapture logs;
    const auto hotkey = std::chrono::steady_clock::now();
    prearm_recording(service, "act-1", {});
    const auto deadline = hotkey + 60s;  // only against a hang
    while (!logs.contains("[recording] prearmed input not claimed, closed") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Nothing claimed it: the prearm closed by itself, at the end of its lifetime.
    ASSERT_TRUE(logs.contains("[recording] prearmed input not claimed, closed"));
    // The microphone was handed back to a standby for the next recording.
    const auto wait = std::chrono::steady_clock::now() + 60s;
    while (context->standby_done.load() == 0 && std::chrono::steady_clock::now() < wait) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(context->standby_mutex);
    EXPECT_TRUE(context->standby);
}

}  // namespace
}  // namespace qvx::infrastructure::audio
