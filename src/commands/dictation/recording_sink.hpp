#pragma once
// The sink every recording hands its capture worker: the level and the countdown go to
// the recording overlay, the end of the recording limit to every window, and the take's
// 16-bit samples to the background transcription when the recording feeds one.
//
// Called only from the worker's thread; nothing here waits for the front end.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/audio/capture_records.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands::dictation {

// Why a background session is given up.
enum class BackgroundCancelReason { User, Replaced, Disposed };
std::string_view background_cancel_reason_name(BackgroundCancelReason reason);

// The background transcription's entry points into a recording. Each is optional; the
// background side installs them once at start-up.
struct RecordingBackgroundHooks {
    // One block of the take for the session, the chunk's sequence number and whether it
    // follows a gap (a resume, a re-opened input), with the gain-stage factor of each sample
    // (empty without gain control). Returns whether the session still takes audio; once
    // false the recording stops feeding it for good.
    std::function<bool(const std::string& session_id, std::uint64_t chunk_seq, std::span<const std::int16_t> samples,
                       std::span<const float> gain, bool discontinuity)>
        feed_samples;
    // Gives a session up (the recording was cancelled, its start failed, ...).
    std::function<void(const std::string& session_id, BackgroundCancelReason reason)> cancel_session;
};
void set_recording_background_hooks(RecordingBackgroundHooks hooks);
RecordingBackgroundHooks recording_background_hooks();

// Where the sink's events go: (event, payload, window label or none for every window).
using RecordingEventSink =
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload, const std::optional<std::string>& window)>;
// The default sink sends through the application's windows; a failed emit is dropped.
RecordingEventSink window_event_sink(const state::AppHandlePtr& app);
// Shows the user a short notice (the default one: a notice thread at the cursor).
using RecordingNotice = std::function<void(const std::string& text)>;
RecordingNotice window_notice(const state::AppHandlePtr& app);

class RecordingSink final : public infrastructure::audio::CaptureSink {
public:
    RecordingSink(RecordingEventSink events, std::string recording_id, std::optional<std::string> background,
                  float waveform_gain, bool overlay, RecordingNotice notice = {});

    void on_level(float level) override;
    void on_samples(std::span<const std::int16_t> samples, bool discontinuity) override;
    void on_gained_samples(std::span<const std::int16_t> samples, std::span<const float> gain,
                           bool discontinuity) override;
    void on_countdown(std::uint64_t remaining_seconds) override;
    void on_limit_reached() override;
    // The device went away for good: the user is told; the take keeps what was captured and
    // the limit event that follows stops the recording.
    void on_input_lost(const std::string& reason) override;

    bool feeding() const { return feeding_; }
    std::uint64_t chunk_seq() const { return chunk_seq_; }

private:
    RecordingEventSink events_;
    std::string recording_id_;
    std::optional<std::string> background_;
    std::uint64_t chunk_seq_ = 0;
    bool feeding_ = true;
    float waveform_gain_ = 1.0f;
    bool overlay_ = false;
    RecordingNotice notice_;
};

// The level shown for a meter reading: min(level × gain, 1), NaN as 1; none when not finite.
std::optional<double> overlay_level_value(float level, float gain);

}  // namespace qvx::commands::dictation
