#pragma once
// Microphones and capture streams through PulseAudio (also PipeWire's
// pipewire-pulse). Each stream has its own threaded main loop, so its callbacks
// run on a thread of its own; the device list is read over one shared connection,
// made again when the server went away.
#include <memory>

#include "platform/audio_input.hpp"

namespace qvx::platform {

std::shared_ptr<AudioInput> make_pulse_audio_input();

}  // namespace qvx::platform
