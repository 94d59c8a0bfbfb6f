#pragma once
// The prearm: a dictation hotkey opens the microphone at once and keeps what it
// captures for up to the prearm lifetime (3 s), until the recording the front end
// starts claims it; the prearm thread then becomes that recording's worker.
#include <optional>
#include <string>

#include "infrastructure/audio/capture_records.hpp"

namespace qvx::infrastructure::audio {

// Starts the prearm thread for an action whose options are resolved; does nothing
// while a recording runs or a live, unclaimed prearm exists.
void prearm_recording(const CaptureServicePtr& service, const std::string& action_id, const CaptureOptions& options);

// The claim by a starting recording. None: no prearm fits (or it expired or failed
// to open), and the request is untouched for a fresh start. Otherwise the outcome of
// the claimed worker's start; on success the recording is in the active map.
std::optional<tl::expected<void, CaptureOpenError>> claim_prearmed_input(const CaptureServicePtr& service,
                                                                         CaptureRequest& request);

}  // namespace qvx::infrastructure::audio
