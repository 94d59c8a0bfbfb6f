#pragma once
// The microphone side of the capture engine: which device a recording uses, the
// take-over of the prepared standby input, the fresh open, the stream callbacks
// (device buffers to float samples on the capture channel), the standby that
// prepares the next input, and the microphone list.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/audio/capture_records.hpp"
#include "platform/audio_input.hpp"

namespace qvx::infrastructure::audio {

// Shared by a standby stream's callbacks and the record holding the stream.
struct StandbyStreamState {
    std::mutex mutex;
    std::optional<CaptureSender> capture_tx;
    // Success, or the text of an error before the first buffer.
    std::optional<Sender<Result<void>>> start_tx;
    std::shared_ptr<FirstSampleCell> first_sample;
};

struct PreparedStandbyInput {
    platform::AudioDevice device;
    std::string microphone_id;
    std::unique_ptr<platform::AudioInputStream> stream;  // built, not playing
    std::shared_ptr<StandbyStreamState> state;
    platform::StreamConfig config;
    std::optional<std::string> saved_device_id;
};

// The sound server, the standby slot and the timings of one program.
struct AudioInputContext {
    std::shared_ptr<platform::AudioInput> audio;
    std::mutex standby_mutex;
    std::optional<PreparedStandbyInput> standby;
    // How long a taken-over standby input may take to deliver its first buffer.
    std::chrono::milliseconds standby_start_wait{150};
    // Standby threads started and finished (for tests and the benchmark).
    std::atomic<int> standby_runs{0};
    std::atomic<int> standby_done{0};
};
using AudioInputContextPtr = std::shared_ptr<AudioInputContext>;

struct MicrophoneInfo {
    std::string id;
    std::string name;
    bool is_default = false;
};
nlohmann::ordered_json microphone_info_json(const MicrophoneInfo& info);

// "pulse:" + the endpoint id.
std::string microphone_id_of(const AudioInputContext& context, const platform::AudioDevice& device);
// The endpoint id of a microphone id of this host (prefix compared ignoring ASCII case).
std::optional<std::string> parse_microphone_id(const AudioInputContext& context, std::string_view id);
std::optional<std::string> default_input_device_id(AudioInputContext& context);

// Device buffer → float samples (the eight supported formats; others give nothing).
std::vector<float> convert_input_buffer(std::span<const std::uint8_t> bytes, platform::SampleFormat format);
bool sample_format_supported(platform::SampleFormat format);
CaptureMsg stream_error_message(const platform::AudioError& error);

OpenCaptureResult open_capture_input(AudioInputContext& context, const std::optional<std::string>& device_id,
                                     CaptureSender capture_tx, StartPhaseLog& phase_log);
OpenCaptureResult open_fresh_input(AudioInputContext& context, const std::optional<std::string>& device_id,
                                   CaptureSender capture_tx, StartPhaseLog& phase_log);
// The reuse check: the standby input as this recording's input, or nothing (it was dropped).
std::optional<CaptureInputPtr> claim_standby_input(AudioInputContext& context, PreparedStandbyInput standby,
                                                   const std::optional<std::string>& device_id,
                                                   const CaptureSender& capture_tx, StartPhaseLog& phase_log);

// The standby thread "qvlx-mic-standby" (returns at once) and its body. `released`, when
// given, is an input the thread stops once the standby stream is connected.
void spawn_mic_standby_thread(const AudioInputContextPtr& context, std::optional<std::string> saved_device_id,
                              CaptureInputPtr released = nullptr);
Result<void> prepare_standby_input(AudioInputContext& context, const std::optional<std::string>& saved_device_id);
// Prepares the standby for the input's microphone, then stops the input, on the standby
// thread: the source always has a stream of ours between two recordings. With none, the
// sound server falls back to its longest latency, and the next recording's first buffer
// comes only when that block is over (up to 2 s on a virtual or monitor source).
void release_capture_input(const AudioInputContextPtr& context, CaptureInputPtr input);

std::vector<MicrophoneInfo> list_input_devices(AudioInputContext& context);

// The capture slot of the application state on this sound server (none: no device ever).
CaptureServicePtr make_capture_service(const AudioInputContextPtr& context);
AudioInputContextPtr make_audio_input_context(std::shared_ptr<platform::AudioInput> audio);

}  // namespace qvx::infrastructure::audio
