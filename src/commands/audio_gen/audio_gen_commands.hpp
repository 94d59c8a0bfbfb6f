#pragma once
// The speech-generation commands: the voice list of a connection, speech to speech on a
// finished recording, and the four commands of the audio-preview page (read a take's
// bytes, apply a selection, dismiss, regenerate one take); and the Escape dismiss task.
#include "state/app_handle.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::audio_gen {

// Escape on the shown overlay: finishes the session keeping every take, the focus given
// back only when the overlay had it; a failure leaves the overlay and Escape armed.
void dismiss_audio_preview_escape(const state::AppHandlePtr& app);

// Points the default-voice fill of new speech connections at the connection's own voices.
void install_default_voice_lookup();

void register_audio_gen_commands(CommandTable& table);

}  // namespace qvx::commands::audio_gen
