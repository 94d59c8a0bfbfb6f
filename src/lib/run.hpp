#pragma once
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace qvx::lib {

// Starts the program on the given platform: logging, the shell's records and
// plugins, the windows, then the event loop. Returns the exit code when the loop ends.
int run(platform::Platform platform, std::vector<std::string> args);

// Whether the last run() ended with tasks still running (cancelled, but past the exit's
// bound): the caller then ends the process without running static destructors.
bool tasks_left_at_exit();

}  // namespace qvx::lib
