/*
 * Sets up a capture service on a fake audio input and gives tests a sink whose findings outlive
 * it. A test builds a FakeCapture, describes devices with fake_mic and makes requests through
 * request, each with a KeepingSink that writes into a shared SinkRecord. The worker's callbacks
 * fill the record, and eventually lets the test wait for a condition on it.
 */
#pragma once
// A capture service on the scripted sound server, and a sink that keeps what a
// worker reports (read by the test after the worker answered).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "infrastructure/audio/capture_records.hpp"
#include "infrastructure/audio/input_source.hpp"
#include "platform/fake/fake_audio_input.hpp"

namespace qvx::infrastructure::audio {

// The mutex guards the two vectors, while the counters are atomic and need no lock.
struct SinkRecord {
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::vector<bool> discontinuities;
    std::atomic<int> limits{0};
    std::atomic<int> levels{0};
    std::atomic<int> lost{0};
};

// The request owns its sink through a unique_ptr, so the results go into a shared record that the
// test can still read after the sink is destroyed.
class KeepingSink : public CaptureSink {
public:
    explicit KeepingSink(std::shared_ptr<SinkRecord> r) : r_(std::move(r)) {}
    void on_level(float) override { ++r_->levels; }
    void on_samples(std::span<const std::int16_t> s, bool d) override {
        std::lock_guard lock(r_->mutex);
        r_->samples.insert(r_->samples.end(), s.begin(), s.end());
        // One flag is added per call, so this vector's length is the number of blocks delivered,
        // not of samples.
        r_->discontinuities.push_back(d);
    }
    void on_countdown(std::uint64_t) override {}
    void on_limit_reached() override { ++r_->limits; }
    void on_input_lost(const std::string&) override { ++r_->lost; }

private:
    std::shared_ptr<SinkRecord> r_;
};

inline platform::FakeAudioDeviceSpec fake_mic(std::string id, std::string name, std::uint32_t rate = 16000,
                                              platform::SampleFormat format = platform::SampleFormat::F32,
                                              std::uint16_t channels = 1) {
    platform::FakeAudioDeviceSpec spec;
    spec.device.endpoint_id = std::move(id);
    spec.device.name = std::move(name);
    // The config takes channels first, unlike this function's parameters, where they come last.
    spec.config = {channels, rate, format};
    return spec;
}

struct FakeCapture {
    // Members are initialised in declaration order, and each of the three is built from the one
    // before, so they must stay in this order.
    std::shared_ptr<platform::FakeAudioInput> audio = std::make_shared<platform::FakeAudioInput>();
    AudioInputContextPtr context = make_audio_input_context(audio);
    CaptureServicePtr service = make_capture_service(context);

    FakeCapture() {
        service->reopen_interval = std::chrono::milliseconds(1);
        context->standby_start_wait = std::chrono::milliseconds(20);
    }
    // Runs before the members are destroyed, so the context still exists while standby work
    // finishes.
    ~FakeCapture() { wait_for_standby(); }

    CaptureRequest request(std::string id, std::shared_ptr<SinkRecord> record, CaptureOptions options = {}) {
        CaptureRequest r;
        r.recording_id = std::move(id);
        // The start instant is taken when the request is built, so time spent before handing it
        // over counts as elapsed.
        r.start_instant = std::chrono::steady_clock::now();
        r.options = std::move(options);
        r.sink = std::make_unique<KeepingSink>(std::move(record));
        return r;
    }
    // Waits until the condition holds; the tests then assert on it. The bound only keeps a
    // broken run from hanging.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void wait_for_standby() {
        // The result is ignored: after the time limit the caller carries on even if the counters
        // still differ.
        eventually([&] { return context->standby_done.load() == context->standby_runs.load(); });
    }
};

}  // namespace qvx::infrastructure::audio
