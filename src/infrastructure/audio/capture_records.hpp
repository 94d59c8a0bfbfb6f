#pragma once
// The records and messages the capture engine's threads exchange: the options
// of a recording, the request a worker starts with, the messages on its
// channel, its start report and finished take, the sink it reports to, the
// entry of a running recording, and the capture service of the application
// state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "infrastructure/audio/channel.hpp"
#include "infrastructure/audio/start_phases.hpp"
#include "platform/audio_input.hpp"

namespace qvx::infrastructure::audio {

struct AudioInputContext;

struct CaptureOptions {
    std::optional<std::string> device_id;  // none: the default input device
    std::uint32_t sample_rate = 16000;     // 16000, 24000, 32000 or 48000
    bool noise_suppression = false;
    bool auto_gain_control = false;
    bool operator==(const CaptureOptions&) const = default;
};

// What a worker reports as it records; every call comes from the worker's thread.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    virtual void on_level(float level) = 0;
    virtual void on_samples(std::span<const std::int16_t> samples, bool discontinuity) = 0;
    // The same samples with the gain-stage factor of each one (empty without gain control),
    // for a sink that judges levels as they were before the gain.
    virtual void on_gained_samples(std::span<const std::int16_t> samples, std::span<const float> gain,
                                   bool discontinuity) {
        on_samples(samples, discontinuity);
    }
    virtual void on_countdown(std::uint64_t remaining_seconds) = 0;
    virtual void on_limit_reached() = 0;
    // Every re-open of a lost input failed: the take ends with what it has. Called once,
    // before on_limit_reached, so the recording's owner can tell the user the device was lost.
    virtual void on_input_lost(const std::string& reason) {}
};

struct CaptureRequest {
    std::string recording_id;
    MonoTime start_instant;
    CaptureOptions options;
    std::optional<std::string> action_id;
    std::optional<std::string> background;
    std::unique_ptr<CaptureSink> sink;
};

struct CaptureOpenError {
    enum class Kind { NoDevice, AccessDenied, Unavailable, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // Unavailable and Failed only

    static CaptureOpenError no_device() { return {Kind::NoDevice, {}}; }
    static CaptureOpenError access_denied() { return {Kind::AccessDenied, {}}; }
    static CaptureOpenError unavailable(std::string t) { return {Kind::Unavailable, std::move(t)}; }
    static CaptureOpenError failed(std::string t) { return {Kind::Failed, std::move(t)}; }
    // NoDevice, AccessDenied, Unavailable("…"), Failed("…")
    std::string debug() const;
    bool operator==(const CaptureOpenError&) const = default;
};

// Ready (no error) or why the input could not be opened.
struct CaptureStartReport {
    std::optional<CaptureOpenError> error;
    bool ready() const { return !error; }
};

struct FinishedTake {
    std::string wav;
    std::uint64_t duration_ms = 0;
    bool silent = true;
    bool had_activity = false;
};

struct CaptureMsg;

namespace capture_msg {
struct Samples {
    std::vector<float> data;  // interleaved, the device's rate and channels
};
struct StreamError {
    std::string text;
    bool fatal = false;
};
struct Pause {};
struct Resume {};
struct Stop {
    Sender<FinishedTake> reply;
};
struct Cancel {};
struct Claim {
    Sender<CaptureStartReport> start_tx;
    CaptureRequest request;
};
}  // namespace capture_msg

struct CaptureMsg {
    std::variant<capture_msg::Samples, capture_msg::StreamError, capture_msg::Pause, capture_msg::Resume,
                 capture_msg::Stop, capture_msg::Cancel, capture_msg::Claim>
        body;
};

using CaptureSender = Sender<CaptureMsg>;
using CaptureReceiver = Receiver<CaptureMsg>;

// An opened, playing input. Destroying it stops the stream; hand it to
// release_capture_input instead so the standby is prepared again.
struct CaptureInput {
    std::unique_ptr<platform::AudioInputStream> stream;
    platform::AudioDevice device;
    std::optional<std::string> device_id;  // the microphone asked for (none: the default)
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    platform::SampleFormat sample_format = platform::SampleFormat::F32;
};

using CaptureInputPtr = std::unique_ptr<CaptureInput>;
using OpenCaptureResult = tl::expected<CaptureInputPtr, CaptureOpenError>;
using InputOpener =
    std::function<OpenCaptureResult(const std::optional<std::string>& device_id, CaptureSender capture_tx,
                                    StartPhaseLog& phase_log)>;
// Lets go of an input: prepares the standby for its microphone, then stops it.
using InputReleaser = std::function<void(CaptureInputPtr input)>;

// A thread whose end can be waited for with a limit.
class WorkerThread {
public:
    static Result<std::shared_ptr<WorkerThread>> spawn(std::string name, std::function<void()> body);
    ~WorkerThread();
    // True when the thread ended within the wait (it is then joined).
    bool join_for(std::chrono::milliseconds limit);
    bool finished() const;

private:
    WorkerThread() = default;
    struct Done;
    std::shared_ptr<Done> done_;
    std::thread thread_;
};
using WorkerHandle = std::shared_ptr<WorkerThread>;

struct ActiveRecording {
    CaptureSender tx;
    std::optional<std::string> background;
    WorkerHandle worker;
};

// A stopped recording waiting for its transcription.
struct FinishedRecording {
    std::string wav;
    std::optional<std::string> background_session_id;
    MonoTime stored_at;
};

struct PrearmedInput {
    CaptureSender tx;
    Receiver<CaptureStartReport> start_rx;
    std::string action_id;
    std::optional<std::string> device_id;
    WorkerHandle worker;
    std::shared_ptr<std::atomic<bool>> claimed = std::make_shared<std::atomic<bool>>(false);
};

// The capture slot of the application state.
class CaptureService {
public:
    CaptureService(InputOpener opener, InputReleaser releaser,
                   std::chrono::milliseconds prearm_lifetime = std::chrono::seconds(3))
        : open_input(std::move(opener)), release_input(std::move(releaser)), prearm_lifetime(prearm_lifetime) {}

    // The sound server and standby slot the opener works on (none: no sound server).
    std::shared_ptr<AudioInputContext> input_context;
    const InputOpener open_input;
    const InputReleaser release_input;
    const std::chrono::milliseconds prearm_lifetime;
    // How long wait_for_capture_start waits for the start report.
    std::chrono::milliseconds start_timeout{5000};
    // The first re-open attempt after a lost input is due at once, the others this far apart.
    std::chrono::milliseconds reopen_interval{300};

    std::mutex active_mutex;
    std::map<std::string, ActiveRecording> active;
    std::mutex finished_mutex;
    std::map<std::string, FinishedRecording> finished;
    std::mutex prearm_mutex;
    std::optional<PrearmedInput> prearm;

    std::size_t active_recordings() {
        std::lock_guard lock(active_mutex);
        return active.size();
    }
};

using CaptureServicePtr = std::shared_ptr<CaptureService>;

}  // namespace qvx::infrastructure::audio
