#pragma once
// The five recording commands (recording_start, recording_pause, recording_resume,
// recording_stop, recording_cancel) and the finished-recording store they fill: a
// stopped take waits there, keyed by its recording id, until a transcription takes it,
// a cancel names it, or a later start finds it 600 seconds old.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "infrastructure/audio/capture_records.hpp"
#include "state/app_state.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::dictation {

inline constexpr std::chrono::seconds kFinishedRecordingLifetime{600};
// How long recording_stop waits for the worker's take before it reports the stop failed.
inline constexpr std::chrono::seconds kStopTakeWait{10};
// A take that comes later still than that is kept for this long more.
inline constexpr std::chrono::seconds kLateTakeWait{60};

struct TakenRecording {
    std::string wav;
    std::optional<std::string> background;
};

void store_finished_recording(infrastructure::audio::CaptureService& service, const std::string& id,
                              infrastructure::audio::FinishedRecording recording);
// Removes and returns the entry; without one logs "[recording] no finished recording id=…"
// and fails with the text of "error.invalid_audio_data".
Result<TakenRecording> take_finished_recording(infrastructure::audio::CaptureService& service, const std::string& id);
std::optional<infrastructure::audio::FinishedRecording> discard_finished_recording(
    infrastructure::audio::CaptureService& service, const std::string& id);
// Whether an entry with that id waits (the entry stays).
bool has_finished_recording(infrastructure::audio::CaptureService& service, const std::string& id);
// Drops every entry stored 600 whole seconds or more before `now`.
void purge_finished_recordings(infrastructure::audio::CaptureService& service, infrastructure::audio::MonoTime now);

// The background session a starting recording feeds, when the caller asked for one and the
// recording is eligible (installed by the background transcription; without it: none).
struct BackgroundBeginRequest {
    std::string recording_id;
    std::optional<std::string> action_id;
    std::string scope;
    std::string language;
    std::string output_language;
    infrastructure::audio::CaptureOptions options;
};
using BackgroundBegin = std::function<std::optional<std::string>(const std::shared_ptr<state::AppState>& state,
                                                                 const BackgroundBeginRequest& request)>;
void set_background_begin(BackgroundBegin begin);

void register_recording_commands(CommandTable& table);

}  // namespace qvx::commands::dictation
