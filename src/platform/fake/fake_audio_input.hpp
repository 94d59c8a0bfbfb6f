#pragma once
// A scripted sound server: devices and the default device set by the test,
// buffers pushed by the test into the playing streams (on the test's thread, as a
// stream thread would call), injected errors and counters.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.hpp"

namespace qvx::platform {

struct FakeAudioDeviceSpec {
    AudioDevice device;
    StreamConfig config;
    std::optional<AudioError> config_error;
};

class FakeAudioInput : public AudioInput {
public:
    struct StreamState;

    std::string_view host_name() const override { return "pulse"; }
    std::optional<AudioDevice> default_input_device() override;
    AudioResult<std::vector<AudioDevice>> capture_endpoints() override;
    std::optional<AudioDevice> input_device_by_id(std::string_view endpoint_id) override;
    AudioResult<StreamConfig> default_input_config(const AudioDevice& device) override;
    AudioResult<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                     const StreamConfig& config,
                                                                     InputDataCallback on_data,
                                                                     InputErrorCallback on_error) override;

    // ---- script ----
    void add_device(FakeAudioDeviceSpec spec);
    void remove_device(const std::string& endpoint_id);
    void set_default(std::optional<std::string> endpoint_id);
    void fail_enumeration(std::optional<AudioError> error);
    // The next n builds (or plays) fail with the error.
    void fail_next_builds(AudioError error, int count = 1);
    void fail_next_plays(AudioError error, int count = 1);

    // Pushes f32 samples (converted to the stream's format) into every playing stream;
    // returns how many streams took them.
    int push(const std::vector<float>& samples);
    // Raw bytes into every playing stream.
    int push_bytes(const std::vector<std::uint8_t>& bytes);
    // Reports an error to every live stream (played or not).
    int report_error(const AudioError& error);

    // ---- counters ----
    int builds() const;
    int plays() const;
    int live_streams() const;
    int playing_streams() const;
    int enumerations() const;

private:
    std::vector<std::shared_ptr<StreamState>> live_locked() const;
    mutable std::mutex mutex_;
    std::vector<FakeAudioDeviceSpec> devices_;
    std::optional<std::string> default_id_;
    std::optional<AudioError> enumeration_error_;
    std::deque<AudioError> build_errors_;
    std::deque<AudioError> play_errors_;
    std::vector<std::weak_ptr<StreamState>> streams_;
    int builds_ = 0;
    int plays_ = 0;
    mutable int enumerations_ = 0;
};

}  // namespace qvx::platform
