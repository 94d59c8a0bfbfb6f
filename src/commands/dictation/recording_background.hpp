#pragma once
// Background transcription for the recording commands: the begin step recording_start
// runs when the front end asks for it, and the sink's feed and cancel hooks, all over the
// application state's background slot.
#include <optional>
#include <string>

#include "application/speech/background_transcription.hpp"
#include "commands/dictation/recording_commands.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::dictation {

// Resolves what the recording will be transcribed as (request, run options, pipeline
// context, speech-to-text target at the recording's rate and today's call budget) and
// begins a session when the recording is eligible. Every failed stage is logged and
// gives no session; the recording itself never fails because of it.
std::optional<std::string> begin_recording_background(application::speech::BackgroundSlot& slot,
                                                      const state::AppState& state,
                                                      const BackgroundBeginRequest& request);

// Installs the begin step and the sink's hooks (feed, cancel) over this slot.
void install_recording_background(application::speech::BackgroundSlotPtr slot);

}  // namespace qvx::commands::dictation
