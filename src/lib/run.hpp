#pragma once
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace qvx::lib {

// Starts the program on the given platform: logging, the shell's records and
// plugins, the windows, then the event loop. Returns the exit code when the loop ends.
int run(platform::Platform platform, std::vector<std::string> args);

}  // namespace qvx::lib
