#pragma once
// Runs a helper program by its argument vector (no shell) and collects its
// standard output, with a time limit after which the program is killed.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvx::platform::linux_x11 {

// None when the program cannot start, is killed, or exits with a failure status.
std::optional<std::string> run_program_output(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qvx::platform::linux_x11
