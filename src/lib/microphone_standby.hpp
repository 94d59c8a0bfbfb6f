#pragma once
// The set-up step that prepares the microphone for the first recording.
#include "state/app_handle.hpp"

namespace qvx::lib {

// Resolves the global capture options and starts the standby thread for their microphone.
void start_microphone_standby(state::AppHandle& app);

}  // namespace qvx::lib
